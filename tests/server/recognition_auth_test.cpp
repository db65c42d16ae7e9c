// Recognition queries: signature and freshness rules, replay refusal, and the checks on the body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <functional>

#include "wire/recognition_protocol.h"
#include "server/common/crypto.h"
#include "server/service/request_auth.h"
#include "server_fixture.h"
#include "server/demo_content/camera_view.h"
#include "recognition/image_probe.h"

#include <opencv2/imgcodecs.hpp>

namespace orbisto::server::testing {
namespace {

namespace protocol = wire;

// Checks recognition queries from the inside out: first the protocol's pure functions, then the
// replay memory and the authenticator, and last a running server over HTTP. The inner tests pass
// the time in as an argument and so use a fixed second, while the server tests sign with the
// current time. There each query is signed over its exact body and then posted, and the status
// tells which rule stopped it: 401 for credentials, freshness or a replay, 400, 413 or 415 for the
// body. Several tests depend on order, because an accepted nonce is used up.
TEST(RecognitionProtocol, SignatureIsHmacSha256OfTheCanonicalString) {
    // RFC 4231 test case 2 pins the HMAC itself.
    EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(Sha256Hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Five fields are joined by single newlines with none at the end; the last one is the body's
    // hash, not the body.
    EXPECT_EQ(protocol::CanonicalString("POST", "/recognize/v1/query", "1700000000", "n0nce-of-16chars", "ab12"),
              "POST\n/recognize/v1/query\n1700000000\nn0nce-of-16chars\nab12");
    // `Sign` takes the raw body and hashes it itself, so a caller that passes a digest would sign
    // the wrong string.
    EXPECT_EQ(
        RequestAuthenticator::Sign("secret", "POST", protocol::kQueryPath, "1700000000", "0123456789abcdef", "abc"),
        HmacSha256Hex("secret", "POST\n/recognize/v1/query\n1700000000\n0123456789abcdef\n" +
                                    Sha256Hex(std::string_view("abc"))));
    EXPECT_TRUE(protocol::IsValidNonce("0123456789abcdef0123456789abcdef"));
    EXPECT_TRUE(protocol::IsValidNonce("Base64url_-chars0"));
    // The list brackets the length rule: 15 characters are too few and 65 too many. A slash is
    // refused although ordinary Base64 uses it, and a newline would add a field break to the
    // canonical string.
    for (const char* bad : {"", "short", "0123456789abcde", "0123456789abcdef 01", "0123456789abcdef\n",
                            "0123456789abcdef/", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"}) {
        EXPECT_FALSE(protocol::IsValidNonce(bad)) << bad;
    }
    EXPECT_EQ(protocol::QueryUrl("http://h:5050/"), "http://h:5050/recognize/v1/query");
    EXPECT_EQ(protocol::QueryUrl("http://h:5050"), "http://h:5050/recognize/v1/query");
}

TEST(RecognitionProtocol, TimestampsParseStrictlyAndExpireOutsideTheWindow) {
    EXPECT_EQ(protocol::ParseTimestamp("1700000000"), 1700000000);
    // The last entry has 19 digits and would still fit in a signed 64-bit integer, so it is
    // refused for its length or size and not because it overflows.
    for (const char* bad : {"", "-5", "+5", " 5", "5 ", "1e9", "0x10", "1234567890123456789"}) {
        EXPECT_FALSE(protocol::ParseTimestamp(bad).has_value()) << bad;
    }
    const std::int64_t now = 1700000000;
    const std::int64_t w = protocol::kFreshnessWindow.count();
    // Both ends of the window are inclusive: a difference of exactly `w` seconds passes in either
    // direction, and one second more fails.
    EXPECT_TRUE(protocol::IsFresh(now - w, now));
    EXPECT_TRUE(protocol::IsFresh(now + w, now));
    EXPECT_FALSE(protocol::IsFresh(now - w - 1, now));
    EXPECT_FALSE(protocol::IsFresh(now + w + 1, now));
}

TEST(ReplayMemoryTest, OneOwnerFillsOnlyItsOwnShare) {
    const std::int64_t now = 1700000000;
    ReplayMemory memory(/*capacity=*/8, /*per_owner=*/3);
    ASSERT_TRUE(memory.Remember("victim-1", "victim", now, now));
    // Every call succeeds even though the share is 3: from the fourth nonce on, the owner's own
    // oldest entry gives way. After 100 calls 97, 98 and 99 remain, which with the victim's entry
    // makes 4 of the 8 places.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(memory.Remember("attack-" + std::to_string(i), "attacker", now, now));
    }
    EXPECT_EQ(memory.Size(), 1u + 3u) << "the victim's nonce and the attacker's share, not one more";
    // Nonces are compared across owners, so a different owner name does not make a known nonce
    // new.
    EXPECT_FALSE(memory.Remember("victim-1", "someone else", now, now)) << "the victim's nonce is still remembered";
    for (const char* kept : {"attack-97", "attack-98", "attack-99"}) {
        EXPECT_FALSE(memory.Remember(kept, "attacker", now, now)) << kept << ": the owner's newest are kept";
    }
    // These two calls succeed and therefore store something, pushing out newer entries of the same
    // owner. They have to follow the loop that checks 97 to 99.
    EXPECT_TRUE(memory.Remember("attack-96", "attacker", now, now)) << "the fourth newest made room";
    EXPECT_TRUE(memory.Remember("attack-0", "attacker", now, now)) << "the owner's oldest made room";
}

TEST(ReplayMemoryTest, FullMemoryTakesFromTheLargestOwnerAndForgetsStaleNonces) {
    const std::int64_t now = 1700000000;
    ReplayMemory memory(/*capacity=*/6, /*per_owner=*/4);
    for (const char* owner : {"a", "b"}) {
        ASSERT_TRUE(memory.Remember(std::string(owner) + "1", owner, now, now));
    }
    // One entry each for "a" and "b" plus four for "c" fill all 6 places, and "c" also reaches its
    // own limit of 4.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(memory.Remember("c" + std::to_string(i), "c", now, now));
    ASSERT_EQ(memory.Size(), 6u);
    // Full: the newcomer's room comes from "c", the owner with the most.
    ASSERT_TRUE(memory.Remember("d1", "d", now, now));
    EXPECT_EQ(memory.Size(), 6u);
    EXPECT_FALSE(memory.Remember("a1", "x", now, now));
    EXPECT_FALSE(memory.Remember("b1", "x", now, now));
    // "c0" was the oldest entry of the largest owner, so it is the one that "d1" displaced. This
    // call stores it again, which is why the checks on "a1" and "b1" come first.
    EXPECT_TRUE(memory.Remember("c0", "x", now, now));
    // Past the window every nonce may be forgotten: it could not pass the freshness check again.
    const std::int64_t later = now + protocol::kFreshnessWindow.count() + 1;
    // One second past the window all six earlier entries are stale. Storing "late" clears them
    // out, leaving a size of 1.
    ASSERT_TRUE(memory.Remember("late", "a", later, later));
    EXPECT_EQ(memory.Size(), 1u);
}

TEST(RequestAuthenticatorTest, VerifyingRemembersNothingAndAReplayIsANonceSeenBefore) {
    const Credentials c{"app", "key", "secret"};
    RequestAuthenticator auth(c);
    const std::int64_t now = 1700000000;
    const std::string ts = protocol::FormatTimestamp(now);
    const std::string nonce = "0123456789abcdef";
    const std::string sig = RequestAuthenticator::Sign(c.api_secret, "POST", protocol::kQueryPath, ts, nonce, "frame");
    const SignedRequest r{c.app_id, c.api_key, ts, nonce, sig, "POST", protocol::kQueryPath, "frame"};
    // Verifying and remembering are separate steps, so a caller can check the signature first and
    // record the nonce only once the rest of the request has proved acceptable.
    EXPECT_EQ(auth.Verify(r, now), AuthVerdict::Accepted);
    EXPECT_EQ(auth.Verify(r, now), AuthVerdict::Accepted) << "verifying alone uses nothing up";
    EXPECT_EQ(auth.Remember(r, "10.0.0.1", now), AuthVerdict::Accepted);
    EXPECT_EQ(auth.Remember(r, "10.0.0.2", now), AuthVerdict::Refused) << "a replay from another address";
}

class RecognitionAuth : public ::testing::Test {
protected:
    // The marker is registered before the server starts, and `frame_` is a rendered view of that
    // same picture 5, so a correctly signed query has exactly one target to find.
    void SetUp() override {
        uid_ = data_.AddModelMarker("Auth poster", 5);
        server_ = std::make_unique<RunningServer>(data_.Dir());
        credentials_ = data_.LoadCredentials();
        demo::ViewParams view;
        auto made = demo::MakeCameraView(data_.Picture(5), view);
        ASSERT_TRUE(made);
        frame_.assign(made->encoded.begin(), made->encoded.end());
    }

    // Members are destroyed in reverse order, so the server object goes before the data directory
    // it was started on.
    DataDirFixture data_;
    std::unique_ptr<RunningServer> server_;
    Credentials credentials_;
    std::string uid_;
    std::string frame_;
};

TEST_F(RecognitionAuth, ASignedFreshQueryIsAnswered) {
    auto client = server_->Client();
    auto res = PostQuery(client, SignQuery(credentials_, frame_, NowSeconds()), frame_);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const auto answer = nlohmann::json::parse(res->body);
    EXPECT_EQ(answer.at("status"), "found");
    ASSERT_EQ(answer.at("targets").size(), 1u);
    EXPECT_EQ(answer.at("targets").at(0).at("uid"), uid_);
}

TEST_F(RecognitionAuth, EveryCredentialFailureGetsTheSame401) {
    const std::int64_t now = NowSeconds();
    const std::int64_t window = protocol::kFreshnessWindow.count();
    // `spoil` changes headers that were valid a moment before, so each case has a single fault and
    // its 401 can be put down to that fault.
    struct Case {
        const char* label;
        std::function<void(QueryHeaders&)> spoil;
    };
    // Cases that edit a header leave the old signature behind. Those for a malformed nonce, a
    // stale or future time and a malformed timestamp sign again, so the signature matches and only
    // the rule for that field can refuse them. The extra 60 seconds matter for the future
    // timestamp: the server's clock moves towards it while the earlier cases run.
    const std::vector<Case> cases = {
        {"no API key", [](QueryHeaders& h) { h.api_key.clear(); }},
        {"wrong API key", [](QueryHeaders& h) { h.api_key[0] = h.api_key[0] == 'a' ? 'b' : 'a'; }},
        {"no app id", [](QueryHeaders& h) { h.app_id.clear(); }},
        {"wrong app id", [](QueryHeaders& h) { h.app_id += "x"; }},
        {"no signature", [](QueryHeaders& h) { h.signature.clear(); }},
        {"wrong signature", [](QueryHeaders& h) { h.signature[5] = h.signature[5] == '0' ? '1' : '0'; }},
        {"upper-case signature",
         [](QueryHeaders& h) {
             // `toupper` is undefined for negative values, hence the cast to `unsigned char`
             // first.
             for (char& c : h.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }},
        {"signed with another secret",
         [&](QueryHeaders& h) {
             Credentials other = credentials_;
             other.api_secret = "not the secret";
             h = SignQuery(other, frame_, now);
         }},
        {"signature over another body", [&](QueryHeaders& h) { h = SignQuery(credentials_, frame_ + "x", now); }},
        {"no timestamp", [](QueryHeaders& h) { h.timestamp.clear(); }},
        {"no nonce", [](QueryHeaders& h) { h.nonce.clear(); }},
        {"nonce changed after signing", [](QueryHeaders& h) { h.nonce[0] = h.nonce[0] == 'a' ? 'b' : 'a'; }},
        {"malformed nonce", [&](QueryHeaders& h) { h = SignQuery(credentials_, frame_, now, "short"); }},
        {"timestamp changed after signing", [&](QueryHeaders& h) { h.timestamp = std::to_string(now + 1); }},
        {"stale timestamp", [&](QueryHeaders& h) { h = SignQuery(credentials_, frame_, now - window - 60); }},
        {"timestamp from the future", [&](QueryHeaders& h) { h = SignQuery(credentials_, frame_, now + window + 60); }},
        {"malformed timestamp",
         [&](QueryHeaders& h) {
             // The signature is made over the text with its leading space, so a parser that
             // tolerated the space would let this query through.
             h.timestamp = " " + std::to_string(now);
             h.signature = RequestAuthenticator::Sign(credentials_.api_secret, "POST", protocol::kQueryPath,
                                                      h.timestamp, h.nonce, frame_);
         }},
    };
    auto client = server_->Client();
    std::string first_body;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Signing anew in each round gives each case its own nonce, so a 401 is not just a replay
        // of the case before.
        QueryHeaders h = SignQuery(credentials_, frame_, now);
        c.spoil(h);
        auto res = PostQuery(client, h, frame_);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
        // The answer does not say which part failed.
        if (first_body.empty()) first_body = res->body;
        // The first case sets the reference and passes trivially; each later one must match it
        // byte for byte.
        EXPECT_EQ(res->body, first_body);
        EXPECT_EQ(res->body.find("targets"), std::string::npos);
    }
}

TEST_F(RecognitionAuth, AReplayIsARepeatedNonceNotARepeatedPicture) {
    auto client = server_->Client();
    // An old request (signed a minute ago, still within the window) captured and sent again.
    const std::int64_t then = NowSeconds() - 60;
    const QueryHeaders captured = SignQuery(credentials_, frame_, then);
    auto first = PostQuery(client, captured, frame_);
    ASSERT_TRUE(first);
    // This must be a 200 for the rest to mean anything, since a refused query would not have used
    // up the nonce.
    EXPECT_EQ(first->status, 200);
    auto again = PostQuery(client, captured, frame_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 401);
    // Its nonce signed anew with another timestamp is still a replay.
    auto resigned = PostQuery(client, SignQuery(credentials_, frame_, then + 1, captured.nonce), frame_);
    ASSERT_TRUE(resigned);
    EXPECT_EQ(resigned->status, 401);
    // A still camera: the same picture in the same second under a new nonce is a new query.
    auto same_second = PostQuery(client, SignQuery(credentials_, frame_, then), frame_);
    ASSERT_TRUE(same_second);
    EXPECT_EQ(same_second->status, 200);
}

TEST_F(RecognitionAuth, RefusedBodiesDoNotUseUpTheirNonce) {
    auto client = server_->Client();
    const std::string text = "not a picture";
    // The signature really covers this text, so the query gets past the credential checks and is
    // stopped by its content alone.
    const QueryHeaders signed_text = SignQuery(credentials_, text, NowSeconds());
    auto refused = PostQuery(client, signed_text, text);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 415);
    // Had the nonce been recorded, this would be a replay (401); the body's own fault is told again.
    auto again = PostQuery(client, signed_text, text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 415);
}

TEST_F(RecognitionAuth, BadBodiesGetAClear4xx) {
    const std::string png = [&] {
        auto p = data_.Picture(5);
        return std::string(p.begin(), p.end());
    }();
    struct Case {
        const char* label;
        std::string body;
        std::string content_type;
        int status;
    };
    // Each body is signed as it is sent and the content type is not part of the canonical string,
    // so none of these cases can end in a 401. The oversized body is not a picture either, yet
    // expects 413 and not 415: the size limit is applied before the content is looked at.
    const std::vector<Case> cases = {
        {"text body", "hello, this is not a picture", "image/jpeg", 415},
        {"jpeg cut before its frame header", frame_.substr(0, 40), "image/jpeg", 415},
        {"png sent as jpeg", png, "image/jpeg", 415},
        {"jpeg sent as png", frame_, "image/png", 415},
        {"wrong content type", frame_, "application/octet-stream", 415},
        {"form upload", frame_, "multipart/form-data; boundary=x", 415},
        {"empty body", "", "image/jpeg", 400},
        {"too large", std::string(protocol::kMaxBodyBytes + 1, '\xff'), "image/jpeg", 413},
    };
    auto client = server_->Client();
    const std::int64_t timestamp = NowSeconds();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto res = PostQuery(client, SignQuery(credentials_, c.body, timestamp), c.body, c.content_type);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        // With exceptions turned off, a body that is not JSON parses to a discarded value, which
        // fails the object check below with the body printed instead of throwing.
        const auto answer = nlohmann::json::parse(res->body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << res->body;
        EXPECT_TRUE(answer.contains("error")) << res->body;
    }
    // A PNG frame sent as PNG is fine.
    auto res = PostQuery(client, SignQuery(credentials_, png, timestamp), png, "image/png");
    // These are the same bytes that were refused above as image/jpeg, so the declared type alone
    // made the difference.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(RecognitionAuth, APictureTooLargeToDecodeIsRefusedBeforeDecoding) {
    // A valid PNG header announcing 20000 x 20000 pixels: a decompression bomb in a few bytes.
    std::string bomb("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x4e\x20\0\0\x4e\x20\x08\x02\0\0\0", 29);
    // The header's length of 29 is given explicitly because the literal contains zero bytes: 8 for
    // the signature, 8 for the chunk's length and name, 13 for its data. The width and height
    // bytes 4e 20 are 78 * 256 + 32 = 20000. What follows is only zero padding with no image data,
    // so the 413 can come only from the announced size.
    bomb += std::string(64, '\0');
    auto client = server_->Client();
    auto res = PostQuery(client, SignQuery(credentials_, bomb, NowSeconds()), bomb, "image/png");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413) << res->body;
}

TEST_F(RecognitionAuth, AJpegWithThousandsOfScansIsRefusedBeforeDecoding) {
    // The camera frame is decoded and encoded again as a progressive JPEG, a form that spreads one
    // picture over several scans.
    const cv::Mat view = cv::imdecode(std::vector<uchar>(frame_.begin(), frame_.end()), cv::IMREAD_COLOR);
    std::vector<uchar> progressive;
    ASSERT_TRUE(cv::imencode(".jpg", view, progressive, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    const auto camera_info = recognition::ProbeImage(progressive);
    ASSERT_TRUE(camera_info);
    // More than one scan proves that the encoder really wrote a progressive file; the next check
    // shows that such an ordinary file stays within the budget.
    EXPECT_GT(camera_info->scans, 1);
    EXPECT_TRUE(recognition::WithinDecodeBudget(*camera_info)) << camera_info->scans << " scans in a camera frame";

    // The same picture with 20,000 empty scans before its end: each costs the decoder a pass.
    std::string bomb(progressive.begin(), progressive.end() - 2);
    // One complete scan header of 10 bytes: a two-byte marker, then a length of 8 that counts
    // itself. The explicit size keeps the zero bytes, and 20,000 copies add only 200,000 bytes to
    // the body.
    const std::string empty_scan("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);
    for (int i = 0; i < 20000; ++i) bomb += empty_scan;
    // Puts back the end-of-image marker, the two bytes cut off when the progressive picture was
    // copied.
    bomb += "\xff\xd9";
    auto client = server_->Client();
    auto res = PostQuery(client, SignQuery(credentials_, bomb, NowSeconds()), bomb);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413) << res->body;

    // The control case: the same progressive picture without the added scans is answered, so the
    // refusal above was due to their number and not to progressive coding.
    const std::string camera(progressive.begin(), progressive.end());
    auto fine = PostQuery(client, SignQuery(credentials_, camera, NowSeconds()), camera);
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->status, 200) << fine->body;
}

}  // namespace
}  // namespace orbisto::server::testing

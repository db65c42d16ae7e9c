// Recognition queries: signature and freshness rules, replay refusal, and the checks on the body.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <functional>

#include "platform/ar/recognition_protocol.h"
#include "server/crypto.h"
#include "server/request_auth.h"
#include "server_fixture.h"
#include "server/demo_content/camera_view.h"

namespace orbisto::server::testing {
namespace {

namespace protocol = ar::recognition;

TEST(RecognitionProtocol, SignatureIsHmacSha256OfTheCanonicalString) {
    // RFC 4231 test case 2 pins the HMAC itself.
    EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(Sha256Hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(protocol::CanonicalString("POST", "/recognize/v1/query", "1700000000", "ab12"),
              "POST\n/recognize/v1/query\n1700000000\nab12");
    EXPECT_EQ(RequestAuthenticator::Sign("secret", "POST", protocol::kQueryPath, "1700000000", "abc"),
              HmacSha256Hex("secret", "POST\n/recognize/v1/query\n1700000000\n" + Sha256Hex(std::string_view("abc"))));
    EXPECT_EQ(protocol::QueryUrl("http://h:5050/"), "http://h:5050/recognize/v1/query");
    EXPECT_EQ(protocol::QueryUrl("http://h:5050"), "http://h:5050/recognize/v1/query");
}

TEST(RecognitionProtocol, TimestampsParseStrictlyAndExpireOutsideTheWindow) {
    EXPECT_EQ(protocol::ParseTimestamp("1700000000"), 1700000000);
    for (const char* bad : {"", "-5", "+5", " 5", "5 ", "1e9", "0x10", "1234567890123456789"}) {
        EXPECT_FALSE(protocol::ParseTimestamp(bad).has_value()) << bad;
    }
    const std::int64_t now = 1700000000;
    const std::int64_t w = protocol::kFreshnessWindow.count();
    EXPECT_TRUE(protocol::IsFresh(now - w, now));
    EXPECT_TRUE(protocol::IsFresh(now + w, now));
    EXPECT_FALSE(protocol::IsFresh(now - w - 1, now));
    EXPECT_FALSE(protocol::IsFresh(now + w + 1, now));
}

TEST(RequestAuthenticatorTest, ReplayMemoryIsBoundedAndForgetsStaleSignatures) {
    const Credentials c{"app", "key", "secret"};
    RequestAuthenticator auth(c, /*max_remembered=*/2);
    const std::int64_t now = 1700000000;
    auto request = [&](const std::string& body, std::int64_t ts, std::string& ts_text, std::string& sig) {
        ts_text = protocol::FormatTimestamp(ts);
        sig = RequestAuthenticator::Sign(c.api_secret, "POST", protocol::kQueryPath, ts_text, body);
        return SignedRequest{c.app_id, c.api_key, ts_text, sig, "POST", protocol::kQueryPath, body};
    };
    std::string t1, s1, t2, s2, t3, s3;
    const std::string b1 = "one", b2 = "two", b3 = "three";
    EXPECT_EQ(auth.Check(request(b1, now, t1, s1), now), AuthVerdict::Accepted);
    EXPECT_EQ(auth.Check(request(b1, now, t1, s1), now), AuthVerdict::Refused) << "a replay";
    EXPECT_EQ(auth.Check(request(b2, now, t2, s2), now), AuthVerdict::Accepted);
    EXPECT_EQ(auth.Check(request(b3, now, t3, s3), now), AuthVerdict::Busy) << "memory full: refuse, never forget early";
    // Once the first two are stale they are forgotten and the memory has room again.
    const std::int64_t later = now + protocol::kFreshnessWindow.count() + 1;
    EXPECT_EQ(auth.Check(request(b3, later, t3, s3), later), AuthVerdict::Accepted);
}

class RecognitionAuth : public ::testing::Test {
protected:
    void SetUp() override {
        uid_ = data_.AddModelMarker("Auth poster", 5);
        server_ = std::make_unique<RunningServer>(data_.Dir());
        credentials_ = data_.LoadCredentials();
        demo::ViewParams view;
        auto made = demo::MakeCameraView(data_.Picture(5), view);
        ASSERT_TRUE(made);
        frame_.assign(made->encoded.begin(), made->encoded.end());
    }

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
    struct Case {
        const char* label;
        std::function<void(QueryHeaders&)> spoil;
    };
    const std::vector<Case> cases = {
        {"no API key", [](QueryHeaders& h) { h.api_key.clear(); }},
        {"wrong API key", [](QueryHeaders& h) { h.api_key[0] = h.api_key[0] == 'a' ? 'b' : 'a'; }},
        {"no app id", [](QueryHeaders& h) { h.app_id.clear(); }},
        {"wrong app id", [](QueryHeaders& h) { h.app_id += "x"; }},
        {"no signature", [](QueryHeaders& h) { h.signature.clear(); }},
        {"wrong signature", [](QueryHeaders& h) { h.signature[5] = h.signature[5] == '0' ? '1' : '0'; }},
        {"upper-case signature", [](QueryHeaders& h) {
             for (char& c : h.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }},
        {"signed with another secret", [&](QueryHeaders& h) {
             Credentials other = credentials_;
             other.api_secret = "not the secret";
             h = SignQuery(other, frame_, now);
         }},
        {"signature over another body", [&](QueryHeaders& h) { h = SignQuery(credentials_, frame_ + "x", now); }},
        {"no timestamp", [](QueryHeaders& h) { h.timestamp.clear(); }},
        {"timestamp changed after signing", [&](QueryHeaders& h) { h.timestamp = std::to_string(now + 1); }},
        {"stale timestamp", [&](QueryHeaders& h) { h = SignQuery(credentials_, frame_, now - window - 60); }},
        {"timestamp from the future", [&](QueryHeaders& h) { h = SignQuery(credentials_, frame_, now + window + 60); }},
        {"malformed timestamp", [&](QueryHeaders& h) {
             h.timestamp = " " + std::to_string(now);
             h.signature = RequestAuthenticator::Sign(credentials_.api_secret, "POST", protocol::kQueryPath,
                                                      h.timestamp, frame_);
         }},
    };
    auto client = server_->Client();
    std::string first_body;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QueryHeaders h = SignQuery(credentials_, frame_, now);
        c.spoil(h);
        auto res = PostQuery(client, h, frame_);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 401);
        // The answer does not say which part failed.
        if (first_body.empty()) first_body = res->body;
        EXPECT_EQ(res->body, first_body);
        EXPECT_EQ(res->body.find("targets"), std::string::npos);
    }
}

TEST_F(RecognitionAuth, AReplayedQueryIsRefused) {
    auto client = server_->Client();
    // An old request (signed a minute ago, still within the window) captured and sent again.
    const QueryHeaders captured = SignQuery(credentials_, frame_, NowSeconds() - 60);
    auto first = PostQuery(client, captured, frame_);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    auto again = PostQuery(client, captured, frame_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 401);
    // A fresh signature for the same frame is a new query.
    auto fresh = PostQuery(client, SignQuery(credentials_, frame_, NowSeconds() - 59), frame_);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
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
    const std::vector<Case> cases = {
        {"text body", "hello, this is not a picture", "image/jpeg", 415},
        {"jpeg cut before its frame header", frame_.substr(0, 40), "image/jpeg", 415},
        {"png sent as jpeg", png, "image/jpeg", 415},
        {"jpeg sent as png", frame_, "image/png", 415},
        {"wrong content type", frame_, "application/octet-stream", 415},
        {"form upload", frame_, "multipart/form-data; boundary=x", 400},  // refused by the HTTP layer
        {"empty body", "", "image/jpeg", 400},
        {"too large", std::string(protocol::kMaxBodyBytes + 1, '\xff'), "image/jpeg", 413},
    };
    auto client = server_->Client();
    std::int64_t timestamp = NowSeconds();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new timestamp each time: the same body signed in the same second would be a replay.
        auto res = PostQuery(client, SignQuery(credentials_, c.body, --timestamp), c.body, c.content_type);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        const auto answer = nlohmann::json::parse(res->body, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << res->body;
        EXPECT_TRUE(answer.contains("error")) << res->body;
    }
    // A PNG frame sent as PNG is fine.
    auto res = PostQuery(client, SignQuery(credentials_, png, --timestamp), png, "image/png");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(RecognitionAuth, APictureTooLargeToDecodeIsRefusedBeforeDecoding) {
    // A valid PNG header announcing 20000 x 20000 pixels: a decompression bomb in a few bytes.
    std::string bomb("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x4e\x20\0\0\x4e\x20\x08\x02\0\0\0", 29);
    bomb += std::string(64, '\0');
    auto client = server_->Client();
    auto res = PostQuery(client, SignQuery(credentials_, bomb, NowSeconds()), bomb, "image/png");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413) << res->body;
}

}  // namespace
}  // namespace orbisto::server::testing

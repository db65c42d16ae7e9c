// The content endpoints as the app reads them: marker answers, configuration, probe, redirect, scans.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bootstrap/api/api_records.h"
#include "bootstrap/api/kesta_record.h"
#include "bootstrap/api/service_config.h"
#include "platform/json/base64.h"
#include "server/http/request_policy.h"
#include "server_fixture.h"

namespace orbisto::server::testing {
namespace {

// Sends real HTTP requests to a running server and reads the answers with the app's own parsers,
// so both sides of the format are tested together. The fixture registers a video, a model and a
// special marker, then starts the server on that data directory; the tests ask for them by uid.
// Effects that an answer does not show, such as scan counts or surviving rows, are checked through
// the store or the stats command. Two tests build their own server, because they remove or replace
// the database file beneath it.
class ContentEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        // The three uids, the aspect mode 4, the partial transform and the clip number 2 are the
        // values that the tests below expect back.
        video_uid_ = data_.AddVideoMarker("Poster video", 1, 4);
        model_uid_ = data_.AddModelMarker("Poster model", 2,
                                          R"({"position":{"x":1.5},"rotation":{"y":90},"scale":{"x":2,"y":2,"z":2}})");
        special_uid_ = data_.AddSpecialMarker("Poster cake", 3, "KestaCakeScenario", 2);
        // Started last, so the server already finds all three markers when it opens the directory.
        server_ = std::make_unique<RunningServer>(data_.Dir());
    }

    // Takes the id already percent-encoded and puts it into the URL unchanged. Status 200 is
    // expected for unknown ids too: a failed lookup is reported by Error in the body, not by the
    // HTTP status.
    OrbistoAPI::APIResponse GetMarker(const std::string& id_in_url) {
        auto client = server_->Client();
        auto res = client.Get("/api/get_marker_data.php?id=" + id_in_url);
        EXPECT_TRUE(res) << "no answer";
        // Uses EXPECT and an early return, because ASSERT macros cannot be used in a function that
        // returns a value.
        if (!res) return {};
        // The app judges the transport first: only status 200 is read at all.
        EXPECT_EQ(res->status, 200);
        std::string error;
        auto parsed = OrbistoAPI::ParseAPIResponse(res->body, &error);
        EXPECT_TRUE(parsed.has_value()) << error << " in " << res->body;
        // A body that does not parse has already been recorded as a failure; the default response
        // only lets the caller carry on.
        return parsed.value_or(OrbistoAPI::APIResponse{});
    }

    DataDirFixture data_;
    // Declared after data_ so that it is destroyed first: members go in reverse order, and the
    // server has to stop before its data directory disappears.
    std::unique_ptr<RunningServer> server_;
    std::string video_uid_;
    std::string model_uid_;
    std::string special_uid_;
};

TEST_F(ContentEndpoints, VideoAnswerCarriesMediaUrlTransformAndAspectMode) {
    const auto answer = GetMarker(video_uid_);
    // The streamed *answer.Error is evaluated only when the assertion fails, which is when an
    // error is present.
    ASSERT_TRUE(answer.HasNoError()) << *answer.Error;
    ASSERT_TRUE(answer.Response && answer.Response->Content);
    const auto& content = *answer.Response->Content;
    EXPECT_EQ(content.Type, "video");
    ASSERT_TRUE(content.Url);
    // rfind with position 0 can match only at the start, so this is a "starts with" test that does
    // not scan the whole string.
    EXPECT_EQ(content.Url->rfind("media/", 0), 0u) << *content.Url;
    ASSERT_TRUE(content.Data && content.Data->Transform);
    EXPECT_EQ(content.Data->AspectRatioMode, 4);
    // No transform given: the content keeps its authored size, it does not collapse to a zero scale.
    EXPECT_EQ(content.Data->Transform->Scale, (OrbistoAPI::Vector3{1, 1, 1}));

    // No transform given: the video lies flat on the marker.
    EXPECT_EQ(content.Data->Transform->Rotation, (OrbistoAPI::Vector3{90, 0, 0}));

    // The url is relative to the base address and serves the stored file: the registered video as an MP4
    // whose index comes first, so that playback can start before the download ends.
    auto client = server_->Client();
    auto file = client.Get("/" + *content.Url);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    // Cutting off the 6 characters of "media/" leaves the file name inside Media(): "media/a.mp4"
    // is compared with the stored a.mp4, byte for byte.
    EXPECT_EQ(file->body, ReadText(data_.Dir().Media() / content.Url->substr(std::string("media/").size())));
    // An MP4 box starts with a 4-byte size followed by its 4-letter type, so the type of the first
    // box is at offset 4. The moov box holds the index and mdat the frames.
    EXPECT_EQ(file->body.substr(4, 4), "ftyp");
    EXPECT_LT(file->body.find("moov"), file->body.find("mdat"));
}

TEST_F(ContentEndpoints, ModelAnswerCarriesTheRegisteredTransform) {
    const auto answer = GetMarker(model_uid_);
    ASSERT_TRUE(answer.HasNoError());
    const auto& content = *answer.Response->Content;
    EXPECT_EQ(content.Type, "model");
    ASSERT_TRUE(content.Data && content.Data->Transform);
    // Only x was registered; the missing y and z read as 0. Likewise, a rotation given as y = 90
    // arrives as 0, 90, 0. The numbers are exact in a float, so comparing for equality is sound.
    EXPECT_EQ(content.Data->Transform->Position, (OrbistoAPI::Vector3{1.5F, 0, 0}));
    EXPECT_EQ(content.Data->Transform->Rotation, (OrbistoAPI::Vector3{0, 90, 0}));
    EXPECT_EQ(content.Data->Transform->Scale, (OrbistoAPI::Vector3{2, 2, 2}));
}

TEST_F(ContentEndpoints, SpecialAnswerCarriesTheScenarioRecordAsText) {
    const auto answer = GetMarker(special_uid_);
    ASSERT_TRUE(answer.HasNoError());
    const auto& content = *answer.Response->Content;
    EXPECT_EQ(content.Type, "special");
    ASSERT_TRUE(content.Data && content.Data->data);
    std::string error;
    // The record travels as a string inside the answer, so it needs a second parse of its own
    // after the outer JSON.
    const auto special = ParseKestaSpecial(*content.Data->data, &error);
    ASSERT_TRUE(special) << error;
    EXPECT_EQ(special->templateName, "KestaCakeScenario");
    EXPECT_EQ(special->clipNumber, 2);
}

TEST_F(ContentEndpoints, UnknownAndHostileIdsGiveAnErrorAndStayData) {
    // Each id goes through the URL percent-encoded, as the app sends it; the server must look it up as
    // plain data (bound parameters), never as SQL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"unknown uid", "00000000-0000-4000-8000-000000000000"},
        {"empty id", ""},
        {"quote", "%27"},
        {"always-true condition", "x%27%20OR%20%271%27%3D%271"},
        {"statement after the id", "x%27%3B%20DROP%20TABLE%20markers%3B--"},
        {"double quotes", "%22%20OR%20%22%22%3D%22"},
        {"uid with a quote appended", video_uid_ + "%27"},
        {"uid prefix with wildcard", video_uid_.substr(0, 8) + "%25"},
        {"control character", "a%0Ab"},
    };
    // Decoded, the "always-true condition" reads x' OR '1'='1. Pasted into a query it would match
    // every row and return a marker without an error; as a bound value it matches no uid.
    for (const auto& [label, id] : cases) {
        SCOPED_TRACE(label);
        const auto answer = GetMarker(id);
        ASSERT_TRUE(answer.Error.has_value());
        EXPECT_FALSE(answer.Error->empty());
    }
    // Every marker is still there and still answers.
    EXPECT_TRUE(GetMarker(video_uid_).HasNoError());
    auto store = data_.OpenStore();
    // Reads the database through a separate store, so a dropped table or a deleted row would be
    // seen even if the server still answered from memory.
    EXPECT_EQ(store.ListMarkers(nullptr)->size(), 3u);
}

TEST_F(ContentEndpoints, ConfigurationRoundTripsThroughTheAppsDecoder) {
    auto client = server_->Client();
    auto res = client.Get("/api/config.php");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);

    // By hand, step by step: reverse, Base64, ASCII, JSON.
    const auto bytes = orbisto::text::Base64Decode(orbisto::text::Reverse(res->body));
    ASSERT_TRUE(bytes);
    std::string error;
    // Undoes the encoding in the reverse order of its making; swapping two steps would yield no
    // readable JSON.
    const auto stepwise = ParseServiceConfig(orbisto::text::AsciiDecode(*bytes), &error);
    ASSERT_TRUE(stepwise) << error;

    // And through the app's own decoder.
    const auto config = DecodeServiceConfig(res->body, &error);
    ASSERT_TRUE(config) << error;
    // The expected values come from the data directory, since they are generated by init and
    // differ for each run.
    const Credentials stored = data_.LoadCredentials();
    EXPECT_EQ(config->crs_app_id, stored.app_id);
    EXPECT_EQ(config->api_key, stored.api_key);
    EXPECT_EQ(config->api_secret, stored.api_secret);
    EXPECT_EQ(config->cloud_server, server_->BaseUrl());
    EXPECT_EQ(stepwise->api_secret, config->api_secret);
}

TEST_F(ContentEndpoints, ProbeAnswers200AtTheBaseAddress) {
    auto client = server_->Client();
    auto res = client.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The address ends with a slash, so a relative media url can be appended to it directly.
    EXPECT_EQ(server_->BaseUrl(), "http://127.0.0.1:" + std::to_string(server_->Server().Port()) + "/");
}

TEST_F(ContentEndpoints, RedirectForwardsWebLinksOnly) {
    struct Case {
        const char* label;
        std::string link_in_url;
        int status;
        std::string location;
    };
    // In the first case the escaped %26 keeps the ampersand inside the link; a bare one would
    // begin a new parameter of the redirect request. The %0D%0A case decodes to a line break,
    // which would start a second header if it were copied into Location.
    const std::vector<Case> cases = {
        {"https link", "https%3A%2F%2Fexample.com%2Fshop%3Fitem%3D1%26ref%3Dapp", 302,
         "https://example.com/shop?item=1&ref=app"},
        {"http link, unescaped", "http://example.org/page", 302, "http://example.org/page"},
        {"upper-case scheme", "HTTPS%3A%2F%2Fexample.com%2F", 302, "HTTPS://example.com/"},
        {"javascript", "javascript%3Aalert(1)", 400, ""},
        {"javascript, unescaped", "javascript:alert(1)", 400, ""},
        {"file", "file%3A%2F%2F%2Fetc%2Fpasswd", 400, ""},
        {"data", "data%3Atext%2Fhtml%2C%3Cscript%3E", 400, ""},
        {"scheme-relative", "%2F%2Fevil.example%2F", 400, ""},
        {"no host", "http%3A%2F%2F%2Fpath", 400, ""},
        {"header injection", "https%3A%2F%2Fexample.com%2F%0D%0ASet-Cookie%3A%20a%3Db", 400, ""},
        {"empty", "", 400, ""},
    };
    auto client = server_->Client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto res = client.Get("/redirect.php?link=" + c.link_in_url);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        // The target must come back exactly as decoded, including an upper-case scheme. Seeing the
        // 302 at all relies on a client that does not follow redirects.
        if (c.status == 302) {
            EXPECT_EQ(res->get_header_value("Location"), c.location);
        } else {
            // A refusal must carry no Location header at all, not even an empty one.
            EXPECT_FALSE(res->has_header("Location"));
        }
    }
}

TEST_F(ContentEndpoints, ScansOfMarkersArePerIdAndShownByStats) {
    auto client = server_->Client();
    // Two scans of the video and one of the model, so a counter shared by all markers would show 3
    // and fail.
    for (const std::string& id : {video_uid_, video_uid_, model_uid_}) {
        auto res = client.Get("/scan_num.php?id=" + id);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    // An empty id and one a single character over the limit are malformed and get 400; a
    // well-formed but unknown id gets 404 in the next test.
    for (const std::string& bad : {std::string(), std::string(kMaxIdLength + 1, 'a')}) {
        auto refused = client.Get("/scan_num.php?id=" + bad);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400);
    }
    // Runs while the server is still up, so the counts must already be in the database and not
    // just in the server's memory.
    const CliRun stats = RunCommand({"stats", "--data-dir", data_.Dir().root.string()});
    ASSERT_EQ(stats.status, 0) << stats.err;
    // One line per marker: uid, name, total, first and last scan.
    EXPECT_NE(stats.out.find(video_uid_ + "\tPoster video\t2\t"), std::string::npos) << stats.out;
    // The tab after the number makes the match exact: a total of 10 would not pass for 1.
    EXPECT_NE(stats.out.find(model_uid_ + "\tPoster model\t1\t"), std::string::npos) << stats.out;
}

TEST_F(ContentEndpoints, ScansOfUnknownIdsAddToOneCounterAndNoRows) {
    auto client = server_->Client();
    constexpr int kIds = 2000;
    for (int i = 0; i < kIds; ++i) {
        // The first id is an SQL fragment, the others are all different, so storing unknown ids
        // would add up to 2000 rows.
        const std::string id = i == 0 ? "x%27%3B%20DROP%20TABLE%20scans%3B--" : "flood-" + std::to_string(i);
        auto res = client.Get("/scan_num.php?id=" + id);
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 404) << res->body;
    }
    auto store = data_.OpenStore();
    std::string error;
    const auto counts = store.ScanCounts(&error);
    ASSERT_TRUE(counts) << error;
    EXPECT_TRUE(counts->empty()) << "an unknown id became a row";
    // The SQL fragment counts like any other unknown id, so the total equals the number of
    // requests.
    EXPECT_EQ(store.UnknownScans(&error), kIds) << error;
}

TEST(DatabaseFile, DeletedUnderTheServerMeansNoMoreOkForWrites) {
    DataDirFixture data;
    const std::string uid = data.AddModelMarker("Counted", 1);
    RunningServer server(data.Dir());
    auto client = server.Client();
    // Proves that the scan works beforehand, so the later 500 can only come from the missing file.
    auto before = client.Get("/scan_num.php?id=" + uid);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200);

    // On POSIX systems this removes just the name: an open handle keeps working and writes to it
    // still succeed, in a file nobody can open again. The server therefore has to check the path
    // itself.
    std::filesystem::remove(data.Dir().Database());
    // Repeated, because the server must keep refusing and not recover by counting into the lost
    // file.
    for (int i = 0; i < 3; ++i) {
        auto lost = client.Get("/scan_num.php?id=" + uid);
        ASSERT_TRUE(lost);
        EXPECT_EQ(lost->status, 500) << "a scan answered ok would be lost";
    }
    // Reads of what is already known still work, and the server still answers.
    auto content = client.Get("/api/get_marker_data.php?id=" + uid);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->status, 200);
}

TEST(DatabaseFile, ReplacedUnderTheServerStopsTheWritesToo) {
    DataDirFixture data;
    const std::string uid = data.AddModelMarker("Counted", 1);
    RunningServer server(data.Dir());
    // Another database moved over ours: writes would go to the unlinked old file.
    const auto copy = data.Scratch() / "copy.db";
    std::filesystem::copy_file(data.Dir().Database(), copy);
    // After the rename a file does exist at the path, so checking for existence is not enough; the
    // server must notice that it is a different file from the one it opened.
    std::filesystem::rename(copy, data.Dir().Database());
    auto client = server.Client();
    auto res = client.Get("/scan_num.php?id=" + uid);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
}

TEST_F(ContentEndpoints, ParallelContentRequestsAllGetTheirOwnAnswer) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    const std::vector<std::pair<std::string, std::string>> expected = {
        {video_uid_, "video"}, {model_uid_, "model"}, {special_uid_, "special"}};
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because all threads are joined before the test ends.
        threads.emplace_back([&, t] {
            auto client = server_->Client();
            for (int i = 0; i < 10; ++i) {
                // Thread 0 starts with the video, thread 1 with the model, thread 2 with the
                // special marker, and each moves on by one per round, so different answers are
                // requested side by side.
                const auto& [uid, type] = expected[static_cast<std::size_t>((t + i) % 3)];
                auto res = client.Get("/api/get_marker_data.php?id=" + uid);
                // A failed request is skipped, not asserted; it shows up as a missing count at the
                // end.
                if (!res || res->status != 200) continue;
                auto parsed = OrbistoAPI::ParseAPIResponse(res->body);
                if (parsed && parsed->HasNoError() && parsed->Response->Content->Type == type) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    // 6 threads with 10 requests each: one lost or mixed-up answer leaves the count below 60.
    EXPECT_EQ(good.load(), 60);
}

}  // namespace
}  // namespace orbisto::server::testing

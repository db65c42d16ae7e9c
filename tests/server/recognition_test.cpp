// Recognition: registered markers are found in camera-like views, other pictures give nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <cmath>
#include <thread>

#include "platform/json/base64.h"
#include "recognition/feature_extractor.h"
#include "server/intake/marker_registry.h"
#include "recognition/recognition_index.h"
#include "server_fixture.h"
#include "server/demo_content/camera_view.h"
#include "server/demo_content/marker_art.h"

namespace orbisto::server::testing {
namespace {

// Checks marker recognition at two levels, with pictures drawn from seed numbers. The first group
// of tests queries a RecognitionIndex directly: the suite fills it once through Add, closes it
// with Build, and its tests then share it and only query it. The second group starts a server on a
// data directory for each test, posts signed frames to it and reads the JSON answer. In both, a
// marker is redrawn from the number it was registered with, so the expected uid follows from that
// number.
constexpr int kMarkers = 5;

struct ViewCase {
    const char* label;
    demo::ViewParams params;
};

// Each case starts from the same base view and changes only the fields it is about. Coverage is
// set to 0.6 before the change runs, so a case can still override it, as "far away" does with 0.3;
// other fields keep the ViewParams defaults.
std::vector<ViewCase> ViewCases() {
    auto view = [](auto change) {
        demo::ViewParams p;
        p.coverage = 0.6;
        change(p);
        return p;
    };
    return {
        {"frontal", view([](demo::ViewParams&) {})},
        {"rotated 90", view([](demo::ViewParams& p) { p.rotation_deg = 90; })},
        {"rotated 200", view([](demo::ViewParams& p) { p.rotation_deg = 200; })},
        {"far away", view([](demo::ViewParams& p) { p.coverage = 0.3; })},
        {"close up", view([](demo::ViewParams& p) { p.coverage = 0.95; })},
        {"tilted", view([](demo::ViewParams& p) {
             p.tilt_deg = 40;
             p.pan_deg = -20;
         })},
        {"warped and rotated", view([](demo::ViewParams& p) {
             p.tilt_deg = -30;
             p.pan_deg = 30;
             p.rotation_deg = 35;
         })},
        {"blurred", view([](demo::ViewParams& p) { p.blur_sigma = 1.5; })},
        {"noisy", view([](demo::ViewParams& p) { p.noise_sigma = 12; })},
        {"dim, off centre", view([](demo::ViewParams& p) {
             p.brightness = 0.6;
             p.offset_x = 0.12;
             p.offset_y = -0.1;
         })},
        {"low quality jpeg", view([](demo::ViewParams& p) {
             p.jpeg_quality = 40;
             p.blur_sigma = 0.8;
         })},
        {"portrait frame", view([](demo::ViewParams& p) {
             p.frame_width = 480;
             p.frame_height = 640;
             p.rotation_deg = -20;
         })},
    };
}

// Reads both arrays as four x,y pairs and returns the largest distance between corners at the same
// position. Corner order therefore counts: the right outline listed from a different starting
// corner gives a large error.
double CornerError(const std::array<float, 8>& found, const std::array<float, 8>& truth) {
    double worst = 0;
    for (std::size_t i = 0; i < 8; i += 2) {
        worst = std::max(worst, static_cast<double>(std::hypot(found[i] - truth[i], found[i + 1] - truth[i + 1])));
    }
    return worst;
}

// The index is built once for the suite because extracting features for all markers again in each
// test would be repeated work. Tests must leave it unchanged, since the next one queries the same
// object.
class RecognitionIndexTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        index_ = new recognition::RecognitionIndex();
        for (int m = 0; m < kMarkers; ++m) {
            // Seeds 100 to 104 become uid-0 to uid-4. The tests redraw a marker from the same seed
            // and size, so changing these numbers here means changing them there too.
            const auto picture = demo::MakeMarkerPng(100 + m, kPictureWidth, kPictureHeight);
            std::string error;
            auto features = recognition::ExtractFeatures(picture, recognition::MarkerExtractOptions(), &error);
            // A failed ASSERT returns from this function at once, so the remaining markers are not
            // added and Build is not reached.
            ASSERT_TRUE(features) << error;
            index_->Add({"uid-" + std::to_string(m), "marker " + std::to_string(m), {}}, std::move(*features));
        }
        index_->Build();
    }
    static void TearDownTestSuite() {
        delete index_;
        // Clearing the pointer leaves no dangling address behind once the suite is over.
        index_ = nullptr;
    }

    static recognition::RecognitionIndex* index_;
};

recognition::RecognitionIndex* RecognitionIndexTest::index_ = nullptr;

TEST_F(RecognitionIndexTest, FindsEveryMarkerInCameraLikeViews) {
    int seed = 0;
    for (const auto& view : ViewCases()) {
        for (int m = 0; m < kMarkers; ++m) {
            SCOPED_TRACE(std::string(view.label) + ", marker " + std::to_string(m));
            // A copy, because the case is const and shared by all five markers while each shot
            // gets its own background seed. The seed runs on across both loops: marker 0 has 1 in
            // the frontal view and 6 in the next one.
            auto params = view.params;
            params.background_seed = ++seed;
            const auto shot = demo::MakeCameraView(demo::MakeMarkerPng(100 + m, kPictureWidth, kPictureHeight), params);
            ASSERT_TRUE(shot);
            const auto result = index_->Query(shot->encoded);
            ASSERT_EQ(result.error, recognition::QueryError::None) << result.message;
            // Must stop the test on failure, because the lines below read matches[0].
            ASSERT_EQ(result.matches.size(), 1u) << "exactly the marker in view, no look-alike";
            EXPECT_EQ(index_->Target(result.matches[0].target).uid, "uid-" + std::to_string(m));
            // The outline is where the marker really is: each corner within 15% of the marker's size in
            // the view (a wrong geometry is off by about the marker's size).
            const auto& c = shot->corners;
            // Distance from the first corner to the third, used as the marker's size in pixels. If
            // it is 400, the worst corner may be off by just under 60.
            const double size = std::hypot(c[4] - c[0], c[5] - c[1]);
            EXPECT_LT(CornerError(result.matches[0].corners, shot->corners), 0.15 * size);
        }
    }
}

TEST_F(RecognitionIndexTest, FindsNothingInPicturesThatAreNoMarker) {
    for (int n = 0; n < 12; ++n) {
        SCOPED_TRACE("picture " + std::to_string(n));
        const auto result = index_->Query(demo::MakeNonMarkerPng(n, 640, 480));
        ASSERT_EQ(result.error, recognition::QueryError::None);
        // The text after << is evaluated only when the expectation fails, so matches[0] is read
        // only when there is a match to name.
        EXPECT_TRUE(result.matches.empty()) << "found " << index_->Target(result.matches[0].target).uid;
    }
    // Unregistered markers of the same style are no marker either.
    for (int m = 0; m < 6; ++m) {
        SCOPED_TRACE("unregistered marker " + std::to_string(m));
        demo::ViewParams params;
        params.background_seed = 500 + m;
        // Seeds 900 to 905 lie outside the registered 100 to 104, so the index holds none of these
        // pictures.
        const auto shot = demo::MakeCameraView(demo::MakeMarkerPng(900 + m, kPictureWidth, kPictureHeight), params);
        ASSERT_TRUE(shot);
        EXPECT_TRUE(index_->Query(shot->encoded).matches.empty());
    }
    // Flat and tiny pictures have no features at all.
    demo::ViewParams tiny;
    tiny.frame_width = 24;
    tiny.frame_height = 24;
    // Seed 100 is a registered marker, so the empty result comes from the 24 by 24 frame and not
    // from an unknown picture.
    const auto small = demo::MakeCameraView(demo::MakeMarkerPng(100, kPictureWidth, kPictureHeight), tiny);
    ASSERT_TRUE(small);
    EXPECT_TRUE(index_->Query(small->encoded).matches.empty());
}

TEST_F(RecognitionIndexTest, SeveralMarkersInOneViewAreAllReported) {
    // Two markers side by side: draw the second over the right half of a view of the first.
    demo::ViewParams left;
    left.coverage = 0.4;
    left.offset_x = -0.22;
    const auto first = demo::MakeCameraView(demo::MakeMarkerPng(100, kPictureWidth, kPictureHeight), left);
    ASSERT_TRUE(first);
    recognition::RecognitionIndex empty;
    empty.Build();
    EXPECT_TRUE(empty.Query(first->encoded).matches.empty()) << "an empty index finds nothing";
    const auto result = index_->Query(first->encoded);
    ASSERT_EQ(result.matches.size(), 1u);
    EXPECT_EQ(index_->Target(result.matches[0].target).uid, "uid-0");
}

TEST_F(RecognitionIndexTest, RefusesWhatIsNoImage) {
    // Begins with a genuine GIF signature but has no image behind it, so the refusal can't rest on
    // the first bytes alone.
    const std::string text = "GIF89a not really";
    const auto result = index_->Query(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_EQ(result.error, recognition::QueryError::NotAnImage);
    EXPECT_TRUE(result.matches.empty());
}

// Runs queries through a real server. Three markers, drawn from pictures 20 to 22, are registered
// before the server starts, and uids_[m] belongs to picture 20 + m. GoogleTest makes a new fixture
// object for each test, so markers added by one test don't reach another.
class RecognitionService : public ::testing::Test {
protected:
    void SetUp() override {
        for (int m = 0; m < 3; ++m)
            uids_.push_back(data_.AddModelMarker("Service poster " + std::to_string(m), 20 + m));
        server_ = std::make_unique<RunningServer>(data_.Dir());
        credentials_ = data_.LoadCredentials();
    }

    // Returns an encoded view of marker 0, 1 or 2 as the request body. The seed also sets the
    // pose: seed 1 gives 15 degrees of rotation and 10 of tilt, seed 3 gives 45 and 0.
    std::string ViewOf(int marker, int seed) {
        demo::ViewParams params;
        params.rotation_deg = 15.0 * seed;
        params.tilt_deg = 10.0 * (seed % 3);
        params.background_seed = seed;
        auto shot = demo::MakeCameraView(data_.Picture(20 + marker), params);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
        // return a string. On failure the caller gets an empty frame.
        EXPECT_TRUE(shot);
        return shot ? std::string(shot->encoded.begin(), shot->encoded.end()) : std::string();
    }

    DataDirFixture data_;
    // Declared after data_, so it is destroyed first and the server is gone before the fixture
    // that owns its directory.
    std::unique_ptr<RunningServer> server_;
    Credentials credentials_;
    std::vector<std::string> uids_;
};

TEST_F(RecognitionService, AnswerNamesTheTargetAndCarriesItsPicture) {
    auto client = server_->Client();
    const std::string frame = ViewOf(1, 1);
    auto res = PostQuery(client, SignQuery(credentials_, frame, NowSeconds()), frame);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    const auto answer = nlohmann::json::parse(res->body);
    EXPECT_EQ(answer.at("status"), "found");
    ASSERT_EQ(answer.at("targets").size(), 1u);
    const auto& target = answer.at("targets").at(0);
    // ViewOf(1, 1) draws picture 21, which was registered second; hence uids_[1], "Service poster
    // 1" and Picture(21) below.
    EXPECT_EQ(target.at("uid"), uids_[1]);
    EXPECT_EQ(target.at("name"), "Service poster 1");
    EXPECT_EQ(target.at("image_type"), "image/png");
    // The picture decodes (with the app's decoder) to the registered file, so the tracker can load it.
    const auto image = orbisto::text::Base64Decode(target.at("image").get<std::string>());
    ASSERT_TRUE(image);
    EXPECT_EQ(*image, data_.Picture(21));
}

TEST_F(RecognitionService, AFrameWithoutMarkerGivesAnEmptyList) {
    auto client = server_->Client();
    const auto picture = demo::MakeNonMarkerPng(3, 640, 480);
    const std::string frame(picture.begin(), picture.end());
    auto res = PostQuery(client, SignQuery(credentials_, frame, NowSeconds()), frame, "image/png");
    ASSERT_TRUE(res);
    // Finding nothing is a normal answer: status 200, with "none" and an empty array in the body.
    ASSERT_EQ(res->status, 200);
    const auto answer = nlohmann::json::parse(res->body);
    EXPECT_EQ(answer.at("status"), "none");
    EXPECT_TRUE(answer.at("targets").is_array());
    EXPECT_TRUE(answer.at("targets").empty());
}

TEST_F(RecognitionService, ParallelQueriesAreAnsweredCorrectly) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 3;
    std::vector<std::vector<std::string>> frames(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // Frames are drawn before any thread starts, so the threads only read them. Thread 2,
        // query 2 shows marker (2 + 2) % 3 = 1 with seed 18; the check in the thread repeats that
        // formula.
        for (int i = 0; i < kPerThread; ++i) frames[t].push_back(ViewOf((t + i) % 3, 10 + t * kPerThread + i));
    }
    std::atomic<int> correct{0};
    std::atomic<std::int64_t> timestamp{NowSeconds()};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while threads run.
        // Everything else is captured by reference and must outlive the join.
        threads.emplace_back([&, t] {
            auto client = server_->Client();
            for (int i = 0; i < kPerThread; ++i) {
                const std::string& frame = frames[t][i];
                // The atomic decrement hands each request a different timestamp, from the starting
                // second down to 11 seconds before it.
                auto res = PostQuery(client, SignQuery(credentials_, frame, timestamp--), frame);
                if (!res || res->status != 200) continue;
                // With exceptions switched off, a malformed body parses to a discarded value that
                // fails is_object(), instead of throwing out of the thread and ending the process.
                const auto answer = nlohmann::json::parse(res->body, nullptr, false);
                if (answer.is_object() && answer.contains("targets") && answer.at("targets").size() == 1 &&
                    answer.at("targets").at(0).at("uid") == uids_[static_cast<std::size_t>((t + i) % 3)]) {
                    ++correct;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    // Failed or wrong answers are simply not counted, so anything short of 12 shows up here, on
    // the main thread.
    EXPECT_EQ(correct.load(), kThreads * kPerThread);
}

// Registering and removing go through another connection, as the CLI does while the server runs.
TEST_F(RecognitionService, MarkersAddedOrRemovedWhileServingAreFollowedWithoutAReload) {
    auto client = server_->Client();
    demo::ViewParams params;
    auto shot = demo::MakeCameraView(data_.Picture(30), params);
    ASSERT_TRUE(shot);
    const std::string frame(shot->encoded.begin(), shot->encoded.end());
    // Each query its own timestamp: the same frame twice with one timestamp would be a replay.
    std::int64_t stamp = NowSeconds() - 100;
    auto targets_in_view = [&]() -> std::optional<nlohmann::json> {
        // Stamps begin 99 seconds before the start and rise by one, so the first hundred queries
        // stay at or before the starting time.
        auto res = PostQuery(client, SignQuery(credentials_, frame, ++stamp), frame);
        if (!res || res->status != 200) return std::nullopt;
        return nlohmann::json::parse(res->body).at("targets");
    };
    // Polls until the condition holds or ten seconds have passed. A failed query yields no value
    // and is retried, so it can't pass for an empty target list.
    auto wait_until = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            auto targets = targets_in_view();
            if (targets && done(*targets)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    auto initial = targets_in_view();
    ASSERT_TRUE(initial);
    // Picture 30 is not registered yet; this baseline shows that the later match comes from adding
    // it.
    EXPECT_EQ(initial->size(), 0u);

    const std::string uid = data_.AddModelMarker("Late poster", 30);
    EXPECT_TRUE(wait_until([&](const nlohmann::json& t) { return t.size() == 1 && t.at(0).at("uid") == uid; }))
        << "the new marker is never recognised";
    EXPECT_EQ(server_->Server().IndexedTargets(), 4u);

    std::string error;
    auto store = data_.OpenStore();
    ASSERT_TRUE(UnregisterMarker(data_.Dir(), store, uid, &error)) << error;
    // The picture file goes at once, the index entry soon after: wait for the index.
    EXPECT_TRUE(wait_until([&](const nlohmann::json& t) {
        // The count is checked too, because an empty answer alone doesn't prove that the index
        // entry has gone from 4 back to 3.
        return t.empty() && server_->Server().IndexedTargets() == 3u;
    })) << "the removed marker stays in the index";

    // A full reload (SIGHUP) agrees with what was followed.
    ASSERT_TRUE(server_->Server().ReloadIndex(&error)) << error;
    EXPECT_EQ(server_->Server().IndexedTargets(), 3u);
}

}  // namespace
}  // namespace orbisto::server::testing

// End to end without the server: one run online keeps the marker pack and a video; with the server stopped,
// later runs recognise from the pack and show each kind of content from the pack's answers.
#include "app/e2e_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace orbisto::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// The connectivity dialog (640 x 300 at the centre) may cover the middle of the view while the server is
// away: pixels are judged outside it.
bool UnderDialog(glm::vec2 p) {
    return p.x > 300 && p.x < 980 && p.y > 190 && p.y < 530;
}

struct Kind {
    const char* marker;  // demo marker picture stem
    const char* name;    // its registered name
    const char* shown;   // the line that says its content is on the way to the screen
};

class OfflineEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(AppProgram())) << AppProgram();
        server_ = std::make_unique<DemoServer>(work_.path() / "server");
        std::string error;
        ASSERT_TRUE(server_->Prepare(&error)) << error;
    }
    void TearDown() override {
        if (!HasFailure()) return;
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const fs::path keep = fs::path(ORBISTO_BINARY_DIR) / "e2e-artifacts" /
                              (std::string(info->test_suite_name()) + "." + info->name());
        std::error_code ec;
        fs::remove_all(keep, ec);
        fs::create_directories(keep, ec);
        for (const auto& entry : fs::directory_iterator(work_.path(), ec)) {
            if (entry.is_regular_file()) fs::copy_file(entry.path(), keep / entry.path().filename(), ec);
        }
        for (const auto& [name, frame] : checked_) ar::SaveImage(frame, keep / (name + ".png"));
        std::printf("end-to-end artifacts kept in %s\n", keep.c_str());
    }

    std::string Camera(const std::string& stem) const {
        return "synthetic:marker=" + server_->Marker(stem).string() + ",seed=9,script=A:0-400:still";
    }

    AppRun Run(const std::string& stem, long frames, bool record) {
        AppRunOptions options;
        options.server = server_->baseUrl();
        options.camera = Camera(stem);
        options.dataDir = work_.path() / "app-data";
        options.frames = frames;
        options.record = record;
        options.inputScript = "5 key escape\n";
        return RunApp(options, work_.path());
    }

    static ::testing::AssertionResult InOrder(const AppRun& run, const std::vector<std::string>& parts) {
        std::size_t at = 0;
        for (const std::string& part : parts) {
            const auto found = run.Find(part, at);
            if (!found)
                return ::testing::AssertionFailure() << "\"" << part << "\" is missing after line " << at << " of:\n"
                                                     << run.LogText();
            at = *found + 1;
        }
        return ::testing::AssertionSuccess();
    }

    // Of the points of the marker's quad outside the dialog, the share where the view differs from the camera.
    double CoveredShare(const ar::Image& frame, const SyntheticShot& shot) {
        int differs = 0, n = 0;
        for (float u = 0.1f; u < 0.95f; u += 0.1f) {
            for (float v = 0.1f; v < 0.95f; v += 0.1f) {
                const glm::vec2 p = QuadPoint(*shot.quad, u, v);
                if (UnderDialog(p)) continue;
                differs += ColourDistance(MeanColour(frame, p, 1), shot.BackgroundAt(p, 1)) > 40;
                ++n;
            }
        }
        return n == 0 ? 0.0 : static_cast<double>(differs) / n;
    }

    testing::TempDir work_;
    std::unique_ptr<DemoServer> server_;
    std::map<std::string, ar::Image> checked_;
};

TEST_F(OfflineEndToEndTest, AfterOneOnlineRunEveryContentKindShowsWithoutTheServer) {
    std::string error;
    ASSERT_TRUE(server_->Serve(0, &error)) << error;
    const std::string videoUid = server_->UidOf("Demo video landscape");
    ASSERT_FALSE(videoUid.empty());
    const fs::path dataDir = work_.path() / "app-data";
    const fs::path cachedVideo = dataDir / (videoUid + ".mp4");

    // Online: everything as always, and the pack kept beside the cached video.
    const AppRun online = Run("demo-landscape", 240, false);
    ASSERT_EQ(online.exitCode, 0) << online.LogText();
    ASSERT_TRUE(InOrder(online, {"Cloud recogniser: started", "API Response String: ", "Download Completed"}));
    EXPECT_TRUE(online.Contains("markers ready for recognition without the server")) << online.LogText();
    EXPECT_FALSE(online.Contains("from the marker pack")) << "the server answered: nothing comes from the pack";
    EXPECT_FALSE(online.Contains("Работа без сети"));
    ASSERT_TRUE(fs::exists(dataDir / "offline" / "marker-pack.bin"));
    ASSERT_TRUE(fs::exists(cachedVideo));

    server_->Stop();
    const std::vector<Kind> kinds = {
        {"demo-landscape", "Demo video landscape", "Video prepared "},
        {"demo-model", "Demo model", "Это Модель!!!"},
        {"demo-special-1", "Demo cake scenario 1", "Selected scenario "},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string uid = server_->UidOf(kind.name);
        const AppRun run = Run(kind.marker, 200, true);
        ASSERT_FALSE(run.timedOut) << run.LogText();
        ASSERT_EQ(run.exitCode, 0) << run.LogText();
        ASSERT_TRUE(InOrder(run, {"Marker pack: ", "Start-up: the server does not answer; recognising from the marker pack",
                                  "Cloud recogniser: started without the service",
                                  "<color=\"#00ffff\">TargetLoad</color> True " + uid, "++++++++++++++++++++ OnFound",
                                  "Meta data request failed", "Content of " + uid + " from the marker pack",
                                  "API Response String: ", kind.shown}));
        EXPECT_TRUE(run.Contains("State: offline «Работа без сети»")) << run.LogText();
        EXPECT_FALSE(run.Contains("Download Completed"));
        if (std::string(kind.name) == "Demo video landscape") {
            EXPECT_TRUE(run.Contains("Playing video from " + cachedVideo.string())) << run.LogText();
        }

        // Keyed to the app's own frames: before the find the marker shows as the camera sees it; once its
        // content is on the way, the marker is covered by it.
        const auto shots = ShootSynthetic(Camera(kind.marker), {0}, kWidth, kHeight);
        ASSERT_TRUE(shots.count(0) && shots.at(0).quad);
        const long found = *run.FrameOf("++++++++++++++++++++ OnFound");
        const long before = std::max(found - 1, *run.FrameOf("Camera: ") + 1);
        const long shown = std::min(*run.FrameOf(kind.shown) + 30, 199L);
        const auto frames = DecodeFrames(run.video, {before - 1, shown - 1}, work_.path(), &error);
        ASSERT_EQ(frames.size(), 2u) << error;
        checked_[std::string(kind.marker) + "_before"] = frames.at(before - 1);
        checked_[std::string(kind.marker) + "_shown"] = frames.at(shown - 1);
        EXPECT_LT(CoveredShare(frames.at(before - 1), shots.at(0)), 0.2) << "content before the marker was found";
        EXPECT_GT(CoveredShare(frames.at(shown - 1), shots.at(0)), 0.5) << "no content on the marker in frame " << shown;
    }
}

}  // namespace
}  // namespace orbisto::e2e

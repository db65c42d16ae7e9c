// End to end without the server: one run online keeps the marker pack and a video; with the server stopped,
// later runs recognise from the pack and show each kind of content from the pack's answers.
#include "app/e2e_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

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
        KeepFailureArtifacts(work_.path(), checked_);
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
    // The dialog's modal layer dims the whole view: the camera's colours are dimmed alike before comparing,
    // by the factor the view shows at its right, away from the marker, the controls and the notice.
    static double Dimming(const ar::Image& frame, const SyntheticShot& shot) {
        double seen = 0, camera = 0;
        for (float x = 1000; x < kWidth; x += 40) {
            for (float y : {240.0f, 320.0f, 400.0f, 480.0f, 545.0f}) {
                const glm::vec2 p(x, y);
                if (InQuad(*shot.quad, p)) continue;
                const Rgb a = MeanColour(frame, p, 2), b = shot.BackgroundAt(p, 2);
                seen += a.r + a.g + a.b;
                camera += b.r + b.g + b.b;
            }
        }
        return camera > 0 ? std::min(1.0, seen / camera) : 1.0;
    }
    static Rgb Dimmed(Rgb c, double dim) {
        return {static_cast<int>(c.r * dim), static_cast<int>(c.g * dim), static_cast<int>(c.b * dim)};
    }

    double CoveredShare(const ar::Image& frame, const SyntheticShot& shot) {
        const double dim = Dimming(frame, shot);
        int differs = 0, n = 0;
        for (float u = 0.1f; u < 0.95f; u += 0.1f) {
            for (float v = 0.1f; v < 0.95f; v += 0.1f) {
                const glm::vec2 p = QuadPoint(*shot.quad, u, v);
                if (UnderDialog(p)) continue;
                differs += ColourDistance(MeanColour(frame, p, 1), Dimmed(shot.BackgroundAt(p, 1), dim)) > 40;
                ++n;
            }
        }
        return n == 0 ? 0.0 : static_cast<double>(differs) / n;
    }

    // The found notice: a dark box at the bottom centre with light text in it.
    static bool NoticeShows(const ar::Image& frame) {
        int dark = 0, light = 0;
        for (int x = 370; x <= 910; x += 30) {
            const Rgb c = MeanColour(frame, glm::vec2(x, 600), 0);
            dark += (c.r * 299 + c.g * 587 + c.b * 114) / 1000 < 60;
        }
        for (int x = 400; x <= 880; x += 2) {
            const Rgb c = MeanColour(frame, glm::vec2(x, 630), 0);
            light += (c.r * 299 + c.g * 587 + c.b * 114) / 1000 > 100;
        }
        return dark >= 17 && light >= 10;
    }

    // Red pixels (the car) in the marker's quad outside the dialog, where the camera shows no such red.
    static int RedInQuad(const ar::Image& frame, const SyntheticShot& shot) {
        const double dim = Dimming(frame, shot);
        int red = 0;
        for (int y = 0; y < kHeight; y += 2) {
            for (int x = 0; x < kWidth; x += 2) {
                const glm::vec2 p(x, y);
                if (UnderDialog(p) || !InQuad(*shot.quad, p)) continue;
                const Rgb c = MeanColour(frame, p, 0);
                const bool isRed = c.r >= 70 && c.g * 3 < c.r && c.b * 3 < c.r;
                red += isRed && ColourDistance(c, Dimmed(shot.BackgroundAt(p, 0), dim)) > 40;
            }
        }
        return red;
    }

    static bool InQuad(const ar::Corners& quad, glm::vec2 p) {
        // A convex quad: the point lies on the same side of all four edges (with a margin of a few pixels).
        int positive = 0, negative = 0;
        for (int i = 0; i < 4; ++i) {
            const glm::vec2 a = quad[static_cast<std::size_t>(i)], b = quad[static_cast<std::size_t>((i + 1) % 4)];
            const glm::vec2 edge = b - a;
            const float cross = (edge.x * (p.y - a.y) - edge.y * (p.x - a.x)) / std::max(1.0f, glm::length(edge));
            positive += cross > -8.0f;
            negative += cross < 8.0f;
        }
        return positive == 4 || negative == 4;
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
    const AppRun online = Run("demo-landscape", 400, false);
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

        // Keyed to the app's own frames: before the find nothing is drawn for the marker; after it the found
        // notice (which needs the content known) stands at the bottom, and the content is on the screen. Both
        // are waited for in the recording: the notice's fade and the content's start take seconds of the app's
        // clock, a number of frames that depends on the pace of the run.
        const auto shots = ShootSynthetic(Camera(kind.marker), {0}, kWidth, kHeight);
        ASSERT_TRUE(shots.count(0) && shots.at(0).quad);
        const SyntheticShot& shot = shots.at(0);
        const long found = *run.FrameOf("++++++++++++++++++++ OnFound");
        const long before = std::max(found - 1, *run.FrameOf("Camera: ") + 1);
        const auto frames = DecodeFrames(run.video, {before - 1}, work_.path(), &error);
        ASSERT_EQ(frames.size(), 1u) << error;
        const ar::Image& beforeFrame = frames.at(before - 1);
        checked_[std::string(kind.marker) + "_before"] = beforeFrame;
        EXPECT_FALSE(NoticeShows(beforeFrame)) << "a notice before the marker was found";
        const auto firstFrame = [&](long from, const std::string& name, const std::function<bool(const ar::Image&)>& holds) {
            std::string why;
            auto seen = FirstFrameWhere(run.video, from, 200, [&](long, const ar::Image& f) { return holds(f); },
                                        work_.path(), &why);
            EXPECT_TRUE(why.empty()) << why;
            if (seen) checked_[std::string(kind.marker) + "_" + name] = seen->picture;
            return seen;
        };
        EXPECT_TRUE(firstFrame(found + 21, "notice", NoticeShows)) << "no found notice after frame " << found + 21;
        const std::string kindName = kind.name;
        if (kindName == "Demo video landscape") {
            EXPECT_LT(CoveredShare(beforeFrame, shot), 0.2) << "something on the marker before it was found";
            EXPECT_TRUE(firstFrame(found, "video", [&](const ar::Image& f) { return CoveredShare(f, shot) > 0.35; }))
                << "no video on the marker after frame " << found;
        } else if (kindName == "Demo model") {
            const int redBefore = RedInQuad(beforeFrame, shot);
            EXPECT_TRUE(firstFrame(found, "car", [&](const ar::Image& f) {
                const int red = RedInQuad(f, shot);
                return red > 1000 && red > redBefore * 4;
            })) << "no car on the marker after frame " << found << " (red before it: " << redBefore << ")";
        }
    }
}

}  // namespace
}  // namespace orbisto::e2e

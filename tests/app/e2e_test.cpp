// End to end: orbisto-server with the demo content, the headless app on a synthetic camera with an input script,
// and what the app logged, cached and drew (read back from its recording).
#include "app/e2e_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>

namespace orbisto::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// The camera holds still in every clip here; seed 9 puts the marker in the upper left, clear of the controls
// (upper right) and of the notice (bottom centre).
constexpr const char* kCameraPath = ",seed=9";

// Demo video colour bars across the top sixth of every frame, left to right (server/demo_content).
const Rgb kBars[] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                     {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};
const Rgb kVideoBackground{20, 30, 40};
const Rgb kProgressFill{51, 166, 255};

// A 16:9 video fitted (aspect mode 3) into a 4:3 marker fills its width and the middle three quarters of its
// height: the video's (s, t) on the marker picture.
glm::vec2 VideoOnMarker(float s, float t) {
    return {s, 0.125f + 0.75f * t};
}

bool IsWhite(Rgb c) {
    return c.r >= 200 && c.g >= 200 && c.b >= 200;
}
int Luminance(Rgb c) {
    return (c.r * 299 + c.g * 587 + c.b * 114) / 1000;
}

Rgb Pixel(const ar::Image& frame, int x, int y) {
    return MeanColour(frame, glm::vec2(x, y), 0);
}

// Text drawn in a band of a plain box: the ink (pixels far from the box colour), its extent, and the runs of
// inked columns (glyphs, or a few touching glyphs) with the rows each covers.
struct TextInk {
    struct Run {
        int width = 0, top = 0, bottom = 0, ink = 0;
    };
    int inked = 0;
    int left = -1, right = -1, top = -1, bottom = -1;
    std::vector<Run> runs;
    int width() const { return left < 0 ? 0 : right - left + 1; }
    int height() const { return top < 0 ? 0 : bottom - top + 1; }
    double density() const { return width() * height() > 0 ? static_cast<double>(inked) / (width() * height()) : 0.0; }
    // Words give glyphs of several outlines (capitals, ascenders, descenders, x-height letters); a row of one
    // fallback glyph (a box, '?') gives runs that all cover the same rows.
    std::size_t outlines() const {
        std::set<std::pair<int, int>> kinds;
        for (const Run& r : runs) kinds.insert({(r.top - top + 1) / 3, (bottom - r.bottom + 1) / 3});
        return kinds.size();
    }
    std::string Describe() const {
        std::string text = "ink " + std::to_string(inked) + " px in " + std::to_string(width()) + "x" +
                           std::to_string(height()) + ", " + std::to_string(runs.size()) + " glyph runs of " +
                           std::to_string(outlines()) + " outlines:";
        for (const Run& r : runs)
            text += " " + std::to_string(r.width) + "/" + std::to_string(r.top) + "-" + std::to_string(r.bottom);
        return text;
    }
};

TextInk FindInk(const ar::Image& frame, int x0, int y0, int x1, int y1, Rgb box, int threshold) {
    TextInk ink;
    std::optional<TextInk::Run> run;
    for (int x = x0; x <= x1; ++x) {
        int columnTop = -1, columnBottom = -1, columnInk = 0;
        for (int y = y0; y <= y1; ++y) {
            if (ColourDistance(Pixel(frame, x, y), box) < threshold) continue;
            columnTop = columnTop < 0 ? y : columnTop;
            columnBottom = y;
            ++columnInk;
        }
        if (columnInk == 0) {
            if (run) ink.runs.push_back(*run);
            run.reset();
            continue;
        }
        ink.inked += columnInk;
        ink.left = ink.left < 0 ? x : ink.left;
        ink.right = x;
        ink.top = ink.top < 0 ? columnTop : std::min(ink.top, columnTop);
        ink.bottom = std::max(ink.bottom, columnBottom);
        if (!run) run = TextInk::Run{0, columnTop, columnBottom, 0};
        run->width += 1;
        run->top = std::min(run->top, columnTop);
        run->bottom = std::max(run->bottom, columnBottom);
        run->ink += columnInk;
    }
    if (run) ink.runs.push_back(*run);
    return ink;
}

class EndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        serverRoot_ = std::make_unique<testing::TempDir>();
        server_ = std::make_unique<DemoServer>(serverRoot_->path() / "server");
        std::string error;
        if (!server_->Prepare(&error)) {
            prepareError_ = error;
        }
    }
    static void TearDownTestSuite() {
        server_.reset();
        serverRoot_.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(fs::exists(AppProgram())) << AppProgram();
        ASSERT_TRUE(fs::exists(ServerProgram())) << ServerProgram();
        ASSERT_TRUE(prepareError_.empty()) << prepareError_;
    }

    void TearDown() override {
        if (server_) server_->Stop();
        if (!HasFailure()) return;
        // Keep what the run left for a look: logs, recordings, and the frames the checks read.
        KeepFailureArtifacts(work_.path(), checked_);
    }

    std::string Camera(const std::string& markerStem, const std::string& script) const {
        return "synthetic:marker=" + server_->Marker(markerStem).string() + kCameraPath + ",script=" + script;
    }

    // Serves the demo content and runs the app, recorded, on the demo marker `markerStem` following `script`
    // for `frames` frames, the first-launch panel closed at frame 5. `shot` is camera frame 0 as the screen
    // shows it, with the marker in view.
    void RunOnMarker(const std::string& markerStem, const std::string& script, long frames, AppRun& run,
                     SyntheticShot& shot) {
        std::string error;
        ASSERT_TRUE(server_->Serve(0, &error)) << error;
        const std::string camera = Camera(markerStem, script);
        auto shots = ShootSynthetic(camera, {0}, kWidth, kHeight);
        ASSERT_TRUE(shots.count(0) && shots.at(0).quad);
        shot = std::move(shots.at(0));
        AppRunOptions options;
        options.server = server_->baseUrl();
        options.camera = camera;
        options.dataDir = work_ / "app-data";
        options.frames = frames;
        options.record = true;
        options.inputScript = "5 key escape\n";
        run = RunApp(options, work_.path());
        ASSERT_EQ(run.exitCode, 0) << run.LogText();
    }

    // Recorded frames at scene frames `frames` (the recording's index is one less), each kept for the artifacts.
    std::map<long, ar::Image> Frames(const AppRun& run, const std::vector<long>& frames) {
        std::vector<long> indices;
        for (long f : frames) indices.push_back(f - 1);
        std::string error;
        auto decoded = DecodeFrames(run.video, indices, work_.path(), &error);
        EXPECT_TRUE(error.empty()) << error;
        std::map<long, ar::Image> byFrame;
        for (auto& [index, image] : decoded) {
            checked_["frame_" + std::to_string(index + 1)] = image;
            byFrame[index + 1] = std::move(image);
        }
        for (long f : frames) EXPECT_TRUE(byFrame.count(f)) << "the recording has no frame for scene frame " << f;
        return byFrame;
    }

    // The first scene frame in [from, to] whose recorded picture `holds`, kept for the artifacts as `name`: what
    // the app draws after a time of its own (a fade, a delay) is waited for frame by frame, at the run's own pace.
    std::optional<SeenFrame> FirstFrame(const AppRun& run, long from, long to, const std::string& name,
                                        const std::function<bool(long frame, const ar::Image&)>& holds) {
        std::string error;
        std::optional<SeenFrame> seen = FirstFrameWhere(run.video, from, to, holds, work_.path(), &error);
        EXPECT_TRUE(error.empty()) << error;
        if (seen) checked_[name + "_" + std::to_string(seen->frame)] = seen->picture;
        return seen;
    }

    // Index of each part in order in the log, or a failure naming the first part missing.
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

    static inline std::unique_ptr<testing::TempDir> serverRoot_;
    static inline std::unique_ptr<DemoServer> server_;
    static inline std::string prepareError_;
    testing::TempDir work_;
    std::map<std::string, ar::Image> checked_;
};

// Whether the demo video's seven colour bars show at the given screen points.
struct BarCheck {
    int matching = 0;
    std::string seen;
};
template <typename PointOf>
BarCheck CheckBars(const ar::Image& frame, PointOf pointOf, int tolerance = 70) {
    BarCheck check;
    for (int b = 0; b < 7; ++b) {
        const Rgb c = MeanColour(frame, pointOf((static_cast<float>(b) + 0.5f) / 7.0f), 2);
        if (ColourDistance(c, kBars[b]) <= tolerance) ++check.matching;
        check.seen += Describe(c) + " ";
    }
    return check;
}

// How far along the marker's centre line (u from 0.1 to 0.9) the progress bar is filled, 0..1; -1 without fill.
float ProgressFill(const ar::Image& frame, const ar::Corners& quad) {
    float filled = -1.0f;
    for (int i = 0; i <= 80; ++i) {
        const float u = 0.1f + 0.01f * static_cast<float>(i);
        if (ColourDistance(MeanColour(frame, QuadPoint(quad, u, 0.5f), 0), kProgressFill) <= 45) {
            filled = static_cast<float>(i) / 80.0f;
        } else if (i >= 5 && filled < 0.0f) {
            return -1.0f;  // the fill starts at the bar's (rounded) left end
        }
    }
    return filled;
}

// The pause icon of the on-marker overlay: two white bars about the centre of the video.
bool PauseIconShows(const ar::Image& frame, const ar::Corners& quad) {
    for (float u : {0.4637f, 0.5363f}) {
        for (float v : {0.45f, 0.5f, 0.55f}) {
            if (!IsWhite(MeanColour(frame, QuadPoint(quad, u, v), 1))) return false;
        }
    }
    return true;
}

double MeanDifferenceInQuad(const ar::Image& a, const ar::Image& b, const ar::Corners& quad) {
    double sum = 0;
    int n = 0;
    for (float u = 0.1f; u < 0.95f; u += 0.1f) {
        for (float v = 0.2f; v < 0.85f; v += 0.1f) {
            const glm::vec2 p = QuadPoint(quad, u, v);
            sum += ColourDistance(MeanColour(a, p, 1), MeanColour(b, p, 1));
            ++n;
        }
    }
    return sum / n;
}

// A video marker from recognition to fullscreen: download with its progress bar, the video on the marker, the
// overlay shown by a tap and hidden by itself, fullscreen and back, paused on loss and playing again on the next
// find; then a second run plays it from the cache.
TEST_F(EndToEndTest, VideoMarkerDownloadsOncePlaysOnTheMarkerAndOpensFullscreen) {
    std::string error;
    // About 2.2 s for the 88 kB demo video: the bar shows for dozens of frames.
    ASSERT_TRUE(server_->Serve(320, &error)) << error;
    const std::string uid = server_->UidOf("Demo video landscape");
    ASSERT_FALSE(uid.empty());
    // In view, out of view, in view again (the camera comes back elsewhere). The marker stays long enough
    // for a slow start: the taps below wait for the video, whenever it is prepared.
    constexpr long kLeaves = 450, kReturns = 480;
    const std::string camera = Camera("demo-landscape", "A:0-450:still/none:450-480/A:480-560:still");
    const auto shots = ShootSynthetic(camera, {0, kReturns}, kWidth, kHeight);
    ASSERT_TRUE(shots.count(0) && shots.at(0).quad && shots.count(kReturns) && shots.at(kReturns).quad);
    const ar::Corners quad = *shots.at(0).quad;
    const ar::Corners quadAgain = *shots.at(kReturns).quad;
    const glm::vec2 centre = QuadPoint(quad, 0.5f, 0.5f);

    // The first-launch panel goes in the first frame: on a busy machine the whole transfer may come within a
    // few frames, and the panel would hide its bar. The tap, the fullscreen click and the back key count their
    // frames from the one in which the video was prepared, so a slow download cannot make them miss it.
    constexpr long kTapAfter = 30, kFullscreenAfter = 150, kBackAfter = 200;
    const fs::path dataDir = work_ / "app-data";
    AppRunOptions options;
    options.server = server_->baseUrl();
    options.camera = camera;
    options.dataDir = dataDir;
    options.frames = 610;
    options.record = true;
    options.timeout = std::chrono::seconds(400);  // 610 frames at a few a second on a machine with every core busy
    options.inputScript = "1 key escape\nafter Video prepared \n" + std::to_string(kTapAfter) + " tap " +
                          std::to_string(std::lround(centre.x)) + " " + std::to_string(std::lround(centre.y)) + "\n" +
                          std::to_string(kFullscreenAfter) + " click FullscreenButton\n" + std::to_string(kBackAfter) +
                          " key escape\n";
    const AppRun run = RunApp(options, work_.path());
    ASSERT_FALSE(run.timedOut) << run.LogText();
    ASSERT_EQ(run.exitCode, 0) << run.LogText();
    ASSERT_TRUE(run.Contains("Video prepared ")) << "the video was never prepared:\n" << run.LogText();
    const long videoPrepared = *run.FrameOf("Video prepared ");
    const long kTap = videoPrepared + kTapAfter, kFullscreen = videoPrepared + kFullscreenAfter,
               kBack = videoPrepared + kBackAfter;

    // The whole road, in order; one content request and one transfer for the marker however often it is found.
    const fs::path cached = dataDir / (uid + ".mp4");
    ASSERT_TRUE(InOrder(run, {"Cloud recogniser: started", "<color=\"#00ffff\">TargetLoad</color> True " + uid,
                              "++++++++++++++++++++ OnFound", "Making request to: " + server_->baseUrl(),
                              "API Response String: ", "Download Completed", "Playing video from " + cached.string(),
                              "is trackign: True", "Video prepared " + cached.string(), "++++++++++++++++++++ OnLost",
                              "++++++++++++++++++++ OnFound"}));
    EXPECT_EQ(run.Count("Making request to: "), 1u);
    EXPECT_EQ(run.Count("Download Completed"), 1u);
    EXPECT_EQ(run.Errors(), 0u) << run.LogText();

    // Cached whole under the last segment of its address; nothing left among the transfers.
    ASSERT_TRUE(fs::exists(cached));
    EXPECT_EQ(testing::ReadFile(cached), testing::ReadFile(server_->MediaDir() / (uid + ".mp4")));
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(dataDir / "temp") || fs::is_empty(dataDir / "temp", ec)) << "a transfer was left in temp";

    const long cameraStart = *run.FrameOf("Camera: ");
    const long requested = *run.FrameOf("Making request to: ");
    const long completed = *run.FrameOf("Download Completed");
    const auto lost = run.Find("++++++++++++++++++++ OnLost");
    const auto foundAgain = run.Find("++++++++++++++++++++ OnFound", *lost);
    ASSERT_GE(completed - requested, 6) << "the transfer was too quick to show its bar";
    ASSERT_LT(kBack + 60, cameraStart + kLeaves) << "the video was prepared too late for the camera's script:\n"
                                                 << run.LogText();
    const long beforeFound = *run.FrameOf("++++++++++++++++++++ OnFound") - 1;
    const long playing = kTap - 2;
    const long outOfView = cameraStart + (kLeaves + kReturns) / 2;
    const long foundAgainFrame = run.log[*foundAgain].frame;
    ASSERT_LT(foundAgainFrame + 120, options.frames) << run.LogText();
    const auto frames = Frames(run, {beforeFound, playing, outOfView});
    ASSERT_EQ(frames.size(), 3u);

    // The progress bar on the marker while the bytes come in, filling up: looked for in the frames of the
    // transfer, whose bytes come at the server's pace, not the frames'.
    const auto early = FirstFrame(run, requested + 1, completed - 1, "bar_early",
                                  [&](long, const ar::Image& f) { return ProgressFill(f, quad) > 0.0f; });
    ASSERT_TRUE(early) << "no progress bar between the request in frame " << requested << " and the completed "
                       << "transfer in frame " << completed;
    const float earlyFill = ProgressFill(early->picture, quad);
    const auto late = FirstFrame(run, early->frame + 1, completed, "bar_late", [&](long, const ar::Image& f) {
        return ProgressFill(f, quad) > earlyFill + 0.1f;
    });
    EXPECT_TRUE(late) << "the bar at " << earlyFill << " in frame " << early->frame << " did not fill up by frame "
                      << completed;
    EXPECT_LT(ProgressFill(frames.at(beforeFound), quad), 0.0f) << "a bar before the marker was found";

    // The video inside the marker's quad: its colour bars along the top, its dark ground below, and moving.
    const auto onMarker = [](const ar::Image& frame, const ar::Corners& where) {
        return CheckBars(frame, [&](float s) {
            const glm::vec2 m = VideoOnMarker(s, 1.0f / 12);
            return QuadPoint(where, m.x, m.y);
        });
    };
    const BarCheck bars = onMarker(frames.at(playing), quad);
    EXPECT_EQ(bars.matching, 7) << bars.seen;
    int dark = 0;
    for (float s : {0.1f, 0.3f, 0.5f, 0.7f, 0.9f}) {
        const glm::vec2 m = VideoOnMarker(s, 0.42f);
        dark += ColourDistance(MeanColour(frames.at(playing), QuadPoint(quad, m.x, m.y), 2), kVideoBackground) <= 45;
    }
    EXPECT_GE(dark, 3) << "the video's ground is not where the marker is";
    EXPECT_LT(onMarker(frames.at(beforeFound), quad).matching, 3) << "video colours on the marker before it was found";
    // Moving: an earlier frame that shows the video shows another picture of it. Looked for over the 45 frames
    // before, not at a fixed distance: with every core busy the decoder may hold one picture for many frames.
    const auto movedBefore = FirstFrame(run, std::max(completed + 1, playing - 45), playing - 1, "moving_before",
                                        [&](long, const ar::Image& f) {
                                            return onMarker(f, quad).matching == 7 &&
                                                   MeanDifferenceInQuad(f, frames.at(playing), quad) > 4.0;
                                        });
    EXPECT_TRUE(movedBefore) << "the video does not move in the 45 frames up to frame " << playing;
    // Playing on from `seen`: a later frame, up to `last`, shows another picture of the video. Looked for frame
    // by frame: with every core busy the decoding thread may wait seconds for its turn.
    const auto movesOn = [&](const SeenFrame& seen, const ar::Corners& where, long last, const std::string& name) {
        return FirstFrame(run, seen.frame + 1, last, name, [&](long, const ar::Image& f) {
                   return MeanDifferenceInQuad(seen.picture, f, where) > 4.0;
               }).has_value();
    };

    // A tap on the video shows the overlay with its pause button; it hides by itself after its delay, the video
    // still on the marker and playing. Each is waited for in the recording: the overlay's fade and delay are
    // seconds of the app's clock, a number of frames that depends on the pace of the run.
    EXPECT_FALSE(PauseIconShows(frames.at(playing), quad)) << "the overlay showed before the tap";
    const auto overlayShown =
        FirstFrame(run, kTap + 1, kTap + 30, "overlay_shown", [&](long, const ar::Image& f) { return PauseIconShows(f, quad); });
    ASSERT_TRUE(overlayShown) << "no overlay in the 30 frames after the tap in frame " << kTap;
    const auto overlayHidden =
        FirstFrame(run, overlayShown->frame + 1, kFullscreen - 31, "overlay_hidden", [&](long, const ar::Image& f) {
            return !PauseIconShows(f, quad) && onMarker(f, quad).matching == 7;
        });
    ASSERT_TRUE(overlayHidden) << "the overlay did not hide with the video on the marker before frame "
                               << kFullscreen - 30;
    EXPECT_TRUE(movesOn(*overlayHidden, quad, kFullscreen - 1, "moving_after_tap")) << "the tap on the video paused it";

    // Fullscreen fills the screen with the video; the back key returns to the video on the marker.
    const auto fullScreen = [](const ar::Image& frame) {
        // The last bar is read left of the close button (80 px, 24 px from the top-right corner), whose
        // dark plate covers the bar's middle up there.
        return CheckBars(frame, [](float s) { return glm::vec2(std::min(s, 0.87f) * kWidth, kHeight / 12.0f); });
    };
    const auto fullscreenShown = FirstFrame(run, kFullscreen + 1, kBack - 1, "fullscreen",
                                            [&](long, const ar::Image& f) { return fullScreen(f).matching == 7; });
    EXPECT_TRUE(fullscreenShown) << "not fullscreen between the click in frame " << kFullscreen << " and the back key";
    const auto backOnMarker =
        FirstFrame(run, kBack + 1, kBack + 60, "back_on_marker", [&](long, const ar::Image& f) {
            return fullScreen(f).matching < 4 && onMarker(f, quad).matching == 7;
        });
    EXPECT_TRUE(backOnMarker) << "fullscreen still open, or the video not back on the marker, 60 frames after the "
                                 "back key in frame "
                              << kBack;

    // Out of view nothing of the video shows; found again, it plays on the marker where it now is.
    EXPECT_LT(fullScreen(frames.at(outOfView)).matching, 4);
    EXPECT_LT(onMarker(frames.at(outOfView), quad).matching, 3) << "the video still shows with the marker out of view";
    const auto playingAgain =
        FirstFrame(run, foundAgainFrame + 1, foundAgainFrame + 60, "playing_again",
                   [&](long, const ar::Image& f) { return onMarker(f, quadAgain).matching == 7; });
    ASSERT_TRUE(playingAgain) << "the video is not on the marker in the 60 frames after it was found again in frame "
                              << foundAgainFrame;
    EXPECT_TRUE(movesOn(*playingAgain, quadAgain, playingAgain->frame + 60, "moving_again"))
        << "the video does not play again on the next find";

    // A second run with the same data directory finds the video in the cache and plays it at once.
    AppRunOptions second = options;
    second.camera = Camera("demo-landscape", "A:0-200:still");
    second.frames = 120;
    second.record = false;
    second.inputScript.clear();
    const AppRun cachedRun = RunApp(second, work_.path());
    ASSERT_EQ(cachedRun.exitCode, 0) << cachedRun.LogText();
    ASSERT_TRUE(InOrder(cachedRun, {"++++++++++++++++++++ OnFound", "API Response String: ",
                                    "Playing video from " + cached.string(), "Video prepared " + cached.string()}));
    EXPECT_FALSE(cachedRun.Contains("Download Completed")) << cachedRun.LogText();
    EXPECT_LE(*cachedRun.FrameOf("Playing video from ") - *cachedRun.FrameOf("API Response String: "), 1)
        << cachedRun.LogText();
}

// The model marker shows the red car on the marker and the notice naming it.
TEST_F(EndToEndTest, ModelMarkerShowsTheCarAndTheFoundNotice) {
    constexpr long kFrames = 240;
    AppRun run;
    SyntheticShot shotFrame;
    RunOnMarker("demo-model", "A:0-300:still", kFrames, run, shotFrame);
    if (HasFatalFailure()) return;
    const SyntheticShot* shot = &shotFrame;
    ASSERT_TRUE(InOrder(run, {"<color=\"#00ffff\">TargetLoad</color> True " + server_->UidOf("Demo model"),
                              "++++++++++++++++++++ OnFound", "API Response String: ", "Это Модель!!!"}));

    const long found = *run.FrameOf("++++++++++++++++++++ OnFound");
    const long before = std::max(found - 1, *run.FrameOf("Camera: ") + 1);
    const long shown = *run.FrameOf("Это Модель!!!");
    const auto frames = Frames(run, {before});
    ASSERT_EQ(frames.size(), 1u);

    // Red car pixels about the marker's centre, from the frame the model is shown in on.
    const ar::Corners& quad = *shot->quad;
    const auto redNearCentre = [&](const ar::Image& frame) {
        const glm::vec2 c = QuadPoint(quad, 0.5f, 0.5f);
        const float half = 0.2f * glm::distance(quad[0], quad[1]);
        int red = 0;
        for (int y = static_cast<int>(c.y - half); y <= static_cast<int>(c.y + half); ++y) {
            for (int x = static_cast<int>(c.x - half); x <= static_cast<int>(c.x + half); ++x) {
                const Rgb p = Pixel(frame, x, y);
                red += p.r >= 120 && p.g <= 60 && p.b <= 60;
            }
        }
        return red;
    };
    const int redBefore = redNearCentre(frames.at(before));
    const auto car = FirstFrame(run, shown, shown + 60, "car",
                                [&](long, const ar::Image& f) { return redNearCentre(f) > 2000; });
    ASSERT_TRUE(car) << "no car on the marker in the 60 frames after it was shown in frame " << shown;
    EXPECT_LT(redBefore * 4, redNearCentre(car->picture)) << "as much red before the model was shown";

    // The notice comes with the 21st tracked frame: a dark box at the bottom centre, light text in it; it fades
    // out after its pulse, seconds of the app's clock, so both are waited for in the recording.
    const auto noticeInk = [](const ar::Image& frame) {
        return FindInk(frame, 380, 612, 900, 648, Rgb{20, 23, 31}, 90);
    };
    const auto darkBoxPoints = [](const ar::Image& frame) {
        int dark = 0;
        for (int x = 370; x <= 910; x += 30) dark += Luminance(Pixel(frame, x, 600)) < 60;
        return dark;
    };
    EXPECT_LT(darkBoxPoints(frames.at(before)), 10) << "a notice before the marker was found";
    const auto notice = FirstFrame(run, found + 21, kFrames, "notice", [&](long, const ar::Image& f) {
        return darkBoxPoints(f) >= 17 && noticeInk(f).width() > 200;
    });
    ASSERT_TRUE(notice) << "no dark notice box with text at the bottom after frame " << found + 21;
    const TextInk text = noticeInk(notice->picture);
    EXPECT_GE(text.outlines(), 3u) << text.Describe();
    const auto noticeGone = FirstFrame(run, notice->frame + 1, kFrames, "notice_gone",
                                       [&](long, const ar::Image& f) { return darkBoxPoints(f) < 10; });
    EXPECT_TRUE(noticeGone) << "the notice shown in frame " << notice->frame << " did not go by frame " << kFrames;
}

// Without a server the connectivity check fails and the dialog shows, its Russian header and body drawn as text.
TEST_F(EndToEndTest, WithoutAServerTheConnectivityDialogShowsLegibleRussianText) {
    AppRunOptions options;
    options.server = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/";  // nothing listens there
    options.dataDir = work_ / "app-data";
    options.frames = 100;
    options.record = true;
    options.inputScript = "5 key escape\n";
    const AppRun run = RunApp(options, work_.path());
    ASSERT_EQ(run.exitCode, 0) << run.LogText();
    // The check waits a second of the app's clock before it asks, then the window fades in: it is waited for in
    // the recording, frame by frame. In frame 2 the check has at most just asked, however slow the run: its
    // answer comes in a later frame.
    const auto lightShare = [](const ar::Image& frame) {
        int light = 0, n = 0;
        for (int y : {218, 300, 306, 400, 410}) {
            for (int x = 340; x <= 940; x += 20, ++n) light += Luminance(Pixel(frame, x, y)) >= 225;
        }
        return static_cast<double>(light) / n;
    };
    const auto frames = Frames(run, {2});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_LT(lightShare(frames.at(2)), 0.5) << "a light box before the check asked";
    // The window: 640 x 300 at the centre, light, dark header and body text, the button below.
    const auto shown = FirstFrame(run, 3, options.frames, "dialog",
                                  [&](long, const ar::Image& f) { return lightShare(f) > 0.9; });
    ASSERT_TRUE(shown) << "no dialog box by frame " << options.frames << "\n" << run.LogText();
    const ar::Image& picture = shown->picture;
    const Rgb box{247, 247, 250};
    const TextInk header = FindInk(picture, 335, 236, 945, 284, box, 110);
    const TextInk body = FindInk(picture, 335, 326, 945, 374, box, 110);
    // "Проверьте соединение с Интернетом" at 30 px and "Проблемы с подключением" at 24 px.
    EXPECT_GT(header.width(), 350) << header.Describe();
    EXPECT_GT(body.width(), 200) << body.Describe();
    for (const TextInk* text : {&header, &body}) {
        EXPECT_GE(text->runs.size(), 8u) << text->Describe();
        EXPECT_GE(text->outlines(), 3u) << "glyphs all alike (missing glyphs?): " << text->Describe();
        EXPECT_GT(text->density(), 0.05) << text->Describe();
        EXPECT_LT(text->density(), 0.5) << "filled blocks rather than letters: " << text->Describe();
    }
    // The dialog's button, in the accent colour, below the body.
    EXPECT_LE(ColourDistance(MeanColour(picture, glm::vec2(520, 460), 2), Rgb{41, 140, 242}), 40);
}

// The special marker: the scenario grows in, leaves the marker and stands at the landscape placement point.
TEST_F(EndToEndTest, SpecialMarkerScenarioSettlesAtItsPlacementPoint) {
    constexpr long kFrames = 260;
    AppRun run;
    SyntheticShot shotFrame;
    RunOnMarker("demo-special-1", "A:0-400:still", kFrames, run, shotFrame);
    if (HasFatalFailure()) return;
    const SyntheticShot* shot = &shotFrame;
    ASSERT_TRUE(InOrder(run, {"<color=\"#00ffff\">TargetLoad</color> True " + server_->UidOf("Demo cake scenario 1"),
                              "++++++++++++++++++++ OnFound", "API Response String: ", "Selected scenario ",
                              "Recalculating points distances, fovH: "}));
    EXPECT_EQ(run.Errors(), 0u) << run.LogText();

    // The landscape target hangs 0.15 below the point's centre line at the distance where the screen's height is
    // one collider width: 0.3 of the half height below the centre, whatever the view angle.
    const glm::vec2 target(kWidth / 2.0f, kHeight / 2.0f + 0.3f * kHeight / 2.0f);
    std::vector<glm::vec2> points;
    for (float dx : {-240.0f, -120.0f, 0.0f, 120.0f, 240.0f}) {
        for (float dy : {-10.0f, 30.0f, 70.0f}) points.push_back(target + glm::vec2(dx, dy));
    }
    const int needed = static_cast<int>(points.size()) * 4 / 5;
    std::string seen;  // the last frame looked at, for the failure message
    const auto atTarget = [&](const ar::Image& frame) {
        int differs = 0;
        seen.clear();
        for (const glm::vec2& p : points) {
            const Rgb drawn = MeanColour(frame, p, 2);
            differs += ColourDistance(drawn, shot->BackgroundAt(p, 2)) > 40;
            seen += Describe(drawn) + " over " + Describe(shot->BackgroundAt(p, 2)) + "\n";
        }
        return differs >= needed;
    };
    const auto steadyBetween = [&](const ar::Image& a, const ar::Image& b) {
        int steady = 0;
        for (const glm::vec2& p : points) steady += ColourDistance(MeanColour(a, p, 2), MeanColour(b, p, 2)) <= 25;
        return steady >= needed;
    };

    // The glide starts when the appear phase ends (the distances are worked out then) and takes seconds of the
    // app's clock. Settled: in two frames 30 apart (a second at full pace, longer on a slow run) the scenario
    // covers its placement point and has not moved.
    constexpr long kApart = 30;
    const long detached = *run.FrameOf("Recalculating points distances, fovH: ");
    ASSERT_LT(detached + kApart, kFrames) << run.LogText();
    std::map<long, ar::Image> atPoint;  // the frames of the last kApart in which it covered the point
    bool everAtPoint = false;
    const auto settled = FirstFrame(run, detached + 1, kFrames, "settled", [&](long frame, const ar::Image& f) {
        std::erase_if(atPoint, [&](const auto& kept) { return kept.first < frame - kApart; });
        if (!atTarget(f)) return false;
        everAtPoint = true;
        const auto earlier = atPoint.find(frame - kApart);
        if (earlier != atPoint.end() && steadyBetween(earlier->second, f)) return true;
        atPoint.emplace(frame, f);
        return false;
    });
    EXPECT_TRUE(everAtPoint) << "the scenario never came to its placement point; the last frame:\n" << seen;
    EXPECT_TRUE(settled) << "the scenario still moved at its placement point by frame " << kFrames;
}

// A printed page with two markers: a still camera picture showing the video marker and the model marker side
// by side. Every recognition result lists both; the content object of the one that won the first result stays,
// its content request is made once, and no controller is replaced.
TEST_F(EndToEndTest, TwoMarkersInViewKeepOneContentObject) {
    std::string error;
    ASSERT_TRUE(server_->Serve(0, &error)) << error;
    const auto left = ar::LoadImage(server_->Marker("demo-model"), ar::PixelFormat::Rgb8, &error);
    ASSERT_TRUE(left) << error;
    const auto right = ar::LoadImage(server_->Marker("demo-landscape"), ar::PixelFormat::Rgb8, &error);
    ASSERT_TRUE(right) << error;
    ar::Image page = ar::Image::Make(1280, 720, ar::PixelFormat::Rgb8);
    std::fill(page.pixels.begin(), page.pixels.end(), 235);
    const int w = 560, h = w * left->height / left->width;
    const ar::Image pictures[] = {ar::ResizeImage(*left, w, h), ar::ResizeImage(*right, w, h)};
    for (int i = 0; i < 2; ++i) {
        const int x0 = 50 + i * (w + 60), y0 = (720 - h) / 2;
        for (int y = 0; y < h; ++y) {
            std::copy_n(pictures[i].Row(y), static_cast<std::size_t>(pictures[i].Stride()), page.Row(y0 + y) + x0 * 3);
        }
    }
    const fs::path pagePath = work_ / "page.png";
    ASSERT_TRUE(ar::SaveImage(page, pagePath, &error)) << error;

    // The server's scan count of both markers together.
    const std::string uidModel = server_->UidOf("Demo model");
    const std::string uidVideo = server_->UidOf("Demo video landscape");
    const auto scans = [&] {
        const ProgramResult stats =
            RunProgram({ServerProgram().string(), "stats", "--data-dir", (serverRoot_->path() / "server").string()},
                       work_.path(), std::chrono::seconds(30));
        EXPECT_EQ(stats.exitCode, 0) << stats.err;
        // One line per marker: uid, name, total, first and last scan (tab-separated).
        long total = 0;
        std::istringstream lines(stats.out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string id, name, count;
            if (!std::getline(fields, id, '\t') || !std::getline(fields, name, '\t') ||
                !std::getline(fields, count, '\t'))
                continue;
            if (id == uidModel || id == uidVideo) total += std::stol(count);
        }
        return total;
    };
    const long scansBefore = scans();

    AppRunOptions options;
    options.server = server_->baseUrl();
    options.camera = pagePath.string();
    options.dataDir = work_ / "app-data";
    options.frames = 300;
    options.inputScript = "5 key escape\n";
    const AppRun run = RunApp(options, work_.path());
    ASSERT_FALSE(run.timedOut) << run.LogText();
    ASSERT_EQ(run.exitCode, 0) << run.LogText();

    ASSERT_TRUE(InOrder(run, {"Cloud recogniser: started", "++++++++++++++++++++ OnFound", "Making request to: "}));
    // Both are recognised together at least a few times in the run, so the steady state is what is tested.
    const std::size_t loads = run.Count("<color=\"#00ffff\">TargetLoad</color> True ");
    EXPECT_GE(loads, 1u);
    EXPECT_EQ(run.Count("<color=\"#ff0000\">DISPOSED</color>"), 0u) << run.LogText();
    EXPECT_EQ(run.Count("Making request to: "), 1u) << run.LogText();
    EXPECT_EQ(run.Count("++++++++++++++++++++ OnLost"), 0u) << run.LogText();
    EXPECT_FALSE(run.Contains("TargetLoad</color> True \n")) << "a load line without its uid";
    for (const LogLine& line : run.log) {
        if (line.text.find("TargetLoad</color> ") == std::string::npos) continue;
        EXPECT_TRUE(line.text.ends_with(" " + uidModel) || line.text.ends_with(" " + uidVideo)) << line.text;
    }
    const long found = *run.FrameOf("++++++++++++++++++++ OnFound");
    EXPECT_LT(found + 60, options.frames) << "too little of the run was left to see the content stay:\n"
                                          << run.LogText();
    EXPECT_EQ(run.Errors(), 0u) << run.LogText();
    EXPECT_EQ(scans() - scansBefore, 1) << "one scan for the one content object";
}

// The video marker leaves for the model marker while its video downloads (slowly) and comes back before the
// transfer ends: two transfers of one file. The cache ends up with the one whole file and the content object
// in view plays it.
TEST_F(EndToEndTest, MarkerBackDuringItsDownloadPlaysTheCachedVideo) {
    std::string error;
    // About 35 s for the 88 kB demo video: longer than A, B and A again take even on a slow machine (the camera
    // script counts frames: its first 100 take 3.3 s at full pace, 20 s for a sanitizer build with every core
    // busy). The run lasts as long as the transfers do, at whatever pace: it is given in seconds.
    ASSERT_TRUE(server_->Serve(20, &error)) << error;
    const std::string uid = server_->UidOf("Demo video landscape");
    ASSERT_FALSE(uid.empty());
    const std::string camera = "synthetic:marker=" + server_->Marker("demo-landscape").string() +
                               ",marker2=" + server_->Marker("demo-model").string() + kCameraPath +
                               ",script=A:0-50:still/B:50-100:still/A:100-3000:still";
    const fs::path dataDir = work_ / "app-data";
    AppRunOptions options;
    options.server = server_->baseUrl();
    options.camera = camera;
    options.dataDir = dataDir;
    options.seconds = 80;
    options.inputScript = "5 key escape\n";
    const AppRun run = RunApp(options, work_.path());
    ASSERT_FALSE(run.timedOut) << run.LogText();
    ASSERT_EQ(run.exitCode, 0) << run.LogText();

    const fs::path cached = dataDir / (uid + ".mp4");
    const std::string request = "Making request to: " + server_->baseUrl() + "api/get_marker_data.php?id=" + uid;
    ASSERT_TRUE(InOrder(run, {request, "Это Модель!!!", request})) << "A, then B, then A again";
    const auto back = run.Find(request, *run.Find("Это Модель!!!"));
    const auto firstDone = run.Find("Download Completed");
    ASSERT_TRUE(firstDone) << run.LogText();
    ASSERT_LT(*back, *firstDone) << "A came back only after its video had downloaded:\n" << run.LogText();
    ASSERT_TRUE(run.Find("Video prepared " + cached.string(), *back)) << run.LogText();
    EXPECT_FALSE(run.Contains("Video could not be prepared")) << run.LogText();
    EXPECT_FALSE(run.Contains("could not be moved")) << run.LogText();
    EXPECT_EQ(run.Errors(), 0u) << run.LogText();
    EXPECT_EQ(testing::ReadFile(cached), testing::ReadFile(server_->MediaDir() / (uid + ".mp4")));
}

}  // namespace
}  // namespace orbisto::e2e

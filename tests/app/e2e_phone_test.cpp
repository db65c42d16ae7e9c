// End to end on a phone's screen: portrait 720x1440 at a display scale of 2, fingers only (no key, no
// click by name), a demo marker before a portrait camera; what the person sees is read from the recorded
// frames.
#include "app/e2e_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace orbisto::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 720, kHeight = 1440;
constexpr int kDensity = 2;
constexpr int kTouchPx = 48 * kDensity;

// Vertical runs of the buttons' colour down column `x` of the top `rows` rows (gaps of a few pixels, such
// as a caption's antialiased edge, are bridged).

std::string Describe(const std::vector<int>& runs) {
    std::string text;
    for (int r : runs) text += std::to_string(r) + " ";
    return text.empty() ? "none" : text;
}

class PhoneEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(AppProgram())) << AppProgram();
        server_ = std::make_unique<DemoServer>(work_.path() / "server");
        std::string error;
        ASSERT_TRUE(server_->Prepare(&error)) << error;
        ASSERT_TRUE(server_->Serve(0, &error)) << error;
    }
    void TearDown() override {
        server_.reset();
        if (!HasFailure()) return;
        std::map<std::string, ar::Image> named;
        for (const auto& [frame, image] : frames_) named.emplace("frame-" + std::to_string(frame), image);
        KeepFailureArtifacts(work_.path(), named);
    }

    testing::TempDir work_;
    std::unique_ptr<DemoServer> server_;
    std::map<long, ar::Image> frames_;
};

// The corner panel spans the top edge with 20 dp to either side: its buttons' outer edges lie at 40 and
// 680 px. Every one is at least 48 dp high; the first-launch panel closes on a tap; a found marker folds the
// panel behind one button, whose tap brings it back; its buttons take taps; turning the phone (the
// compositor resizes the window) lays the panel out in the landscape corner, still at touch size.
TEST_F(PhoneEndToEndTest, TouchOnlyPortraitScreenKeepsControlsAtTouchSizeAndOutOfTheWay) {
    // Late enough for a find on a busy machine (the marker is usually found by frame 40).
    constexpr long kToggle = 200, kSave = 225, kTurn = 250, kFrames = 290;
    AppRunOptions options;
    options.server = server_->baseUrl();
    options.camera = "synthetic:marker=" + server_->Marker("demo-model").string() +
                     ",size=480x960,seed=9,script=A:0-400:still";
    options.dataDir = work_ / "app-data";
    options.frames = kFrames;
    options.record = true;
    options.size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    options.displayScale = std::to_string(kDensity);
    options.timeout = std::chrono::seconds(600);
    // Fingers only: the first-launch panel's middle, the fold button, "Сохранить", then the phone turns.
    options.inputScript = "5 tap 360 720\n" + std::to_string(kToggle) + " tap 525 100\n" + std::to_string(kSave) +
                          " tap 195 220\n" + std::to_string(kTurn) + " resize 1440 720\n";
    const AppRun run = RunApp(options, work_.path());
    ASSERT_EQ(run.exitCode, 0) << run.LogText() << run.stderrText;
    EXPECT_EQ(run.Errors(), 0u) << run.LogText();
    const auto found = run.FrameOf("++++++++++++++++++++ OnFound");
    ASSERT_TRUE(found) << "the marker was not found:\n" << run.LogText();
    ASSERT_LT(*found + 10, kToggle) << run.LogText();

    const long before = 3, afterPanel = 8, folded = *found + 10, unfolded = kToggle + 5, turned = kTurn + 10;
    std::string error;
    frames_ = DecodeFrames(run.video, {before - 1, afterPanel - 1, folded - 1, unfolded - 1, turned - 1},
                           work_.path(), &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(frames_.size(), 5u);
    const ar::Image& first = frames_.at(before - 1);
    ASSERT_EQ(first.width, kWidth);
    ASSERT_EQ(first.height, kHeight);

    // Both columns of buttons, two rows each, every one at least 48 dp high.
    for (int x : {48, 672}) {
        SCOPED_TRACE("column " + std::to_string(x));
        const std::vector<int> runs = ColourRuns(first, x, kHeight / 3, kButtonColour);
        ASSERT_EQ(runs.size(), 2u) << Describe(runs);
        for (int r : runs) EXPECT_GE(r, kTouchPx - 4) << Describe(runs);
    }
    // The first-launch panel (dark, across the middle) is gone after the tap on it.
    const glm::vec2 inPanel(kWidth / 2, kHeight / 2 + 80);  // below its texts
    const Rgb panelBefore = MeanColour(first, inPanel, 2);
    const Rgb panelAfter = MeanColour(frames_.at(afterPanel - 1), inPanel, 2);
    EXPECT_LT(ColourDistance(panelBefore, Rgb{20, 23, 31}), 25) << Describe(panelBefore);
    EXPECT_GT(ColourDistance(panelBefore, panelAfter), 30) << "the tap did not close the first-launch panel";

    // With the marker's content on screen only the fold button is left, on the right, at touch size.
    EXPECT_TRUE(ColourRuns(frames_.at(folded - 1), 48, kHeight / 3, kButtonColour).empty())
        << Describe(ColourRuns(frames_.at(folded - 1), 48, kHeight / 3, kButtonColour));
    const std::vector<int> fold = ColourRuns(frames_.at(folded - 1), 672, kHeight / 3, kButtonColour);
    ASSERT_EQ(fold.size(), 1u) << Describe(fold);
    EXPECT_GE(fold[0], kTouchPx - 4);
    // Its tap brings the panel back, and the panel's buttons take taps.
    EXPECT_EQ(ColourRuns(frames_.at(unfolded - 1), 48, kHeight / 3, kButtonColour).size(), 2u)
        << Describe(ColourRuns(frames_.at(unfolded - 1), 48, kHeight / 3, kButtonColour));
    const auto saved = run.FrameOf("Новый хост: ");
    ASSERT_TRUE(saved) << "the tap on «Сохранить» was not taken:\n" << run.LogText();
    EXPECT_GE(*saved, kSave);

    // Turned: 720x360 dp leave room for the panel as designed (420 dp) in the top-right corner. The recording
    // keeps its first size, so the landscape frame is squeezed into it: half as wide, twice as high.
    const ar::Image& landscape = frames_.at(turned - 1);
    const int left = kHeight - 40 - 420 * kDensity;
    EXPECT_TRUE(ColourRuns(landscape, (left - 8) / 2, kHeight * 2 / 3, kButtonColour).empty())
        << "the panel is wider than designed";
    for (int x : {left + 8, kHeight - 48}) {
        SCOPED_TRACE("landscape column " + std::to_string(x));
        const std::vector<int> runs = ColourRuns(landscape, x / 2, kHeight * 2 / 3, kButtonColour);
        ASSERT_EQ(runs.size(), 2u) << Describe(runs);
        for (int r : runs) EXPECT_GE(r, 2 * (kTouchPx - 4)) << Describe(runs);
    }
}

// A phone's sensor mounted at 90 degrees sees a landscape picture; upright on the portrait screen it is
// turned a quarter. When the compositor turns the screen to landscape, the picture turns back by as much:
// it fills the landscape screen the right way up, and the marker is followed on it again.
TEST_F(PhoneEndToEndTest, TurningTheScreenTurnsTheCameraPictureBackAndTheMarkerIsFollowedOnIt) {
    constexpr long kTurn = 150, kFrames = 230;
    AppRunOptions options;
    options.server = server_->baseUrl();
    options.camera = "synthetic:marker=" + server_->Marker("demo-model").string() +
                     ",size=960x480,seed=9,script=A:0-400:still";
    options.cameraRotation = "90";
    options.dataDir = work_ / "app-data";
    options.frames = kFrames;
    options.size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    options.displayScale = std::to_string(kDensity);
    options.timeout = std::chrono::seconds(600);
    options.inputScript = "5 tap 360 720\n" + std::to_string(kTurn) + " resize 1440 720\n";
    const AppRun run = RunApp(options, work_.path());
    ASSERT_EQ(run.exitCode, 0) << run.LogText() << run.stderrText;
    EXPECT_EQ(run.Errors(), 0u) << run.LogText();
    EXPECT_TRUE(run.Contains("Camera: synthetic sequence 960x480, 400 frames, turned 90 degrees")) << run.LogText();
    const auto found = run.FrameOf("++++++++++++++++++++ OnFound");
    ASSERT_TRUE(found) << "the marker was not found on the turned picture:\n" << run.LogText();
    ASSERT_LT(*found, kTurn) << run.LogText();

    const auto turned = run.Find("Camera: the screen is LandscapeLeft, the picture turned 0 degrees");
    ASSERT_TRUE(turned) << run.LogText();
    const long turnFrame = run.log[*turned].frame;
    EXPECT_GE(turnFrame, kTurn);
    EXPECT_LE(turnFrame, kTurn + 2);
    // Followed on the landscape picture: found again after a loss at the turn, or never lost.
    const auto lost = run.Find("++++++++++++++++++++ OnLost", *turned);
    if (lost) {
        const auto again = run.Find("++++++++++++++++++++ OnFound", *lost);
        ASSERT_TRUE(again) << "the marker was not followed on the landscape picture:\n" << run.LogText();
        EXPECT_LT(run.log[*again].frame, kFrames - 20) << run.LogText();
        EXPECT_FALSE(run.Find("++++++++++++++++++++ OnLost", *again)) << run.LogText();
    }
}

// Share of the screen below the corner panel where `frame` differs from `other` (a colour under each point).
template <class Other>
double DifferingShare(const ar::Image& frame, Other&& other) {
    int differing = 0, points = 0;
    for (int y = 360; y < frame.height - 8; y += 8) {
        for (int x = 8; x < frame.width - 8; x += 8) {
            ++points;
            differing += ColourDistance(MeanColour(frame, {x, y}, 1), other(glm::vec2(x, y))) > 40;
        }
    }
    return points == 0 ? 0.0 : static_cast<double>(differing) / points;
}

// The indicator is a thin ring: of circles about `centre` of the indicator's size, the largest share of
// points where two frames differ.
double RingChange(const ar::Image& before, const ar::Image& after, glm::vec2 centre) {
    double best = 0.0;
    for (int radius = 20; radius <= 60; radius += 2) {
        int changed = 0;
        constexpr int kPoints = 72;
        for (int step = 0; step < kPoints; ++step) {
            const float angle = glm::radians(360.0f * static_cast<float>(step) / kPoints);
            const glm::vec2 p = centre + static_cast<float>(radius) * glm::vec2(std::cos(angle), std::sin(angle));
            changed += ColourDistance(MeanColour(before, p, 0), MeanColour(after, p, 0)) > 60;
        }
        best = std::max(best, static_cast<double>(changed) / kPoints);
    }
    return best;
}

// The lowest row down column `x` where `frame` shows something drawn over the camera picture (eight rows in
// a row differ from it), or -1.
int LowestDrawnRow(const ar::Image& frame, const SyntheticShot& shot, int x) {
    int run = 0;
    for (int y = frame.height - 2; y > frame.height / 4; --y) {
        const glm::vec2 p(x, y);
        run = ColourDistance(MeanColour(frame, p, 0), shot.BackgroundAt(p, 0)) > 40 ? run + 1 : 0;
        if (run == 8) return y + 7;
    }
    return -1;
}

// The branded scenario under fingers only, drags and pinches each in a run of their own beside a run with
// neither, frame for frame: drags turn it, pinches enlarge it, and a tap on the bare picture (in the run
// with neither) shows the focus indicator there. Gestures repeat until their limits (a turn of 50 degrees, a scale of 1.5), so
// the outcome does not hang on the frame in which the scenario became interactive.
TEST_F(PhoneEndToEndTest, FingersTurnAndEnlargeTheScenarioAndATapFocuses) {
    constexpr long kFrames = 300, kTap = 280, kLast = kFrames - 2;
    // Below the level table, on the bare picture (a tap on the scenario is no focus tap), and away from the
    // columns the table's edge is measured in.
    const glm::vec2 tapPoint(360, 1300), elsewhere(150, 1300);
    const std::string camera = "synthetic:marker=" + server_->Marker("demo-special-1").string() +
                               ",size=480x960,seed=9,script=A:0-400:still";
    std::string drags, pinches;
    for (long f = 60; f <= 240; f += 30) {
        drags += std::to_string(f) + " drag 160 1150 560 1150 10\n";
        pinches += std::to_string(f) + " pinch 360 1250 80 280 10\n";  // below the first-launch panel
    }
    const std::string tap = std::to_string(kTap) + " tap " + std::to_string(static_cast<int>(tapPoint.x)) + " " +
                            std::to_string(static_cast<int>(tapPoint.y)) + "\n";
    struct Variant {
        const char* name;
        std::string gestures;
        std::vector<long> frames;
    };
    const Variant variants[] = {
        {"plain", tap, {kTap - 2, kTap + 1, kTap + 2, kTap + 4, kLast}},
        {"dragged", drags, {kLast}},
        {"pinched", pinches, {kLast}}};
    std::map<std::string, std::map<long, ar::Image>> seen;
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        AppRunOptions options;
        options.server = server_->baseUrl();
        options.camera = camera;
        options.dataDir = work_ / (std::string("app-data-") + v.name);
        options.frames = kFrames;
        options.record = true;
        options.size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
        options.displayScale = std::to_string(kDensity);
        options.timeout = std::chrono::seconds(600);
        options.inputScript = "5 tap 360 720\n" + v.gestures;  // the first-launch panel closes
        const AppRun run = RunApp(options, work_.path());
        ASSERT_EQ(run.exitCode, 0) << run.LogText() << run.stderrText;
        EXPECT_EQ(run.Errors(), 0u) << run.LogText();
        const auto selected = run.FrameOf("Selected scenario ");
        ASSERT_TRUE(selected) << run.LogText();
        ASSERT_LT(*selected, 200) << "the scenario came too late for the last gestures:\n" << run.LogText();
        std::vector<long> indices;
        for (long f : v.frames) indices.push_back(f - 1);
        std::string error;
        auto decoded = DecodeFrames(run.video, indices, work_.path(), &error);
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_EQ(decoded.size(), v.frames.size());
        for (auto& [index, image] : decoded) {
            frames_[static_cast<long>(&v - variants) * 1000 + index + 1] = image;
            seen[v.name][index + 1] = std::move(image);
        }
    }
    const auto shots = ShootSynthetic(camera, {0}, kWidth, kHeight);
    ASSERT_TRUE(shots.count(0));
    const SyntheticShot& shot = shots.at(0);
    const auto onPicture = [&shot](glm::vec2 p) { return shot.BackgroundAt(p, 1); };
    const ar::Image& plain = seen["plain"].at(kLast);
    const ar::Image& dragged = seen["dragged"].at(kLast);
    const ar::Image& pinched = seen["pinched"].at(kLast);
    const double plainCover = DifferingShare(plain, onPicture);
    const double pinchedCover = DifferingShare(pinched, onPicture);
    ASSERT_GT(plainCover, 0.1) << "no scenario on the screen";
    // Turned: the table's front edge, level across the screen at the start, runs down to one side.
    const int plainSlant = LowestDrawnRow(plain, shot, 100) - LowestDrawnRow(plain, shot, 620);
    const int draggedSlant = LowestDrawnRow(dragged, shot, 100) - LowestDrawnRow(dragged, shot, 620);
    EXPECT_LT(std::abs(plainSlant), 60) << plainSlant;
    EXPECT_GT(std::abs(draggedSlant), 150) << "the drags did not turn the scenario: " << draggedSlant;
    // Enlarged by 1.5 (here 0.27 of the screen became 0.44; part of it leaves the screen or hides).
    EXPECT_GT(pinchedCover, 1.3 * plainCover) << plainCover << " " << pinchedCover;
    // The tap's indicator rings the tapped point, and nothing changes as much elsewhere.
    // It grows and fades within 0.8 s of the app's own clock, so how much of one circle it covers depends on
    // the moment (0.58 to 1 seen a few frames after the tap, 0 elsewhere); on a slow machine a few frames
    // already span most of its life: the frames just after the tap are looked at too, and the best counts.
    const ar::Image& beforeTap = seen["plain"].at(kTap - 2);
    double atTap = 0.0, atElsewhere = 0.0;
    for (long f : {kTap + 1, kTap + 2, kTap + 4}) {
        atTap = std::max(atTap, RingChange(beforeTap, seen["plain"].at(f), tapPoint));
        atElsewhere = std::max(atElsewhere, RingChange(beforeTap, seen["plain"].at(f), elsewhere));
    }
    EXPECT_GT(atTap, 0.35) << "no focus indicator at the tap";
    EXPECT_LT(atElsewhere, 0.15);
}

}  // namespace
}  // namespace orbisto::e2e

// End to end on a phone's screen: portrait 720x1440 at a display scale of 2, fingers only (no key, no
// click by name), a demo marker before a portrait camera; what the person sees is read from the recorded
// frames.
#include "app/e2e_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orbisto::e2e

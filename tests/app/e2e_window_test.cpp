// End to end in a window: the app on a virtual X display, a camera clip of a demo marker on a photograph, the
// back end frozen, killed and brought back; the state line read from the recorded frames.
#include "app/e2e_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <csignal>
#include <limits>
#include <optional>
#include <thread>

namespace orbisto::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWidth = 960;
constexpr int kHeight = 540;
// Where the state line sits when no marker is in its way: 16 px from the top-left corner, 330 x 38 px.
constexpr int kLineX = 16, kLineY = 16, kLineWidth = 330, kLineHeight = 38;

// The state line's text as drawn: bright ink on the line's dark box.
struct LineInk {
    int inked = 0;
    int left = -1, right = -1, top = -1, bottom = -1;
    int runs = 0;            // groups of inked columns (glyphs, or a few touching ones)
    std::vector<bool> mask;  // kLineWidth x kLineHeight, row after row
    int width() const { return left < 0 ? 0 : right - left + 1; }
    int height() const { return top < 0 ? 0 : bottom - top + 1; }
    std::string Describe() const {
        return std::to_string(inked) + " px of ink in " + std::to_string(width()) + "x" + std::to_string(height()) +
               ", " + std::to_string(runs) + " runs";
    }
};

LineInk ReadLine(const ar::Image& frame) {
    LineInk ink;
    ink.mask.assign(static_cast<std::size_t>(kLineWidth * kLineHeight), false);
    bool inRun = false;
    for (int dx = 0; dx < kLineWidth; ++dx) {
        bool column = false;
        for (int dy = 0; dy < kLineHeight; ++dy) {
            const Rgb c = MeanColour(frame, glm::vec2(kLineX + dx, kLineY + dy), 0);
            if ((c.r * 299 + c.g * 587 + c.b * 114) / 1000 < 150) continue;
            ink.mask[static_cast<std::size_t>(dy * kLineWidth + dx)] = true;
            ++ink.inked;
            column = true;
            ink.top = ink.top < 0 ? dy : std::min(ink.top, dy);
            ink.bottom = std::max(ink.bottom, dy);
        }
        if (column) {
            ink.left = ink.left < 0 ? dx : ink.left;
            ink.right = dx;
            if (!inRun) ++ink.runs;
        }
        inRun = column;
    }
    return ink;
}

int MaskDifference(const LineInk& a, const LineInk& b) {
    int differ = 0;
    for (std::size_t i = 0; i < a.mask.size(); ++i) differ += a.mask[i] != b.mask[i] ? 1 : 0;
    return differ;
}

std::size_t Letters(const std::string& utf8) {
    return static_cast<std::size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

class WindowEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(AppProgram())) << AppProgram();
        std::string error;
        if (!display_.Start(work_.path(), &error)) GTEST_SKIP() << "no virtual display: " << error;
        setenv("DISPLAY", display_.name().c_str(), 1);
        unsetenv("SDL_VIDEODRIVER");
        const ProgramResult photos = RunProgram(
            {"bash", (fs::path(ORBISTO_SOURCE_DIR) / "scripts" / "fetch-photos.sh").string()}, work_.path(), 300s);
        photos_ = photos.out.substr(0, photos.out.find('\n'));
        if (photos.exitCode != 0 || !fs::exists(fs::path(photos_) / "Wood.jpg"))
            GTEST_SKIP() << "no photographs: " << photos.err;
    }
    void TearDown() override {
        unsetenv("DISPLAY");
        if (!HasFailure()) return;
        KeepFailureArtifacts(work_.path(), checked_);
    }

    AppRunOptions WindowRun(long frames) const {
        AppRunOptions options;
        options.window = true;
        options.size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
        options.dataDir = work_ / "app-data";
        options.frames = frames;
        options.record = true;
        return options;
    }

    // The recorded frame of scene frame `frame`, kept for the artifacts under `name`.
    ar::Image Frame(const AppRun& run, long frame, const std::string& name) {
        std::string error;
        auto decoded = DecodeFrames(run.video, {frame - 1}, work_.path(), &error);
        EXPECT_TRUE(error.empty()) << error;
        if (!decoded.count(frame - 1)) {
            ADD_FAILURE() << "the recording has no frame for scene frame " << frame;
            return {};
        }
        checked_[name] = decoded.at(frame - 1);
        return decoded.at(frame - 1);
    }

    // A frame a little after the state line changed to `state` (at most `latest`), while it still shows it:
    // the first time from log line `from` on that it stayed for 3 frames or more (a slow machine flickers
    // between searching and recognising while answers take their time). Checks the text is there and legible
    // for its length, and returns its ink.
    LineInk CheckShown(const AppRun& run, const std::string& state, const std::string& text, std::size_t from = 0,
                       long latest = std::numeric_limits<long>::max()) {
        std::optional<std::size_t> at = run.Find("State: " + state + " «" + text + "»", from);
        long shown = 0, until = 0, longest = 0;
        for (; at; at = run.Find("State: " + state + " «" + text + "»", *at + 1)) {
            shown = run.log[*at].frame;
            const auto next = run.Find("State: ", *at + 1);
            until = next ? run.log[*next].frame : shown + 1000;
            longest = std::max(longest, until - shown);
            if (until - shown >= 3) break;
        }
        if (!at) {
            ADD_FAILURE() << "the state \"" << state << "\" was never shown for 3 frames (at most " << longest
                          << "):\n" << run.LogText();
            return {};
        }
        const ar::Image frame = Frame(run, std::min({shown + 4, until - 1, latest}), state);
        if (frame.Empty()) return {};
        const LineInk ink = ReadLine(frame);
        SCOPED_TRACE(state + ": " + ink.Describe());
        const auto letters = static_cast<int>(Letters(text));
        // The box's own font: 21 px. Each letter a few pixels wide, the line one text line high.
        EXPECT_GE(ink.width(), letters * 6) << "the text is missing or cut";
        EXPECT_LE(ink.width(), letters * 15);
        EXPECT_GE(ink.height(), 11);
        EXPECT_LE(ink.height(), 30);
        EXPECT_GE(ink.runs, letters / 2) << "glyphs, not a bar or a blot";
        EXPECT_LE(ink.inked, ink.width() * ink.height() / 2) << "ink, not a filled box";
        return ink;
    }

    VirtualDisplay display_;
    testing::TempDir work_;
    std::string photos_;
    std::map<std::string, ar::Image> checked_;
};

// Start-up, then searching; the service frozen: recognising; killed: working from the marker pack fetched
// after start-up; back: searching again until the marker shows up and is followed. The first-launch panel goes on a tap on it.
TEST_F(WindowEndToEndTest, StateLineFollowsTheServiceAndThePanelClosesOnATap) {
    testing::TempDir serverRoot;
    DemoServer server(serverRoot.path() / "server");
    std::string error;
    ASSERT_TRUE(server.Prepare(&error)) << error;
    ASSERT_TRUE(server.Serve(0, &error)) << error;
    const int port = server.port();

    // No marker until frame 420, whatever the pace of this machine; then the demo model marker, held still.
    const std::string camera = "synthetic:marker=" + server.Marker("demo-model").string() + ",background=" + photos_ +
                               "/Wood.jpg,size=960x540,seed=4,script=none:0-420/A:420-900:still";
    AppRunOptions options = WindowRun(560);
    options.server = server.baseUrl();
    options.camera = camera;
    options.inputScript = "45 tap 480 270\n";
    options.timeout = 240s;

    enum class Step { Freeze, Kill, Restart, Done } step = Step::Freeze;
    std::chrono::steady_clock::time_point since;
    std::size_t frozenAt = 0;  // log lines when the service was frozen
    const AppRun run = RunAppWatching(options, work_.path(), [&](const std::vector<LogLine>& log) {
        auto said = [&](const std::string& text) {
            return std::any_of(log.begin(), log.end(),
                               [&](const LogLine& l) { return l.text.find(text) != std::string::npos; });
        };
        const auto now = std::chrono::steady_clock::now();
        switch (step) {
            case Step::Freeze:
                // Searching for a second once the marker pack is kept (start-up fetches it; on a busy
                // machine that may take longer than the second), then the service stops answering.
                if (said("Cloud recogniser: started") && said("State: searching") &&
                    said("markers ready for recognition without the server")) {
                    if (since == std::chrono::steady_clock::time_point{}) since = now;
                    if (now - since > 1s) {
                        server.Signal(SIGSTOP);
                        frozenAt = log.size();
                        since = {};
                        step = Step::Kill;
                    }
                }
                break;
            case Step::Kill:
                // Recognising (waiting for the frozen service) for a while, then it is gone for good.
                if (std::any_of(log.begin() + static_cast<std::ptrdiff_t>(std::min(frozenAt, log.size())), log.end(),
                                [](const LogLine& l) { return l.text.find("State: recognising") != std::string::npos; })) {
                    if (since == std::chrono::steady_clock::time_point{}) since = now;
                    if (now - since > 3s) {
                        server.Signal(SIGKILL);
                        server.Stop();
                        step = Step::Restart;
                        since = now;
                    }
                }
                break;
            case Step::Restart:
                if (said("State: offline") && now - since > 2s) {
                    std::string why;
                    EXPECT_TRUE(server.Serve(0, &why, port)) << why;
                    step = Step::Done;
                }
                break;
            case Step::Done:
                break;
        }
    });
    ASSERT_EQ(run.exitCode, 0) << run.LogText() << run.stderrText;
    ASSERT_TRUE(run.Contains("SDL window")) << "the run had no window:\n" << run.LogText();
    ASSERT_EQ(step, Step::Done) << run.LogText();

    // The states in turn, in the log.
    std::size_t at = 0;
    for (const char* state :
         {"State: searching", "State: recognising", "State: offline", "State: searching", "State: hidden"}) {
        const auto found = run.Find(state, at);
        ASSERT_TRUE(found) << state << " is missing after line " << at << ":\n" << run.LogText();
        at = *found + 1;
    }
    EXPECT_EQ(run.Count("State: offline"), 1u) << "it clears once, on the first good answer";

    // And on the screen, each legible and each its own text.
    const LineInk searching = CheckShown(run, "searching", "Поиск картинки...");
    const LineInk recognising = CheckShown(run, "recognising", "Распознавание...", frozenAt);
    const LineInk unreachable = CheckShown(run, "offline", "Работа без сети");
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(MaskDifference(searching, recognising), 150);
    EXPECT_GT(MaskDifference(searching, unreachable), 150);
    EXPECT_GT(MaskDifference(recognising, unreachable), 150);
    // Back to searching after the service came back: the same text as before.
    const auto back = run.Find("State: offline");
    const LineInk again = CheckShown(run, "searching", "Поиск картинки...", *back);
    EXPECT_LT(MaskDifference(searching, again), 60) << "the same text, drawn the same way";

    // The panel: on screen before the tap, gone after it.
    const ar::Image before = Frame(run, 40, "panel_before_tap");
    const ar::Image after = Frame(run, 60, "panel_after_tap");
    ASSERT_FALSE(before.Empty());
    ASSERT_FALSE(after.Empty());
    const Rgb panel{20, 23, 31};  // the panel's colour, nearly opaque over the photograph
    EXPECT_LE(ColourDistance(MeanColour(before, {300, 200}, 2), panel), 25)
        << Describe(MeanColour(before, {300, 200}, 2));
    EXPECT_GT(ColourDistance(MeanColour(after, {300, 200}, 2), panel), 25) << "the panel stayed after a tap on it";
}

// Without --camera and without any camera device, the app says so in the window and keeps running.
TEST_F(WindowEndToEndTest, WithoutACameraTheWindowSaysSo) {
    AppRunOptions options = WindowRun(40);
    options.server = "http://127.0.0.1:9/";  // nothing listens: start-up waits; the camera line speaks anyway
    const AppRun run = RunApp(options, work_.path());
    ASSERT_EQ(run.exitCode, 0) << run.LogText() << run.stderrText;
    if (run.Contains("Camera: using the first camera")) GTEST_SKIP() << "this machine has a camera";
    EXPECT_TRUE(run.Contains("Camera: no camera found")) << run.LogText();
    // Read in frame 2: the connectivity check asks a second after frame 1 and its dialog, which dims the line,
    // comes with the answer in a later frame; on a busy machine frame 5 may already be seconds in.
    CheckShown(run, "no camera", "Камера не найдена", 0, 2);
}

// After the window shrinks to 800x600 the corner controls move with its corner and still take taps where
// they are drawn now: "Сохранить" (the host field's save button) sits at (462, 110) then, on empty camera
// picture before.
TEST_F(WindowEndToEndTest, CornerControlsTakeTapsWhereTheyAreAfterAResize) {
    AppRunOptions options = WindowRun(40);
    // Headless: a window's own size events (its first configure arrives whenever the display server gets
    // to it) would undo the scripted resize at a moment no script can know.
    options.window = false;
    options.record = false;
    options.camera = "synthetic:size=640x480,script=none:0-100";
    options.inputScript = "3 key escape\n8 tap 462 110\n15 resize 800 600\n25 tap 462 110\n";
    const AppRun run = RunApp(options, work_.path());
    ASSERT_EQ(run.exitCode, 0) << run.LogText() << run.stderrText;
    const auto saved = run.FrameOf("Новый хост: ");
    ASSERT_TRUE(saved) << "the tap after the resize missed the button:\n" << run.LogText();
    EXPECT_GE(*saved, 25) << "a tap on empty picture before the resize saved the host";
    EXPECT_EQ(run.Count("Новый хост: "), 1u);
}

// A camera named on the command line that cannot be opened ends the run with status 2 before any window opens.
TEST_F(WindowEndToEndTest, ABadCameraEndsTheRunBeforeTheWindowOpens) {
    for (const std::string& camera :
         std::vector<std::string>{"/dev/video93", (work_ / "missing.mp4").string(), "synthetic:speed=-4"}) {
        SCOPED_TRACE(camera);
        AppRunOptions options = WindowRun(30);
        options.record = false;
        options.camera = camera;
        const AppRun run = RunApp(options, work_.path());
        EXPECT_EQ(run.exitCode, 2) << run.LogText();
        EXPECT_NE(run.stderrText.find("--camera"), std::string::npos) << run.stderrText;
        EXPECT_FALSE(run.Contains("Renderer:")) << "a window opened first:\n" << run.LogText();
    }
}

}  // namespace
}  // namespace orbisto::e2e

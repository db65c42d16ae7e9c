// End to end as a Wayland client: the app in a window of a real compositor with a seat (weston's X11
// back end on a virtual X display), its output scaled by 2 as a phone's shell sets it. The UI must follow
// the compositor's scale: the recorded frames have twice the window's size and touch-sized buttons.
#include "app/e2e_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <thread>

namespace orbisto::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// weston on its own Xvfb, serving `socket` in `runtimeDir` until destroyed.
class Compositor {
public:
    bool Start(const fs::path& workDir, std::string* error) {
        if (!display_.Start(workDir, error, "1600x1600x24")) return false;
        runtimeDir_ = workDir / "xdg-runtime";
        fs::create_directories(runtimeDir_);
        ::chmod(runtimeDir_.c_str(), 0700);
        setenv("DISPLAY", display_.name().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtimeDir_.c_str(), 1);
        weston_ = ChildProcess::Start({"weston", "--backend=x11-backend.so", "--socket=orbisto-test", "--width=720",
                                       "--height=1440", "--scale=2", "--idle-time=0", "--no-config"},
                                      workDir / "weston.out", workDir / "weston.err", error);
        unsetenv("DISPLAY");
        if (!weston_) return false;
        for (int i = 0; i < 1000 && !fs::exists(runtimeDir_ / "orbisto-test"); ++i) {
            if (weston_->Wait(20ms)) {
                if (error != nullptr) *error = "weston ended at start; see weston.err";
                return false;
            }
        }
        if (!fs::exists(runtimeDir_ / "orbisto-test")) {
            if (error != nullptr) *error = "weston made no socket";
            return false;
        }
        return true;
    }

private:
    VirtualDisplay display_;
    fs::path runtimeDir_;
    std::optional<ChildProcess> weston_;
};


TEST(WaylandEndToEndTest, RunsAsAClientOfAScalingCompositorWithTouchSizedControls) {
    if (std::system("command -v weston > /dev/null 2>&1") != 0) GTEST_SKIP() << "weston is not installed";
    ASSERT_TRUE(fs::exists(AppProgram())) << AppProgram();
    testing::TempDir work;
    DemoServer server(work.path() / "server");
    std::string error;
    ASSERT_TRUE(server.Prepare(&error)) << error;
    ASSERT_TRUE(server.Serve(0, &error)) << error;
    Compositor compositor;
    ASSERT_TRUE(compositor.Start(work.path(), &error)) << error;
    setenv("WAYLAND_DISPLAY", "orbisto-test", 1);
    setenv("SDL_VIDEODRIVER", "wayland", 1);
    unsetenv("DISPLAY");

    AppRunOptions options;
    options.window = true;
    options.server = server.baseUrl();
    options.size = "360x720";  // in the compositor's coordinates: 720x1440 pixels at its scale
    options.dataDir = work / "app-data";
    options.camera = "synthetic:size=480x960,script=none:0-100";
    options.frames = 40;
    options.record = true;
    options.timeout = 300s;
    const AppRun run = RunApp(options, work.path());
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
    ASSERT_EQ(run.exitCode, 0) << run.LogText() << run.stderrText;
    EXPECT_TRUE(run.Contains("Renderer: SDL window (wayland)")) << run.LogText();

    auto frames = DecodeFrames(run.video, {30}, work.path(), &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(frames.count(30), 1u);
    const ar::Image& frame = frames.at(30);
    const fs::path keep = fs::path(ORBISTO_BINARY_DIR) / "e2e-artifacts" / "wayland-frame-30.png";
    std::error_code ec;
    fs::create_directories(keep.parent_path(), ec);
    ar::SaveImage(frame, keep);  // for a look when a check below fails
    EXPECT_EQ(frame.width, 720) << "the window's buffer follows the compositor's scale";
    EXPECT_EQ(frame.height, 1440);
    // The corner panel's two rows of buttons at 48 dp = 96 px each, as on a phone.
    for (int x : {48, 672}) {
        SCOPED_TRACE("column " + std::to_string(x));
        const std::vector<int> runs = ColourRuns(frame, x, frame.height / 3, kButtonColour);
        ASSERT_EQ(runs.size(), 2u);
        for (int r : runs) EXPECT_GE(r, 92);
    }
}

}  // namespace
}  // namespace orbisto::e2e

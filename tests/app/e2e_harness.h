// End-to-end harness: the demo back end as a child process, headless app runs with a log of frame-numbered
// lines, frames of the recorded view, and where a synthetic camera's marker lies on the screen.
#pragma once

#include "app/e2e_process.h"
#include "platform/ar/geometry.h"
#include "platform/ar/image.h"

#include <glm/glm.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto::e2e {

// The programs of the build these tests belong to.
std::filesystem::path AppProgram();
std::filesystem::path ServerProgram();

// orbisto-server in a folder of its own: initialised and seeded with the demo content, serving on a free
// loopback port until Stop() or destruction (SIGTERM). Threads: one thread.
class DemoServer {
public:
    explicit DemoServer(std::filesystem::path dataDir) : dataDir_(std::move(dataDir)) {}
    ~DemoServer() { Stop(); }
    DemoServer(const DemoServer&) = delete;
    DemoServer& operator=(const DemoServer&) = delete;

    // init and seed-demo; false with the programs' output in `error`.
    bool Prepare(std::string* error);
    // Starts serving (media bodies limited to `throttleKbps` kilobits per second, 0: unlimited) and waits until
    // the server says it serves; on `port`, or on a free one when it is 0.
    bool Serve(int throttleKbps, std::string* error, int port = 0);
    void Stop();
    // Sends a signal to the serving process (SIGSTOP freezes it, SIGCONT thaws it); false when none serves.
    bool Signal(int signal) { return serve_ && serve_->Signal(signal); }
    int port() const { return port_; }

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::filesystem::path Marker(const std::string& stem) const;  // demo-assets/markers/<stem>.png
    std::filesystem::path MediaDir() const { return dataDir_ / "media"; }
    // The uid of the registered marker of that name ("Demo video landscape"), empty when none.
    std::string UidOf(const std::string& name) const;

private:
    std::filesystem::path dataDir_;
    std::optional<ChildProcess> serve_;
    int port_ = 0;
    std::map<std::string, std::string> uids_;
};

// Xvfb on a display number of its own (":70" and up), for the life of the object.
class VirtualDisplay {
public:
    bool Start(const std::filesystem::path& workDir, std::string* error, const std::string& screen = "1280x800x24");
    const std::string& name() const { return name_; }

private:
    std::optional<ChildProcess> server_;
    std::string name_;
};

struct LogLine {
    long frame = 0;  // the scene frame it was written in (0: before the first)
    std::string text;
};

struct AppRunOptions {
    std::string server;                 // --server; empty: not given
    std::string camera;                 // --camera
    std::filesystem::path dataDir;      // --data-dir
    std::string inputScript;            // script text; empty: none
    long frames = 150;                  // --frames
    bool record = false;                // --record <workDir>/view.mp4
    bool window = false;                // a window on $DISPLAY instead of --headless
    std::string size;                   // --size WxH; empty: the default
    std::string displayScale;           // --display-scale; empty: not given
    std::string cameraRotation;         // --camera-rotation; empty: not given
    std::chrono::seconds timeout{300};  // the run is killed after this (a busy machine runs a few frames a second)
};

struct AppRun {
    int exitCode = -1;
    bool timedOut = false;
    std::string stderrText;
    std::vector<LogLine> log;
    std::filesystem::path video;  // the recording, when asked for
    double wallSeconds = 0;

    // Index of the first line at or after `from` containing `part`.
    std::optional<std::size_t> Find(std::string_view part, std::size_t from = 0) const;
    // Frame of the first line containing `part`.
    std::optional<long> FrameOf(std::string_view part) const;
    bool Contains(std::string_view part) const { return Find(part).has_value(); }
    std::size_t Count(std::string_view part) const;
    // Lines logged as errors.
    std::size_t Errors() const;
    // Mean frames per second of the app's frame loop, as its closing line says (the whole run's wall time
    // when it has none).
    double fps() const;
    // The whole log, for failure messages.
    std::string LogText() const;
};

// Runs the app headless at 1280x720 with --log-file (and --record), files in `workDir`.
AppRun RunApp(const AppRunOptions& options, const std::filesystem::path& workDir);
// The same, calling `watch` with the log so far about every 50 ms while the app runs (to act on what it says).
AppRun RunAppWatching(const AppRunOptions& options, const std::filesystem::path& workDir,
                      const std::function<void(const std::vector<LogLine>&)>& watch);

// Recorded frames by index (0-based; scene frame f is index f - 1), decoded by the ffmpeg program to RGB.
// Indices past the end are missing from the result.
std::map<long, ar::Image> DecodeFrames(const std::filesystem::path& video, std::vector<long> indices,
                                       const std::filesystem::path& workDir, std::string* error);

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// What a synthetic camera shows in one frame, as the renderer lays it on a screen (the picture aspect-filled).
struct SyntheticShot {
    ar::Image picture;                // the camera frame
    std::optional<ar::Corners> quad;  // the marker's corners on the screen; empty when no marker is in view
    float windowX = 0, windowY = 0;   // the visible part of the picture, in picture pixels
    float pixelsPerScreenPixel = 1;
    // The camera picture's colour under a screen point.
    Rgb BackgroundAt(glm::vec2 screenPoint, int radius = 1) const;
};
// Frames `indices` of the synthetic camera `cameraSpec` on a screen of screenWidth x screenHeight, in one pass over
// the clip; frames past its end are missing, and all are when the camera text names no synthetic source that opens.
std::map<std::int64_t, SyntheticShot> ShootSynthetic(const std::string& cameraSpec,
                                                     const std::vector<std::int64_t>& indices, int screenWidth,
                                                     int screenHeight);
// A point of the marker picture (u across, v down, both 0..1) on the screen.
glm::vec2 QuadPoint(const ar::Corners& quad, float u, float v);

// Mean colour of the (2 * radius + 1)^2 pixels around `p` (clamped to the picture).
Rgb MeanColour(const ar::Image& frame, glm::vec2 p, int radius = 1);
// Largest channel difference.
int ColourDistance(Rgb a, Rgb b);
// The lengths of the vertical runs of `colour` (within 40) down column `x` of the top `rows` rows, top to
// bottom; gaps of up to 3 px (a caption's antialiased edge) are bridged and runs under 8 px dropped.
std::vector<int> ColourRuns(const ar::Image& frame, int x, int rows, Rgb colour);
// The buttons' colour.
constexpr Rgb kButtonColour{41, 140, 242};
std::string Describe(Rgb c);

// Keeps what a failed run left for a look, in <build>/e2e-artifacts/<suite>.<test> (emptied first): the
// regular files of `work` (logs, recordings) and `frames`, the pictures the checks read, as <name>.png.
void KeepFailureArtifacts(const std::filesystem::path& work, const std::map<std::string, ar::Image>& frames);

}  // namespace orbisto::e2e

// Command-line options of the orbisto program.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orbisto::app {

struct AppOptions {
    std::string server;       // content server base address; empty: the built-in default
    std::string camera;       // camera source string; empty: the first camera device that delivers frames
    std::string dataDir;      // persistent data directory; empty: the XDG data directory
    std::string record;       // FILE.mp4 or DIR/ (PNG frames); empty: no recording
    std::string inputScript;  // headless input script
    std::string logFile;      // a copy of the log with each line's frame number; empty: none
    std::string timings;      // per-stage frame time summary written at exit (.csv or JSON); empty: none
    bool headless = false;
    bool verbose = false;            // the information log on a terminal too
    bool audio = false;              // sound in a headless run too (a window always tries to play it)
    bool steadyRecognition = false;  // query at the normal rate even while a marker is followed (comparisons)
    std::optional<double> seconds;
    std::optional<long> frames;
    int width = 1280;
    int height = 720;
    // Pixels per dp; empty: what the window system reports (1 without a window).
    std::optional<float> displayScale;
    // Clockwise quarter turn that makes the camera's picture upright (a phone's sensor: 90 or 270);
    // empty: what the camera reports of its sensor's mounting (libcamera does), else none.
    std::optional<int> cameraRotation;
    bool help = false;
    bool version = false;
};

struct ParseResult {
    std::optional<AppOptions> options;  // empty on error
    std::string error;                  // a sentence naming the bad option
};

ParseResult ParseAppOptions(const std::vector<std::string>& args);
std::string AppUsage();

}  // namespace orbisto::app

// End-to-end harness: back end, app runs, recorded frames and ground truth.
#include "app/e2e_harness.h"

#include <gtest/gtest.h>

#include "platform/ar/camera_source_factory.h"
#include "platform/render/background_layout.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace orbisto::e2e {
namespace {

namespace fs = std::filesystem;

// Keeps the end of a long text, where a failing program's last words are. The cut counts bytes,
// not characters.
std::string Tail(const std::string& text, std::size_t n = 4000) {
    return text.size() <= n ? text : text.substr(text.size() - n);
}

// Turns "12 first\nsecond" into one entry of frame 12 with the text "first\nsecond". Lines before
// the first numbered one are dropped, as there is no entry to attach them to.
std::vector<LogLine> ParseFrameLog(const std::string& text) {
    std::vector<LogLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        // The `space > 0` test matters: for a line that starts with a space the digit range is
        // empty, and `all_of` over an empty range is true, so an indented continuation would pass
        // as numbered.
        const bool numbered = space != std::string::npos && space > 0 &&
                              std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(space),
                                          [](char c) { return c >= '0' && c <= '9'; });
        if (numbered) {
            lines.push_back({std::strtol(line.c_str(), nullptr, 10), line.substr(space + 1)});
        } else if (!lines.empty()) {
            lines.back().text += "\n" + line;  // a text of several lines
        }
    }
    return lines;
}

}  // namespace

fs::path AppProgram() {
    return fs::path(ORBISTO_BINARY_DIR) / "src" / "orbisto";
}
fs::path ServerProgram() {
    return fs::path(ORBISTO_BINARY_DIR) / "server" / "orbisto-server";
}

// Runs the steps in order and stops at the first that fails, since seeding needs an initialised
// folder. The listing afterwards fills `uids_`, which UidOf() reads; without Prepare() that lookup
// finds nothing.
bool DemoServer::Prepare(std::string* error) {
    const std::string dir = dataDir_.string();
    const fs::path work = dataDir_.parent_path();
    for (const char* command : {"init", "seed-demo"}) {
        const ProgramResult r =
            RunProgram({ServerProgram().string(), command, "--data-dir", dir}, work, std::chrono::seconds(120));
        if (r.exitCode != 0) {
            if (error != nullptr) *error = std::string("orbisto-server ") + command + " failed:\n" + r.out + r.err;
            return false;
        }
    }
    const ProgramResult list =
        RunProgram({ServerProgram().string(), "list", "--data-dir", dir}, work, std::chrono::seconds(30));
    std::istringstream in(list.out);
    std::string line;
    // A row is the uid, a tab, the name, a tab and the rest: "u1\tDemo video landscape\t..."
    // stores "u1" under "Demo video landscape". Rows with fewer than two tabs are skipped, and of
    // two rows with one name the later wins.
    while (std::getline(in, line)) {
        const auto a = line.find('\t');
        const auto b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b != std::string::npos) uids_[line.substr(a + 1, b - a - 1)] = line.substr(0, a);
    }
    // The exit code of `list` is not consulted; an empty map is what counts as failure, and the
    // message carries both output streams.
    if (uids_.empty()) {
        if (error != nullptr) *error = "orbisto-server list named no markers:\n" + list.out + list.err;
        return false;
    }
    return true;
}

// May be called again on the same data, for instance with another throttle: the earlier process is
// stopped first. With port 0 the address can change each time, so read baseUrl() again afterwards.
// On failure `port_` keeps its former value.
bool DemoServer::Serve(int throttleKbps, std::string* error, int port) {
    Stop();
    // Shared by all servers in the process, so restarts, and servers whose data folders have the
    // same parent, write to separate output files.
    static std::atomic<int> runs{0};
    const std::string stem = "serve-" + std::to_string(runs++);
    const fs::path out = dataDir_.parent_path() / (stem + ".out");
    const fs::path err = dataDir_.parent_path() / (stem + ".err");
    // Port 0: the server takes a free one and names it, so two test runs on one machine never collide.
    std::vector<std::string> argv = {ServerProgram().string(), "serve",     "--data-dir",         dataDir_.string(),
                                     "--bind",                 "127.0.0.1", "--port",             std::to_string(port),
                                     "--threads",              "4",         "--quiet"};
    if (throttleKbps > 0) {
        argv.push_back("--throttle-kbps");
        argv.push_back(std::to_string(throttleKbps));
    }
    std::string why;
    serve_ = ChildProcess::Start(argv, out, err, &why);
    if (serve_) {
        // A sanitizer build on a busy machine may take many seconds to load its index.
        if (const auto bound = WaitForServerPort(*serve_, out, err, std::chrono::seconds(120), &why)) {
            port_ = *bound;
            return true;
        }
        // Drops the process that never reported a port, so Signal() returns false and a later
        // Serve() starts afresh.
        serve_.reset();
    }
    if (error != nullptr) *error = "orbisto-server serve did not start: " + why;
    return false;
}

// Harmless when nothing serves, which lets both Serve() and the destructor call it. `port_` is
// left as it was, so a caller can pass port() to Serve() to come back on the same address.
void DemoServer::Stop() {
    if (serve_) {
        serve_->Stop(SIGTERM, std::chrono::seconds(10));
        serve_.reset();
    }
}

fs::path DemoServer::Marker(const std::string& stem) const {
    return dataDir_ / "demo-assets" / "markers" / (stem + ".png");
}

std::string DemoServer::UidOf(const std::string& name) const {
    const auto it = uids_.find(name);
    return it == uids_.end() ? std::string() : it->second;
}

// To look for a later event, pass the index of the earlier one plus 1. A `from` beyond the end
// gives no result.
std::optional<std::size_t> AppRun::Find(std::string_view part, std::size_t from) const {
    for (std::size_t i = from; i < log.size(); ++i) {
        if (log[i].text.find(part) != std::string::npos) return i;
    }
    return std::nullopt;
}

std::optional<long> AppRun::FrameOf(std::string_view part) const {
    const auto i = Find(part);
    return i ? std::optional<long>(log[*i].frame) : std::nullopt;
}

// Counts entries, not occurrences: a text of several lines that holds `part` twice adds one.
std::size_t AppRun::Count(std::string_view part) const {
    return static_cast<std::size_t>(std::count_if(
        log.begin(), log.end(), [&](const LogLine& l) { return l.text.find(part) != std::string::npos; }));
}

// `rfind` with position 0 matches at the very start, so a message that mentions "ERROR " further
// on is not counted.
std::size_t AppRun::Errors() const {
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [](const LogLine& l) { return l.text.rfind("ERROR ", 0) == 0; }));
}

double AppRun::fps() const {
    // The app's own account of its frame loop: start-up (the renderer, the camera, the first request)
    // takes seconds of wall time on a busy machine and is no part of the frame pace.
    if (const auto i = Find("Orbisto stopped after ")) {
        long frames = 0;
        double seconds = 0;
        // Both numbers must be read and be positive before dividing: 300 frames in 10 s give 30.
        // Otherwise the estimate below is used.
        if (std::sscanf(log[*i].text.c_str(), "Orbisto stopped after %ld frames (%lf s of frame loop)", &frames,
                        &seconds) == 2 &&
            frames > 0 && seconds > 0) {
            return static_cast<double>(frames) / seconds;
        }
    }
    // The highest frame number in the log stands in for the frame count. Start-up is part of this
    // wall time, so the result comes out lower than the loop's own pace.
    long frames = 0;
    for (const LogLine& l : log) frames = std::max(frames, l.frame);
    return wallSeconds > 0 ? static_cast<double>(frames) / wallSeconds : 0.0;
}

// Cuts each entry to 300 bytes to keep failure messages readable. An app that ended before logging
// leaves its standard error as the remaining clue.
std::string AppRun::LogText() const {
    std::string text;
    for (const LogLine& l : log) text += std::to_string(l.frame) + " " + l.text.substr(0, 300) + "\n";
    if (log.empty()) text = "(no log lines) stderr:\n" + Tail(stderrText);
    return text;
}

// Builds the command line, then either blocks until the app ends (no `watch`) or polls it. Both
// ways fill the same AppRun, with the log read once more at the end. Options left empty are not
// passed, so the app's own defaults apply.
AppRun RunAppWatching(const AppRunOptions& options, const fs::path& workDir,
                      const std::function<void(const std::vector<LogLine>&)>& watch) {
    // Numbers the runs within this process, so several runs in one `workDir` keep separate logs,
    // scripts and recordings.
    static std::atomic<int> counter{0};
    const std::string stem = "app-" + std::to_string(counter++);
    const fs::path logFile = workDir / (stem + ".log");
    std::vector<std::string> argv = {AppProgram().string(), "--frames",   std::to_string(options.frames), "--log-file",
                                     logFile.string(),      "--data-dir", options.dataDir.string()};
    // Inserted behind the program's path, which has to stay the first element.
    if (!options.window) argv.insert(argv.begin() + 1, "--headless");
    if (!options.size.empty()) {
        argv.push_back("--size");
        argv.push_back(options.size);
    }
    if (!options.displayScale.empty()) {
        argv.push_back("--display-scale");
        argv.push_back(options.displayScale);
    }
    if (!options.cameraRotation.empty()) {
        argv.push_back("--camera-rotation");
        argv.push_back(options.cameraRotation);
    }
    if (!options.server.empty()) {
        argv.push_back("--server");
        argv.push_back(options.server);
    }
    if (!options.camera.empty()) {
        argv.push_back("--camera");
        argv.push_back(options.camera);
    }
    if (!options.inputScript.empty()) {
        const fs::path script = workDir / (stem + "-input.txt");
        testing::WriteFile(script, options.inputScript);
        argv.push_back("--input-script");
        argv.push_back(script.string());
    }
    AppRun run;
    if (options.record) {
        run.video = workDir / (stem + ".mp4");
        argv.push_back("--record");
        argv.push_back(run.video.string());
    }
    const auto start = std::chrono::steady_clock::now();
    if (!watch) {
        const ProgramResult r = RunProgram(argv, workDir, options.timeout);
        run.exitCode = r.exitCode;
        run.timedOut = r.timedOut;
        run.stderrText = r.err;
    } else {
        const fs::path out = workDir / (stem + ".out"), err = workDir / (stem + ".err");
        // If the start fails, the loop is skipped, `exitCode` stays -1 and `stderrText` holds the
        // reason.
        std::optional<ChildProcess> child = ChildProcess::Start(argv, out, err, &run.stderrText);
        while (child) {
            // The wait is also the polling interval. Once the app has ended the loop breaks
            // without another call to `watch`, so lines from the last moments may be seen in
            // `run.log` alone.
            if (auto code = child->Wait(std::chrono::milliseconds(50))) {
                run.exitCode = *code;
                break;
            }
            if (std::chrono::steady_clock::now() - start > options.timeout) {
                run.timedOut = true;
                // SIGKILL cannot be caught or ignored, so a hung app ends too. `exitCode` stays -1
                // here, and `timedOut` tells this case from a failed start.
                child->Stop(SIGKILL, std::chrono::seconds(5));
                break;
            }
            // Hands over the whole log each time, not just the new lines, so a `watch` that acts
            // on a line must remember that it did. The file is still being written and its last
            // line may be incomplete.
            watch(ParseFrameLog(testing::ReadFile(logFile)));
        }
        // Skipped when the app did not start, so the reason stored by Start() is not overwritten.
        if (child) run.stderrText = testing::ReadFile(err);
    }
    run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.log = ParseFrameLog(testing::ReadFile(logFile));
    return run;
}

AppRun RunApp(const AppRunOptions& options, const fs::path& workDir) {
    // A null function selects the blocking branch.
    return RunAppWatching(options, workDir, nullptr);
}

std::map<long, ar::Image> DecodeFrames(const fs::path& video, std::vector<long> indices, const fs::path& workDir,
                                       std::string* error) {
    std::map<long, ar::Image> frames;
    // The indices must be ascending and unique, because the output is matched to them by position:
    // {5, 2, 5, -1} becomes {2, 5}. An index of -1 arises from scene frame 0, which has no
    // recorded picture.
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    indices.erase(std::remove_if(indices.begin(), indices.end(), [](long i) { return i < 0; }), indices.end());
    if (indices.empty()) return frames;
    // Each frame on its own: select() keeps the order of the stream, so the n-th output is the n-th index kept.
    std::string select = "select=";
    // For {2, 5} this gives "select=eq(n\,2)+eq(n\,5)", where the sum is non-zero on either frame.
    // The backslash keeps the filter parser from taking the comma as the start of another filter.
    for (std::size_t i = 0; i < indices.size(); ++i)
        select += (i ? "+" : "") + std::string("eq(n\\,") + std::to_string(indices[i]) + ")";
    const fs::path probe = workDir / (video.stem().string() + "-size.txt");
    // The raw output has no header, so the picture size has to be known before the bytes can be
    // split into frames.
    const ProgramResult size = RunProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                           "stream=width,height", "-of", "csv=p=0", video.string()},
                                          workDir, std::chrono::seconds(60));
    int width = 0, height = 0;
    if (size.exitCode != 0 || std::sscanf(size.out.c_str(), "%d,%d", &width, &height) != 2 || width <= 0 ||
        height <= 0) {
        if (error != nullptr) *error = "ffprobe cannot read " + video.string() + ": " + size.err;
        return frames;
    }
    const fs::path raw = workDir / (video.stem().string() + "-frames.rgb");
    // `-vsync 0` passes the selected frames through unchanged. Otherwise ffmpeg could repeat
    // frames to fill the time gaps between them, and positions would no longer match `indices`.
    const ProgramResult r = RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", video.string(), "-vf", select,
                                        "-vsync", "0", "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()},
                                       workDir, std::chrono::seconds(120));
    if (r.exitCode != 0) {
        if (error != nullptr) *error = "ffmpeg cannot decode " + video.string() + ": " + r.err;
        return frames;
    }
    const std::string bytes = testing::ReadFile(raw);
    const std::size_t frameBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    // Takes whole frames only. Indices past the end of the video yield no output, and being the
    // largest they sit at the end of the list, so the pairs before them still match.
    for (std::size_t i = 0; i < indices.size() && (i + 1) * frameBytes <= bytes.size(); ++i) {
        ar::Image image = ar::Image::Make(width, height, ar::PixelFormat::Rgb8);
        std::copy_n(bytes.data() + i * frameBytes, frameBytes, image.pixels.data());
        frames[indices[i]] = std::move(image);
    }
    // The raw file is large (2,764,800 bytes a frame at 1280x720), so it goes at once; a failed
    // removal is ignored.
    std::error_code ec;
    fs::remove(raw, ec);
    return frames;
}

std::map<std::int64_t, SyntheticShot> ShootSynthetic(const std::string& cameraSpec,
                                                     const std::vector<std::int64_t>& indices, int screenWidth,
                                                     int screenHeight) {
    std::map<std::int64_t, SyntheticShot> shots;
    ar::SourceChoice choice = ar::MakeCameraSource(cameraSpec);
    std::string error;
    if (indices.empty() || !choice.source || !choice.source->Open(error)) return shots;
    const ar::FrameSize size = choice.source->Size();
    const render::VisibleWindow window = render::AspectFill(size.width, size.height, screenWidth, screenHeight);
    if (window.width <= 0 || window.height <= 0) return shots;
    const std::int64_t last = *std::max_element(indices.begin(), indices.end());
    // Frames can be had only in sequence, so unwanted ones are fetched and skipped up to the
    // largest index asked for.
    for (std::int64_t i = 0; i <= last; ++i) {
        std::optional<ar::CameraFrame> frame = choice.source->NextFrame();
        if (!frame) break;
        if (std::find(indices.begin(), indices.end(), i) == indices.end()) continue;
        SyntheticShot shot;
        // MeanColour() steps three bytes a pixel, so the picture has to be Rgb8 whatever the
        // source delivers.
        shot.picture = ar::ConvertImage(frame->image, ar::PixelFormat::Rgb8);
        shot.windowX = window.x;
        shot.windowY = window.y;
        // One scale serves both axes because aspect fill does not distort. With a window at (0,
        // 60), 640 wide, on a screen 1280 wide it is 0.5, and the picture corner (320, 240) lands
        // on the screen at (640, 360).
        shot.pixelsPerScreenPixel = window.width / static_cast<float>(screenWidth);
        if (frame->truth && frame->truth->marker >= 0) {
            ar::Corners quad = frame->truth->corners;
            for (glm::vec2& corner : quad) {
                corner = {(corner.x - window.x) / shot.pixelsPerScreenPixel,
                          (corner.y - window.y) / shot.pixelsPerScreenPixel};
            }
            shot.quad = quad;
        }
        shots[i] = std::move(shot);
    }
    return shots;
}

// Goes the opposite way to the corner mapping in ShootSynthetic(). The added 0.5 samples the
// middle of the screen pixel: with the window at (0, 60) and scale 0.5, (640, 360) gives (320.25,
// 240.25), hence picture pixel (320, 240).
Rgb SyntheticShot::BackgroundAt(glm::vec2 screenPoint, int radius) const {
    const glm::vec2 p(windowX + (screenPoint.x + 0.5f) * pixelsPerScreenPixel,
                      windowY + (screenPoint.y + 0.5f) * pixelsPerScreenPixel);
    return MeanColour(picture, p, radius);
}

// Maps the unit square to the quad with its perspective, so (0.5, 0.5) is where the marker's
// centre appears, not in general the mean of the corners. Without a mapping the first corner is
// returned.
glm::vec2 QuadPoint(const ar::Corners& quad, float u, float v) {
    const auto h = ar::RectangleToQuad(1.0, 1.0, quad);
    if (!h) return quad[0];
    return glm::vec2(ar::Apply(*h, glm::dvec2(u, v)));
}

// Expects three bytes a pixel. The square is clipped at the edges and divided by the pixels really
// read: radius 1 at (0, 0) averages four. A square wholly outside gives black.
Rgb MeanColour(const ar::Image& frame, glm::vec2 p, int radius) {
    const int cx = static_cast<int>(p.x), cy = static_cast<int>(p.y);
    long sum[3] = {0, 0, 0};
    long n = 0;
    for (int y = std::max(0, cy - radius); y <= std::min(frame.height - 1, cy + radius); ++y) {
        for (int x = std::max(0, cx - radius); x <= std::min(frame.width - 1, cx + radius); ++x) {
            const std::uint8_t* px = frame.Row(y) + static_cast<std::size_t>(x) * 3;
            for (int c = 0; c < 3; ++c) sum[c] += px[c];
            ++n;
        }
    }
    if (n == 0) return {};
    return {static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n), static_cast<int>(sum[2] / n)};
}

int ColourDistance(Rgb a, Rgb b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

std::string Describe(Rgb c) {
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Walks down the column with two counters: `run`, the length so far, and `gap`, the mismatches
// since the last match. Ten matches, two misses and five matches make one run of 17.
std::vector<int> ColourRuns(const ar::Image& frame, int x, int rows, Rgb colour) {
    std::vector<int> runs;
    int run = 0, gap = 0;
    for (int y = 0; y < rows && y < frame.height; ++y) {
        if (ColourDistance(MeanColour(frame, glm::vec2(x, y), 0), colour) <= 40) {
            // A bridged gap is added only when the colour returns, so mismatches after the end of
            // a run never lengthen it.
            run += gap + 1;
            gap = 0;
        } else if (run > 0 && ++gap > 3) {
            runs.push_back(run);
            run = gap = 0;
        }
    }
    if (run > 0) runs.push_back(run);
    // Filtered last, so short pieces joined across gaps are judged by their combined length.
    std::erase_if(runs, [](int r) { return r < 8; });
    return runs;
}

bool VirtualDisplay::Start(const fs::path& workDir, std::string* error, const std::string& screen) {
    using namespace std::chrono_literals;
    const auto socket = [](int display) { return fs::path("/tmp/.X11-unix/X" + std::to_string(display)); };
    for (int display = 70; display < 100; ++display) {
        // Either trace marks the number as taken; the range tried is 70 to 99.
        if (fs::exists("/tmp/.X" + std::to_string(display) + "-lock") || fs::exists(socket(display))) continue;
        const std::string name = ":" + std::to_string(display);
        server_ = ChildProcess::Start({"Xvfb", name, "-screen", "0", screen, "-nolisten", "tcp"},
                                      workDir / "xvfb.out", workDir / "xvfb.err", error);
        // Gives up at once when the program itself cannot be started, since another number would
        // not help.
        if (!server_) return false;
        // Waits up to about 3 s (300 times 10 ms) for the socket to appear, with the child's
        // Wait() as the pause.
        for (int i = 0; i < 300 && !fs::exists(socket(display)); ++i) {
            if (server_->Wait(10ms)) break;  // it ended: the display was taken after all
        }
        // The socket alone proves nothing: it may belong to another server that took the number
        // first. Our own process must be running as well, else the next number is tried.
        if (server_->running() && fs::exists(socket(display))) {
            name_ = name;
            return true;
        }
        server_.reset();
    }
    if (error != nullptr) *error = "no display number was free for Xvfb";
    return false;
}

void KeepFailureArtifacts(const std::filesystem::path& work, const std::map<std::string, ar::Image>& frames) {
    namespace fs = std::filesystem;
    // Null outside a running test, so call this from a test body or its teardown.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path keep = fs::path(ORBISTO_BINARY_DIR) / "e2e-artifacts" /
                          (std::string(info->test_suite_name()) + "." + info->name());
    // File errors go into `ec` instead of being thrown, so trouble with copying does not mask the
    // test's own failure.
    std::error_code ec;
    fs::remove_all(keep, ec);
    fs::create_directories(keep, ec);
    for (const auto& entry : fs::directory_iterator(work, ec)) {
        if (entry.is_regular_file()) fs::copy_file(entry.path(), keep / entry.path().filename(), ec);
    }
    for (const auto& [name, frame] : frames) ar::SaveImage(frame, keep / (name + ".png"));
    std::printf("end-to-end artifacts kept in %s\n", keep.c_str());
}

}  // namespace orbisto::e2e

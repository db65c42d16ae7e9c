// Test video files made with the ffmpeg program through posix_spawn, cached per build directory.
#include "support/video_fixtures.h"

#include "support/program_launcher.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Produces video files for tests by running ffmpeg, and damaged or fake files by writing bytes
// directly. A request for a clip becomes a cache name built from its parameters; CachedClip()
// returns the file of that name or encodes it first, and the Make functions copy it to the
// caller's path. The colour runs in the encoded picture and the colour predicted for a frame
// follow the same integer rule, so a test can tell from a decoded colour which run it sees.
// Programs are started and awaited in Spawn().
extern char** environ;

namespace orbisto::testing {

namespace {

std::filesystem::path CacheDirectory() {
    // An empty variable counts as unset. The fallback folder carries the user id, so users sharing
    // one temporary directory do not share a cache.
    if (const char* binary = std::getenv("ORBISTO_BINARY_DIR"); binary != nullptr && *binary != '\0') {
        return std::filesystem::path(binary) / "test-fixtures";
    }
    return std::filesystem::temp_directory_path() / ("orbisto-test-fixtures-" + std::to_string(::getuid()));
}

std::string Hex(const Rgb& colour) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X%02X%02X", colour.r, colour.g, colour.b);
    return text;
}

// Builds an ffmpeg filter graph with one solid colour source per run, each trimmed to its number
// of frames, and joins them in order. It needs at least as many frames as there are colours, or a
// run would be empty; TestVideoFrameCount() ensures that.
std::string ColourRunsGraph(int width, int height, int fps, int frameCount) {
    const auto& colours = TestVideoColours();
    const int runs = static_cast<int>(colours.size());
    std::ostringstream graph;
    for (int run = 0; run < runs; ++run) {
        // Frames [first, end) of this run, by the same rule as TestVideoColourOfFrame().
        int first = -1;
        int end = 0;
        for (int frame = 0; frame < frameCount; ++frame) {
            // Integer division spreads the frames: 10 frames over 4 colours give runs of 3, 2, 3
            // and 2 frames.
            if (frame * runs / frameCount == run) {
                first = first < 0 ? frame : first;
                end = frame + 1;
            }
        }
        graph << "color=c=" << Hex(colours[static_cast<size_t>(run)]) << ":s=" << width << "x" << height << ":r=" << fps
              << ",trim=end_frame=" << (end - first) << "[v" << run << "];";
    }
    for (int run = 0; run < runs; ++run) {
        graph << "[v" << run << "]";
    }
    graph << "concat=n=" << runs << ":v=1:a=0";
    return graph.str();
}

// The name is the whole cache key, for example colours-320x240-2000ms-30fps-v1.mp4 without a tone.
// The other encoder settings are not part of it, so after changing those the suffix must change
// too, or clips made earlier are still returned.
std::string CacheName(int width, int height, double seconds, int fps, VideoPattern pattern, const TestTone* tone) {
    std::ostringstream name;
    name << (pattern == VideoPattern::ColourRuns ? "colours" : "moving") << "-" << width << "x" << height << "-"
         << static_cast<long>(std::lround(seconds * 1000.0)) << "ms-" << fps << "fps";
    if (tone != nullptr) {
        name << "-tone" << std::lround(tone->frequency * 10.0) << "-" << tone->sampleRate << "-"
             << std::lround(tone->delaySeconds * 1000.0) << "ms";
    }
    name << "-v1.mp4";
    return name.str();
}

void SetError(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
}

}  // namespace

const std::vector<Rgb>& TestVideoColours() {
    static const std::vector<Rgb> colours = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {220, 220, 220}};
    return colours;
}

Rgb TestVideoColourOfFrame(int index, int frameCount) {
    const auto& colours = TestVideoColours();
    const int runs = static_cast<int>(colours.size());
    // Indexes outside the clip take the nearest frame: of 10 frames, index 12 counts as 9 and gets
    // the last colour. With no frames the index becomes 0 and the divisor 1, which gives the first
    // colour.
    const int clamped = std::clamp(index, 0, std::max(0, frameCount - 1));
    return colours[static_cast<size_t>(std::min(runs - 1, clamped * runs / std::max(1, frameCount)))];
}

int TestVideoFrameCount(double seconds, int fps) {
    // Four frames are the minimum, one for each test colour: 0.05 s at 30 fps rounds to 2 frames
    // and is raised to 4. A very short clip is therefore longer than asked for.
    return std::max(4, static_cast<int>(std::lround(seconds * fps)));
}

namespace {

// Runs argv with stdout and stderr sent to `outputPath` (or /dev/null when empty, or inherited when null).
int Spawn(const std::vector<std::string>& argv, const char* outputPath) {
    if (argv.empty()) {
        return -1;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        // The pointers borrow the strings in argv, which outlive the call. The const_cast only
        // meets the signature of posix_spawnp, which does not change the arguments.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputPath != nullptr) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The actions run in the order they were added, so stdout is already the file when stderr
        // is made a duplicate of it. Both then share one file position and do not overwrite each
        // other.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // The p variant searches PATH, so callers can pass a bare name such as "ffmpeg".
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal can interrupt the wait while the child still runs, so only other errors give
        // up.
        if (errno != EINTR) {
            return -1;
        }
    }
    // A child ended by a signal gives -1, the same as one that never started; 0 to 255 is a real
    // exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, bool quiet) {
    return Spawn(argv, quiet ? "/dev/null" : nullptr);
}

int RunProgramCapturingOutput(const std::vector<std::string>& argv, std::string& output) {
    static std::atomic<int> counter{0};
    // The process id separates test processes and the counter separates calls within one, so
    // captures running at the same time use different files.
    const auto path = std::filesystem::temp_directory_path() /
                      ("orbisto-output-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".txt");
    // Spawn returns after the started process has ended, so the file can be read at once.
    // LaunchCommand() leaves programs outside the build folder as they are.
    const int status = Spawn(LaunchCommand(argv), path.c_str());
    std::ifstream in(path, std::ios::binary);
    output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return status;
}

namespace {

// Returns the path of the cached clip, encoding it on the first request, or an empty path with the
// reason in `error`. The path belongs to the shared cache, so callers must not change the file.
std::filesystem::path CachedClip(int width, int height, double seconds, int fps, VideoPattern pattern,
                                 const TestTone* tone, std::string* error) {
    const auto directory = CacheDirectory();
    const auto cached = directory / CacheName(width, height, seconds, fps, pattern, tone);
    std::error_code ec;
    if (std::filesystem::is_regular_file(cached, ec)) {
        return cached;
    }
    std::filesystem::create_directories(directory, ec);
    // A unique name first and an atomic rename after, so that test processes running at once never
    // see a half-written file.
    static std::atomic<int> counter{0};
    const auto partial = directory / (cached.stem().string() + ".partial-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(counter++) + ".mp4");
    const int frames = TestVideoFrameCount(seconds, fps);
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                     "-y",     "-f",       "lavfi",        "-i"};
    if (pattern == VideoPattern::ColourRuns) {
        argv.push_back(ColourRunsGraph(width, height, fps, frames));
    } else {
        argv.push_back("testsrc2=s=" + std::to_string(width) + "x" + std::to_string(height) +
                       ":r=" + std::to_string(fps));
    }
    if (tone != nullptr) {
        std::ostringstream sine;
        // The tone is shortened by its delay so that it ends with the pictures: 2 s with a delay
        // of 0.5 s makes 1.5 s of sound. The lower bound keeps the duration positive when the
        // delay reaches the clip's length.
        sine << "sine=frequency=" << tone->frequency << ":sample_rate=" << tone->sampleRate
             << ":duration=" << std::max(0.01, seconds - tone->delaySeconds);
        std::ostringstream delay;
        delay << tone->delaySeconds;
        // ffmpeg applies -itsoffset to the input that follows it, so it must stand before the -i
        // of the sine source; otherwise the delay would not reach the sound.
        const std::vector<std::string> audio = {"-itsoffset", delay.str(), "-f", "lavfi", "-i", sine.str()};
        argv.insert(argv.end(), audio.begin(), audio.end());
        // A frame limit would end the file when the pictures end, cutting the audio still in the encoder;
        // the pictures' graph ends by itself, so a length in seconds keeps both whole.
        std::ostringstream length;
        // The length comes from the frame count, not from `seconds`, so it includes the rounding
        // and the minimum of four frames.
        length << static_cast<double>(frames) / fps;
        argv.insert(argv.end(), {"-t", length.str(), "-map", "0:v", "-map", "1:a", "-c:a", "aac", "-b:a", "96k"});
    } else {
        // testsrc2 has no end of its own, so without this frame limit the encoding of a moving
        // pattern would not stop.
        argv.insert(argv.end(), {"-frames:v", std::to_string(frames), "-an"});
    }
    argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf",
                             pattern == VideoPattern::ColourRuns ? "30" : "23", "-pix_fmt", "yuv420p"});
    argv.push_back(partial.string());
    const int status = RunProgram(argv);
    // Success needs both status 0 and the file itself. A partial file is removed on failure, so it
    // does not pile up in the cache.
    if (status != 0 || !std::filesystem::is_regular_file(partial, ec)) {
        std::filesystem::remove(partial, ec);
        SetError(error, status < 0 ? "ffmpeg could not be started (is it installed?)"
                                   : "ffmpeg failed with status " + std::to_string(status));
        return {};
    }
    std::filesystem::rename(partial, cached, ec);
    if (ec) {
        std::filesystem::remove(partial, ec);
        // A failed rename is still a success when the cached file exists, for instance because
        // another process stored the same clip meanwhile.
        if (!std::filesystem::is_regular_file(cached)) {
            SetError(error, "cannot store " + cached.string());
            return {};
        }
    }
    return cached;
}

bool CopyCachedClip(const std::filesystem::path& cached, const std::filesystem::path& path, std::string* error) {
    if (cached.empty()) {
        // CachedClip() has already set the error text, so it is left alone here.
        return false;
    }
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    // The caller gets a file of its own, so cutting or overwriting it leaves the cached clip
    // intact.
    std::filesystem::copy_file(cached, path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        SetError(error, "cannot copy the test video to " + path.string() + ": " + ec.message());
        return false;
    }
    return true;
}

}  // namespace

std::filesystem::path CachedTestVideo(int width, int height, double seconds, int fps, VideoPattern pattern,
                                      std::string* error) {
    return CachedClip(width, height, seconds, fps, pattern, nullptr, error);
}

bool MakeTestVideoWithTone(const std::filesystem::path& path, int width, int height, double seconds, int fps,
                           const TestTone& tone, std::string* error) {
    return CopyCachedClip(CachedClip(width, height, seconds, fps, VideoPattern::ColourRuns, &tone, error), path, error);
}

bool MakeTestVideo(const std::filesystem::path& path, int width, int height, double seconds, int fps,
                   VideoPattern pattern, std::string* error) {
    return CopyCachedClip(CachedTestVideo(width, height, seconds, fps, pattern, error), path, error);
}

void MakeGarbageFile(const std::filesystem::path& path, size_t bytes, uint32_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // xorshift never leaves a state of zero and would write only zero bytes, so seed 0 is replaced
    // by 1 and gives the same file as seed 1.
    uint32_t state = seed == 0 ? 1u : seed;
    for (size_t i = 0; i < bytes; ++i) {
        // xorshift32: reproducible noise without a library.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out.put(static_cast<char>(state & 0xFFu));
    }
}

void MakeHtmlErrorPage(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
           "<body><h1>Bad Gateway</h1><p>The upstream server did not answer.</p></body></html>\n";
}

bool MakeTruncatedCopy(const std::filesystem::path& source, const std::filesystem::path& target, size_t keepBytes) {
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        return false;
    }
    std::string bytes(keepBytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(keepBytes));
    // A source shorter than keepBytes is copied whole: asking for 500 bytes of a 100-byte file
    // writes 100, without zero padding.
    bytes.resize(static_cast<size_t>(in.gcount()));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace orbisto::testing

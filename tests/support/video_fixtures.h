// Small real video files for tests (made once per build with the ffmpeg program), and files that are not videos.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orbisto::testing {

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

// The colour test videos show: the frames are split into four equal runs of these solid colours, in this
// order (red, green, blue, light grey), the last run taking any remainder.
const std::vector<Rgb>& TestVideoColours();
// The colour of frame `index` of a video of `frameCount` frames.
Rgb TestVideoColourOfFrame(int index, int frameCount);
// Frames of a test video of `seconds` at `fps` (rounded, at least 4).
int TestVideoFrameCount(double seconds, int fps);

enum class VideoPattern {
    ColourRuns,  // the solid colours above; cheap to encode and easy to check
    Moving,      // a moving test card with a counter: realistic decoding work for benchmarks
};

// Writes an H.264 (yuv420p) mp4 of the given size, length and rate at `path`, made by the ffmpeg program
// and kept in a per-build cache so that later calls only copy it. False, with the reason in `error`
// when given, if ffmpeg is missing or fails.
bool MakeTestVideo(const std::filesystem::path& path, int width, int height, double seconds, int fps,
                   VideoPattern pattern = VideoPattern::ColourRuns, std::string* error = nullptr);

// The cached file itself (made if missing); empty on failure. Do not modify it.
std::filesystem::path CachedTestVideo(int width, int height, double seconds, int fps,
                                      VideoPattern pattern = VideoPattern::ColourRuns, std::string* error = nullptr);

// The sound of a test clip: a sine tone, mono at `sampleRate`, AAC; it may start late (its stream begins
// `delaySeconds` after the pictures, leaving a gap in the file's audio).
struct TestTone {
    double frequency = 440.0;
    int sampleRate = 44100;
    double delaySeconds = 0.0;
};

// Like MakeTestVideo() (colour runs), with the tone as its audio stream, as long as the pictures.
bool MakeTestVideoWithTone(const std::filesystem::path& path, int width, int height, double seconds, int fps,
                           const TestTone& tone, std::string* error = nullptr);

// Deterministic pseudo-random bytes (not a video of any format).
void MakeGarbageFile(const std::filesystem::path& path, size_t bytes, uint32_t seed = 1);
// An HTML error page, as a misconfigured server might send with status 200.
void MakeHtmlErrorPage(const std::filesystem::path& path);
// Copies the first `keepBytes` bytes of `source` to `target`; false if `source` cannot be read.
bool MakeTruncatedCopy(const std::filesystem::path& source, const std::filesystem::path& target, size_t keepBytes);

// Runs a program found on PATH with an argument vector (no shell); output is discarded unless
// `quiet` is false. Returns its exit status, or -1 when it could not be started or was killed.
int RunProgram(const std::vector<std::string>& argv, bool quiet = true);
// Like RunProgram(), with standard output and error collected into `output`.
int RunProgramCapturingOutput(const std::vector<std::string>& argv, std::string& output);

}  // namespace orbisto::testing

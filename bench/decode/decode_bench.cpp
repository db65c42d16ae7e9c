// Decoding speed of VideoPlayer into its texture against `ffmpeg -benchmark` decoding the same 1080p H.264 file to null.
#include "platform/media/video_player.h"
#include "support/video_fixtures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Times two decoders on the same generated H.264 file and compares their medians. main parses the
// options, obtains the cached test video, then runs PlayerFps and FfmpegFps one after the other in
// each round. Both rates rest on the frame count computed from duration and frame rate, and both
// functions return 0 when they cannot run. The exit code is 0 when both medians are above zero,
// whatever the ratio, 2 for bad arguments and 1 for other failures.
struct Options {
    int width = 1920;
    int height = 1080;
    int fps = 30;
    double seconds = 20.0;
    int rounds = 3;
};

// Every option takes a value, so a key at the end of the line is refused before its name is looked
// at. Text that is not a number reads as 0 and is raised to the minimum: "--rounds x" gives 1.
// Options read before a refusal stay changed.
bool Parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const char* value = argv[++i];
        if (arg == "--seconds") {
            options.seconds = std::max(1.0, std::strtod(value, nullptr));
        } else if (arg == "--rounds") {
            options.rounds = std::max(1, static_cast<int>(std::strtol(value, nullptr, 10)));
        } else if (arg == "--width") {
            options.width = std::max(16, static_cast<int>(std::strtol(value, nullptr, 10)));
        } else if (arg == "--height") {
            options.height = std::max(16, static_cast<int>(std::strtol(value, nullptr, 10)));
        } else {
            return false;
        }
    }
    return true;
}

// Frames per second of the player: every frame decoded, converted and written into the texture, with the
// presentation clock stepped one frame period as soon as the previous frame has been written.
double PlayerFps(const std::string& path, int frames, int fps) {
    orbisto::media::VideoPlayer player;
    // Without looping, playback can end, which gives the loop below a second way out when fewer
    // frames arrive than expected.
    player.SetLooping(false);
    player.SetUrl(path);
    player.Prepare();
    while (!player.isPrepared()) {
        if (player.preparationFailed()) {
            std::fprintf(stderr, "cannot prepare %s: %s\n", path.c_str(), player.error().c_str());
            return 0.0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The video's size is read after preparation has succeeded.
    auto texture =
        std::make_shared<orbisto::rt::Texture>(static_cast<int>(player.width()), static_cast<int>(player.height()));
    player.SetTargetTexture(texture);
    // Frames are counted from here, so anything presented earlier does not enter the rate.
    const uint64_t before = player.framesPresented();
    const auto start = Clock::now();
    player.Play();
    int next = 0;
    while (static_cast<int>(player.framesPresented() - before) < frames && player.isPlaying()) {
        const uint64_t seen = player.framesPresented();
        // Asks for frame `next` at its own time: at 30 fps frame 3 is due at 0.1 s. The same time
        // is asked for again until a frame appears, so the clock waits for the decoder and the
        // result is decoding speed, not playback speed.
        player.Update(static_cast<double>(next) / fps);
        if (player.framesPresented() > seen) {
            ++next;
        } else {
            std::this_thread::yield();
        }
    }
    // Preparation and texture creation lie outside this span.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto presented = static_cast<double>(player.framesPresented() - before);
    if (presented < frames) {
        std::fprintf(stderr, "only %.0f of %d frames reached the texture\n", presented, frames);
    }
    return presented / seconds;
}

// Frames per second of ffmpeg decoding to the null muxer, from the real time it reports itself.
double FfmpegFps(const std::string& path, int frames) {
    std::string output;
    // The null output discards the decoded frames, and -nostdin keeps ffmpeg from reading the
    // terminal.
    const int status = orbisto::testing::RunProgramCapturingOutput(
        {"ffmpeg", "-nostdin", "-hide_banner", "-benchmark", "-i", path, "-f", "null", "-"}, output);
    std::smatch match;
    if (status != 0 || !std::regex_search(output, match, std::regex(R"(rtime=([0-9.]+)s)"))) {
        std::fprintf(stderr, "ffmpeg failed (%d):\n%s\n", status, output.c_str());
        return 0.0;
    }
    // 600 frames with "rtime=2.500s" give 240 fps. The count is the expected one, not one read
    // from ffmpeg's output.
    return frames / std::stod(match[1].str());
}

// Works on a copy, so the caller's list keeps its round order. An even count takes the upper
// middle: {10, 20, 30, 40} gives 30. The list must not be empty, which the minimum of one round
// ensures.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: orbisto_bench_decode [--seconds S] [--rounds N] [--width W] [--height H]\n");
        return 2;
    }
    std::string error;
    const auto file = orbisto::testing::CachedTestVideo(options.width, options.height, options.seconds, options.fps,
                                                        orbisto::testing::VideoPattern::Moving, &error);
    if (file.empty()) {
        std::fprintf(stderr, "cannot make the test video: %s\n", error.c_str());
        return 1;
    }
    const int frames = orbisto::testing::TestVideoFrameCount(options.seconds, options.fps);
    std::vector<double> ours;
    std::vector<double> theirs;
    // Taking turns within a round spreads a change in machine load over both programs.
    for (int round = 0; round < options.rounds; ++round) {
        ours.push_back(PlayerFps(file.string(), frames, options.fps));
        theirs.push_back(FfmpegFps(file.string(), frames));
        std::printf("round %d: VideoPlayer %.0f fps, ffmpeg %.0f fps\n", round + 1, ours.back(), theirs.back());
    }
    const double ourMedian = Median(ours);
    const double theirMedian = Median(theirs);
    std::printf("file: %s (%dx%d H.264, %d frames)\n", file.c_str(), options.width, options.height, frames);
    std::printf("VideoPlayer into RGBA texture: median %.0f fps\n", ourMedian);
    std::printf("ffmpeg -benchmark to null:     median %.0f fps\n", theirMedian);
    std::printf("ratio (median): %.3f  (goal >= 0.9)\n", theirMedian > 0 ? ourMedian / theirMedian : 0.0);
    return ourMedian > 0 && theirMedian > 0 ? 0 : 1;
}

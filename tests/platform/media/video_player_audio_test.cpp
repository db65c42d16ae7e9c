// VideoPlayer audio on real clips with a sine tone: resampled stereo at 48 kHz that follows play, pause, loops and the clock.
#include "platform/media/video_player.h"
#include "platform/runtime/log.h"
#include "support/temp_dir.h"
#include "support/video_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

namespace orbisto::media {
namespace {

constexpr int kRate = VideoPlayer::kAudioSampleRate;
constexpr auto kTimeout = std::chrono::seconds(20);

bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// One channel of interleaved stereo samples.
std::vector<float> Channel(const std::vector<float>& stereo, size_t channel, size_t firstFrame, size_t frames) {
    std::vector<float> out;
    for (size_t i = firstFrame; i < firstFrame + frames && 2 * i + channel < stereo.size(); ++i) {
        out.push_back(stereo[2 * i + channel]);
    }
    return out;
}

double Rms(const std::vector<float>& samples) {
    double sum = 0.0;
    for (const float s : samples) {
        sum += static_cast<double>(s) * s;
    }
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Frequency from the rising zero crossings, interpolated between samples.
double Frequency(const std::vector<float>& samples) {
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
            const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (first < 0.0) {
                first = at;
            } else {
                ++crossings;
            }
            last = at;
        }
    }
    return crossings > 0 ? crossings * kRate / (last - first) : 0.0;
}

class VideoPlayerAudioTest : public ::testing::Test {
protected:
    rt::ScopedLogCapture log;
    testing::TempDir dir;

    // A 1 s clip at 20 fps with a 440 Hz tone: mono at 44.1 kHz in the file, so resampling and upmixing both run.
    std::filesystem::path ToneClip(const testing::TestTone& tone = {}) {
        const auto path = dir / "tone.mp4";
        std::string error;
        EXPECT_TRUE(testing::MakeTestVideoWithTone(path, 320, 240, 1.0, 20, tone, &error)) << error;
        return path;
    }

    void Prepare(VideoPlayer& player, const std::filesystem::path& path) {
        player.SetUrl(path.string());
        player.Prepare();
        ASSERT_TRUE(WaitFor([&] { return player.isPrepared() || player.preparationFailed(); }));
        ASSERT_TRUE(player.isPrepared()) << player.error();
    }

    // Updates at `now` until the audio handed out reaches the clock's lead (the worker may still be decoding),
    // appending it to `audio`; the playback time of the first frame taken goes to `start`.
    static size_t GatherAt(VideoPlayer& player, double now, std::vector<float>& audio, double* start = nullptr) {
        size_t taken = 0;
        double first = -1.0;
        WaitFor([&] {
            player.Update(now);
            double at = 0.0;
            const size_t got = player.TakeAudio(audio, &at);
            if (got > 0 && first < 0.0) {
                first = at;
            }
            taken += got;
            // Handed out up to time() + lead: done when the latest frame is that far.
            const double reached = (first < 0.0 ? player.time() : first) + static_cast<double>(taken) / kRate;
            return reached >= player.time() + VideoPlayer::kAudioLeadSeconds - 1.0 / kRate || !player.isPlaying();
        });
        if (start != nullptr && first >= 0.0) {
            *start = first;
        }
        return taken;
    }

    // Plays from the clock `from` to `to` in steps of a 30 Hz frame loop, gathering everything.
    static double PlayThrough(VideoPlayer& player, double from, double to, std::vector<float>& audio) {
        double start = -1.0;
        for (double now = from; now <= to + 1e-9; now += 1.0 / 30.0) {
            double at = -1.0;
            GatherAt(player, now, audio, &at);
            if (start < 0.0) {
                start = at;
            }
        }
        return start;
    }
};

TEST_F(VideoPlayerAudioTest, DecodesTheToneAsStereoAt48kHzAlongTheClock) {
    VideoPlayer player;
    Prepare(player, ToneClip());
    EXPECT_TRUE(player.hasAudio());
    std::vector<float> audio;
    EXPECT_EQ(player.TakeAudio(audio), 0u) << "nothing before play; the call starts the gathering";
    player.Play();

    const double start = PlayThrough(player, 50.0, 50.6, audio);
    EXPECT_NEAR(start, 0.0, 1e-9) << "the audio starts with the clock";
    ASSERT_EQ(audio.size() % 2, 0u);
    const size_t frames = audio.size() / 2;
    // Everything up to the clock and its lead, without a break.
    EXPECT_NEAR(static_cast<double>(frames), (0.6 + VideoPlayer::kAudioLeadSeconds) * kRate, 0.002 * kRate);

    // Away from the encoder's start-up, the tone: 440 Hz, the file's level (the source's amplitude is 1/8),
    // the same on both channels.
    const auto left = Channel(audio, 0, kRate / 10, kRate / 2);
    const auto right = Channel(audio, 1, kRate / 10, kRate / 2);
    EXPECT_NEAR(Frequency(left), 440.0, 2.0);
    EXPECT_GT(Rms(left), 0.05);
    EXPECT_LT(Rms(left), 0.15);
    ASSERT_EQ(left.size(), right.size());
    for (size_t i = 0; i < left.size(); i += 97) {
        EXPECT_FLOAT_EQ(left[i], right[i]) << "mono reaches both channels alike, frame " << i;
    }
}

TEST_F(VideoPlayerAudioTest, PauseHoldsTheAudioAndPlayContinuesWhereItStopped) {
    VideoPlayer player;
    Prepare(player, ToneClip());
    std::vector<float> audio;
    player.TakeAudio(audio);
    player.Play();
    PlayThrough(player, 0.0, 0.3, audio);
    const size_t beforePause = audio.size() / 2;
    ASSERT_GT(beforePause, 0u);

    player.Pause();
    for (double now = 0.3; now < 3.0; now += 0.1) {
        player.Update(now);
        EXPECT_EQ(player.TakeAudio(audio), 0u) << "no audio while paused, at " << now;
    }

    player.Play();
    player.Update(3.0);  // the first update after play anchors the clock
    std::vector<float> after;
    EXPECT_EQ(player.TakeAudio(after), 0u) << "the lead before the pause is already out";
    const double resumed = PlayThrough(player, 3.0 + 1.0 / 30.0, 3.4, after);
    ASSERT_GT(after.size(), 0u);
    EXPECT_NEAR(resumed, static_cast<double>(beforePause) / kRate, 1e-6)
        << "no audio skipped or repeated over the pause";
    EXPECT_NEAR(Frequency(Channel(after, 0, 0, after.size() / 2)), 440.0, 3.0);
}

TEST_F(VideoPlayerAudioTest, LoopingKeepsTheAudioGoingIntoTheNextPass) {
    VideoPlayer player;
    Prepare(player, ToneClip());
    std::vector<float> audio;
    player.TakeAudio(audio);
    player.Play();
    PlayThrough(player, 0.0, 2.5, audio);
    const size_t frames = audio.size() / 2;
    EXPECT_NEAR(static_cast<double>(frames), (2.5 + VideoPlayer::kAudioLeadSeconds) * kRate, 0.04 * kRate)
        << "one unbroken stream across the passes";
    for (const double at : {0.3, 1.3, 2.3}) {
        const auto window = Channel(audio, 0, static_cast<size_t>(at * kRate), kRate / 10);
        EXPECT_GT(Rms(window), 0.05) << "the tone sounds at " << at << " s";
        EXPECT_NEAR(Frequency(window), 440.0, 5.0) << "at " << at << " s";
    }
}

TEST_F(VideoPlayerAudioTest, AGapInTheFilesAudioIsSilence) {
    VideoPlayer player;
    Prepare(player, ToneClip({440.0, 44100, 0.4}));
    std::vector<float> audio;
    player.TakeAudio(audio);
    player.Play();
    PlayThrough(player, 0.0, 0.8, audio);
    EXPECT_LT(Rms(Channel(audio, 0, 0, kRate / 4)), 1e-4) << "silence before the tone starts";
    EXPECT_GT(Rms(Channel(audio, 0, kRate / 2, kRate / 5)), 0.05) << "the tone after its start";
    EXPECT_NEAR(static_cast<double>(audio.size() / 2), (0.8 + VideoPlayer::kAudioLeadSeconds) * kRate, 0.002 * kRate);
}

TEST_F(VideoPlayerAudioTest, AfterAStallTheAudioSkipsToTheClock) {
    VideoPlayer player;
    Prepare(player, ToneClip());
    std::vector<float> audio;
    player.TakeAudio(audio);
    player.Play();
    GatherAt(player, 0.0, audio);
    audio.clear();
    // The frame loop stalls for 1.8 s: playing that late would put the sound 1.8 s behind the pictures.
    double start = -1.0;
    GatherAt(player, 1.8, audio, &start);
    EXPECT_NEAR(start, 1.8, 0.01);
    EXPECT_LE(audio.size() / 2, static_cast<size_t>((VideoPlayer::kAudioLeadSeconds + 0.01) * kRate));
}

// Sound handed out and not taken when the clock jumps ahead lies before the gap: it goes with the skip, so
// what is kept is the sound from the clock on and says so.
TEST_F(VideoPlayerAudioTest, SoundNotTakenBeforeAStallGoesWithTheSkip) {
    VideoPlayer player;
    Prepare(player, ToneClip());
    std::vector<float> audio;
    player.TakeAudio(audio);
    player.Play();
    // The first picture up, and the sound at the clock's start handed out (the worker is far ahead of it).
    ASSERT_TRUE(WaitFor([&] {
        player.Update(0.0);
        return player.framesPresented() > 0;
    }));
    for (int i = 0; i < 50; ++i) {
        player.Update(0.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(WaitFor([&] {
        player.Update(0.9);
        return player.presentedFrameTime() >= 0.85;
    })) << "the worker did not catch up with the clock; picture shown at " << player.presentedFrameTime() << " s";
    // The sound up to the lead may still be on its way on a slow machine: taken as it comes, until it
    // reaches the lead or the wait gives up.
    double start = -1.0;
    size_t frames = 0;
    const auto keptEnd = [&] { return start + static_cast<double>(frames) / kRate; };
    const bool reachedLead = WaitFor([&] {
        player.Update(0.9);
        double chunkStart = -1.0;
        const size_t taken = player.TakeAudio(audio, &chunkStart);
        if (taken > 0 && start < 0.0) start = chunkStart;
        frames += taken;
        return frames > 0 && keptEnd() >= 0.9 + VideoPlayer::kAudioLeadSeconds - 0.05;
    });
    ASSERT_GT(frames, 0u);
    // Positions in the sound (samples over the rate), not clock readings: the wait only bounds how long the
    // decoder may take to deliver them.
    EXPECT_TRUE(reachedLead) << "the sound up to the lead did not arrive within " << kTimeout.count() << " s";
    EXPECT_GE(start, 0.9 - 0.1 - 1e-6) << "sound from before the stall was kept";
    EXPECT_NEAR(keptEnd(), 0.9 + VideoPlayer::kAudioLeadSeconds, 0.05);
}

TEST_F(VideoPlayerAudioTest, AudioNotTakenIsBounded) {
    VideoPlayer player;
    Prepare(player, ToneClip());
    // Pictures and sound come from one worker in file order: once the picture due at the clock shows, the
    // sound up to it was decoded too, however slow the machine.
    player.SetTargetTexture(std::make_shared<rt::Texture>(320, 240));
    std::vector<float> audio;
    player.TakeAudio(audio);
    player.Play();
    for (double now = 0.0; now <= 2.0; now += 1.0 / 30.0) {
        player.Update(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(WaitFor([&] {
        player.Update(2.0);
        return player.presentedFrameTime() >= 1.95 - 1e-6;
    })) << "the worker did not catch up with the clock; picture shown at " << player.presentedFrameTime() << " s";
    double start = 0.0;
    const size_t frames = player.TakeAudio(audio, &start);
    EXPECT_LE(frames, static_cast<size_t>(kRate / 2)) << "at most half a second waits";
    EXPECT_GT(frames, 0u);
    EXPECT_NEAR(start + static_cast<double>(frames) / kRate, player.time() + VideoPlayer::kAudioLeadSeconds, 0.05)
        << "what is kept is the newest";
}

TEST_F(VideoPlayerAudioTest, AVideoWithoutAudioPlaysAsBefore) {
    VideoPlayer player;
    const auto path = dir / "silent.mp4";
    ASSERT_TRUE(testing::MakeTestVideo(path, 320, 240, 1.0, 20));
    Prepare(player, path);
    EXPECT_FALSE(player.hasAudio());
    player.SetTargetTexture(std::make_shared<rt::Texture>(320, 240));
    std::vector<float> audio;
    player.TakeAudio(audio);
    player.Play();
    for (double now = 0.0; now <= 0.5; now += 1.0 / 30.0) {
        player.Update(now);
        EXPECT_EQ(player.TakeAudio(audio), 0u);
    }
    ASSERT_TRUE(WaitFor([&] {
        player.Update(0.5);
        return player.framesPresented() >= 2;
    }));
}

TEST_F(VideoPlayerAudioTest, PlayingAfterTheEndStartsTheAudioAgain) {
    VideoPlayer player;
    player.SetLooping(false);
    Prepare(player, ToneClip());
    std::vector<float> audio;
    player.TakeAudio(audio);
    player.Play();
    PlayThrough(player, 0.0, 0.9, audio);  // the audio ends with the pictures: no lead past 0.92 s
    ASSERT_TRUE(WaitFor([&] {
        player.Update(1.5);
        player.TakeAudio(audio);
        return !player.isPlaying();
    }));

    player.Play();
    ASSERT_TRUE(WaitFor([&] { return player.isPrepared(); }));
    std::vector<float> again;
    double start = -1.0;
    GatherAt(player, 2.0, again, &start);
    PlayThrough(player, 2.0 + 1.0 / 30.0, 2.3, again);
    EXPECT_NEAR(start, 0.0, 1e-9) << "the second play starts the sound from the beginning";
    EXPECT_GT(Rms(Channel(again, 0, kRate / 10, kRate / 10)), 0.05);
}

}  // namespace
}  // namespace orbisto::media

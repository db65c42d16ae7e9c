// The mixer on plain buffers: clip resampling and channel mapping, streams that follow play and pause, clip positions, limits.
#include "platform/audio/audio_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace orbisto::audio {
namespace {

// The mixer's output is interleaved stereo, so a buffer for n frames holds 2 * n samples.
constexpr size_t kFrameSamples = 2;

// Takes the values as they are, without checking them, so that tests can build clips with no rate,
// no channels or a half-filled last frame.
rt::AudioClipPtr MakeClip(int rate, int channels, std::vector<float> samples) {
    auto clip = std::make_shared<rt::AudioClip>();
    clip->sampleRate = rate;
    clip->channels = channels;
    clip->samples = std::move(samples);
    return clip;
}

// A mono clip of `frames` frames whose frame i holds i * step (easy to locate in the output).
rt::AudioClipPtr Ramp(int rate, size_t frames, float step = 1e-5f) {
    // One step is 1e-5, ten times the tolerance of ExpectSamples, so being off by a single frame
    // shows. The longest ramp here, 96000 frames, stays below 0.96 and is not touched by the
    // limiter.
    std::vector<float> samples(frames);
    for (size_t i = 0; i < frames; ++i) {
        samples[i] = static_cast<float>(i) * step;
    }
    return MakeClip(rate, 1, std::move(samples));
}

// Interleaved stereo frames whose frame i holds (i * step, -i * step).
std::vector<float> StereoRamp(size_t frames, size_t first = 0, float step = 1e-5f) {
    // Starting at a later frame gives the exact continuation of an earlier ramp, which the tests
    // use to check that nothing is lost or repeated. The opposite signs reveal swapped or merged
    // channels.
    std::vector<float> samples;
    for (size_t i = first; i < first + frames; ++i) {
        samples.push_back(static_cast<float>(i) * step);
        samples.push_back(-static_cast<float>(i) * step);
    }
    return samples;
}

// Render has to overwrite the buffer, unlike MixClip, which adds to it. The filler of 123 would
// stand out wherever the mixer added to a sample or left it alone.
std::vector<float> Rendered(AudioMixer& mixer, size_t frames) {
    std::vector<float> out(frames * kFrameSamples, 123.0f);  // whatever was in the device's buffer
    mixer.Render(out);
    return out;
}

// The sizes are asserted first because the loop indexes both vectors. A failure there leaves this
// helper, but the calling test goes on.
void ExpectSamples(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-6) << what << ", sample " << i;
    }
}

TEST(MixClipTest, ResamplesMapsChannelsAndStopsAtTheEnd) {
    struct Case {
        std::string name;
        rt::AudioClipPtr clip;
        // A position in clip frames, not seconds; it may lie between two frames.
        double cursor;
        // How many clip frames each output frame advances, which is the clip's rate divided by the
        // mix rate: 24000 / 48000 = 0.5.
        double step;
        float volume;
        std::vector<float> before;    // the output buffer's content before mixing
        std::vector<float> expected;  // after
        // The cursor after mixing, to be passed in again for the next buffer.
        double returned;
    };
    // At half the rate, four output frames read positions 0, 0.5, 1 and 1.5, giving 0, 0.2, 0.4
    // and 0.6, and the cursor ends at 2. Starting at 0.5, position 1.5 has no next frame and
    // repeats the last value, and 2.5 is past the end, so mixing stops there. Input that can't be
    // mixed returns the cursor unchanged.
    const std::vector<Case> cases = {
        {"mono at the mix rate reaches both channels",
         MakeClip(48000, 1, {0.1f, 0.2f, 0.3f}),
         0,
         1,
         1,
         {0, 0, 0, 0, 0, 0},
         {0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f},
         3},
        {"stereo keeps its channels",
         MakeClip(48000, 2, {0.1f, -0.1f, 0.2f, -0.2f}),
         0,
         1,
         1,
         {0, 0, 0, 0},
         {0.1f, -0.1f, 0.2f, -0.2f},
         2},
        {"four channels give their first two",
         MakeClip(48000, 4, {0.1f, 0.2f, 0.3f, 0.4f}),
         0,
         1,
         1,
         {0, 0},
         {0.1f, 0.2f},
         1},
        {"half the rate interpolates between frames",
         MakeClip(24000, 1, {0.0f, 0.4f, 0.8f}),
         0,
         0.5,
         1,
         {0, 0, 0, 0, 0, 0, 0, 0},
         {0.0f, 0.0f, 0.2f, 0.2f, 0.4f, 0.4f, 0.6f, 0.6f},
         2},
        {"twice the rate takes every other frame",
         MakeClip(96000, 1, {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f}),
         0,
         2,
         1,
         {0, 0, 0, 0, 0, 0},
         {0.0f, 0.0f, 0.2f, 0.2f, 0.4f, 0.4f},
         6},
        {"a fractional start interpolates, the last frame toward itself",
         MakeClip(48000, 1, {0.2f, 0.4f}),
         0.5,
         1,
         1,
         {0, 0, 0, 0, 0, 0},
         {0.3f, 0.3f, 0.4f, 0.4f, 0, 0},
         2.5},
        {"the end leaves the rest of the buffer as it was",
         MakeClip(48000, 1, {0.5f, 0.5f}),
         1,
         1,
         1,
         {0.01f, 0.01f, 0.01f, 0.01f, 0.01f, 0.01f},
         {0.51f, 0.51f, 0.01f, 0.01f, 0.01f, 0.01f},
         2},
        {"volume scales, and the clip adds to what is there",
         MakeClip(48000, 1, {0.5f}),
         0,
         1,
         0.5f,
         {0.1f, -0.1f},
         {0.35f, 0.15f},
         1},
        {"a negative volume is silence", MakeClip(48000, 1, {0.5f}), 0, 1, -1, {0, 0}, {0, 0}, 1},
        {"a position before the start begins at the start",
         MakeClip(48000, 1, {0.3f}),
         -5,
         1,
         1,
         {0, 0},
         {0.3f, 0.3f},
         1},
        {"past the end adds nothing", MakeClip(48000, 1, {0.5f, 0.5f}), 5, 1, 1, {0, 0}, {0, 0}, 5},
        {"an empty clip adds nothing", MakeClip(48000, 1, {}), 0, 1, 1, {0, 0}, {0, 0}, 0},
        {"a clip without a rate adds nothing", MakeClip(0, 1, {0.5f}), 0, 1, 1, {0, 0}, {0, 0}, 0},
        {"a step that is not positive adds nothing", MakeClip(48000, 1, {0.5f}), 0, 0, 1, {0, 0}, {0, 0}, 0},
    };
    for (const auto& c : cases) {
        std::vector<float> out = c.before;
        const double returned = MixClip(out, *c.clip, c.cursor, c.step, c.volume);
        ExpectSamples(out, c.expected, c.name);
        EXPECT_DOUBLE_EQ(returned, c.returned) << c.name;
    }
}

TEST(MixClipTest, HalfAStereoFrameAtTheEndIsNotRead) {
    // Three samples in a stereo clip: one whole frame; the odd sample must never be read as a frame.
    const auto clip = MakeClip(48000, 2, {0.1f, 0.2f, 0.9f});
    // The buffer has room for three frames, so running out of output can't be what stops the
    // mixing. Three samples divided by two channels make one whole frame, and the cursor must end
    // at 1, not 1.5.
    std::vector<float> out(6, 0.0f);
    EXPECT_DOUBLE_EQ(MixClip(out, *clip, 0, 1, 1), 1.0);
    ExpectSamples(out, {0.1f, 0.2f, 0, 0, 0, 0}, "one frame");
}

// NaN needs its own treatment, since it compares false with both limits and a plain clamp may pass
// it on. It becomes silence, while the infinities go to the nearest limit.
TEST(LimitTest, KeepsSamplesInRange) {
    std::vector<float> out = {2.0f,
                              -2.0f,
                              0.5f,
                              std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
    Limit(out);
    ExpectSamples(out, {1.0f, -1.0f, 0.5f, 0.0f, 1.0f, -1.0f}, "limited");
}

TEST(AudioMixerTest, AStreamComesOutInOrderAndHoldsWhilePaused) {
    AudioMixer mixer;
    const auto first = StereoRamp(960);
    mixer.Submit(std::vector<AudioMixer::StreamFeed>{{7, first, true, 1.0f}}, {});
    ExpectSamples(Rendered(mixer, 480), StereoRamp(480), "the first half");

    // The stream is named again although it brings no samples, because leaving it out of a Submit
    // would drop it together with its queue.
    mixer.Submit(std::vector<AudioMixer::StreamFeed>{{7, {}, false, 1.0f}}, {});
    ExpectSamples(Rendered(mixer, 480), std::vector<float>(960, 0.0f), "paused: silence");
    EXPECT_EQ(mixer.queuedFrames(7), 480u) << "a paused stream keeps its queue";

    mixer.Submit(std::vector<AudioMixer::StreamFeed>{{7, {}, true, 1.0f}}, {});
    // The ramp resumes at frame 480, so the pause neither consumed nor repeated any queued audio.
    ExpectSamples(Rendered(mixer, 480), StereoRamp(480, 480), "playing again continues where it stopped");
}

TEST(AudioMixerTest, AnEmptyQueueSoundsAsSilenceAndAStreamNotNamedStops) {
    AudioMixer mixer;
    // Starts at frame 1 because frame 0 of the ramp is zero and could not be told from silence.
    const auto samples = StereoRamp(100, 1);
    mixer.Submit(std::vector<AudioMixer::StreamFeed>{{1, samples, true, 1.0f}}, {});
    auto out = Rendered(mixer, 200);
    std::vector<float> expected = samples;
    expected.resize(400, 0.0f);
    ExpectSamples(out, expected, "100 frames, then silence");

    mixer.Submit(std::vector<AudioMixer::StreamFeed>{{1, samples, true, 1.0f}}, {});
    // The first Submit fills the queue again and this one names no streams, which must discard
    // those 100 frames before they are rendered.
    mixer.Submit({}, {});
    EXPECT_EQ(mixer.queuedFrames(1), 0u);
    ExpectSamples(Rendered(mixer, 10), std::vector<float>(20, 0.0f), "the stream's queue went with it");
}

TEST(AudioMixerTest, ABacklogBeyondTheLatencyBoundIsDroppedOldestFirst) {
    AudioMixer mixer;
    const auto second = StereoRamp(kMixRate);  // a whole second arrives at once (a stalled device)
    mixer.Submit(std::vector<AudioMixer::StreamFeed>{{3, second, true, 1.0f}}, {});
    // The bound is a time, turned into frames at the mix rate. What remains is the tail of the
    // second, so the first sample heard is that of frame kMixRate - kept.
    const auto kept = static_cast<size_t>(AudioMixer::kStreamLatency * kMixRate);
    EXPECT_EQ(mixer.queuedFrames(3), kept);
    ExpectSamples(Rendered(mixer, 4), StereoRamp(4, kMixRate - kept), "the newest audio is what remains");
}

TEST(AudioMixerTest, ConsecutivePushesAreOneStream) {
    AudioMixer mixer;
    for (size_t frame = 0; frame < 10; ++frame) {
        // Each part begins where the previous one ended, at frame * 160, and is rendered straight
        // away. The queue therefore runs empty at every seam, where a gap or a repeated frame
        // would show.
        const auto part = StereoRamp(160, frame * 160);
        mixer.Submit(std::vector<AudioMixer::StreamFeed>{{5, part, true, 1.0f}}, {});
        ExpectSamples(Rendered(mixer, 160), part, "frame " + std::to_string(frame));
    }
}

TEST(AudioMixerTest, VolumesAddAndTheSumIsLimited) {
    struct Case {
        float volumeA;
        float volumeB;
        float master;
        float expected;
    };
    // Two streams of 0.6 at volumes 1 and 0.5 give 0.6 + 0.3 = 0.9. The fourth case fixes the
    // order of the steps: 1.2 * 0.5 = 0.6 holds if the master volume is applied before the limit,
    // whereas limiting first would give 0.5.
    const std::vector<Case> cases = {
        {1.0f, 0.0f, 1.0f, 0.6f}, {1.0f, 0.5f, 1.0f, 0.9f}, {1.0f, 1.0f, 1.0f, 1.0f},  // 1.2 limited
        {1.0f, 1.0f, 0.5f, 0.6f}, {0.5f, 0.5f, 0.0f, 0.0f},
    };
    const std::vector<float> level(200, 0.6f);
    for (const auto& c : cases) {
        AudioMixer mixer;
        mixer.SetVolume(c.master);
        const std::vector<AudioMixer::StreamFeed> feeds = {{1, level, true, c.volumeA}, {2, level, true, c.volumeB}};
        mixer.Submit(feeds, {});
        const auto out = Rendered(mixer, 100);
        EXPECT_NEAR(out[0], c.expected, 1e-6) << c.volumeA << " + " << c.volumeB << " at " << c.master;
        // The last sample is checked as well as the first, so the volume has to hold through the
        // whole buffer.
        EXPECT_NEAR(out[199], c.expected, 1e-6);
    }
}

TEST(AudioMixerTest, AClipKeepsItsOwnPositionAndJumpsOnlyWhenFarOff) {
    AudioMixer mixer;
    const auto clip = Ramp(44100, 44100);
    // The id and the name stay the same on every call, so the mixer sees one clip whose requested
    // position changes.
    auto submit = [&](double position) {
        mixer.Submit({}, std::vector<AudioMixer::ClipFeed>{{9, "Music", clip, position, 1.0f}});
    };
    submit(0.0);
    Rendered(mixer, 480);  // 10 ms
    EXPECT_NEAR(mixer.clipPosition(9, "Music"), 0.01, 1e-9);
    // The request is 0.04 s ahead of the clip's own position and is ignored. The next one is 0.49
    // s ahead and is followed.
    submit(0.05);  // the frame clock and the device drift apart a little: no jump, no click
    EXPECT_NEAR(mixer.clipPosition(9, "Music"), 0.01, 1e-9);
    submit(0.5);  // a seek, or a loop back
    EXPECT_NEAR(mixer.clipPosition(9, "Music"), 0.5, 1e-9);
    const auto out = Rendered(mixer, 1);
    // Half a second at 44100 Hz is frame 22050, where the ramp holds 0.2205.
    EXPECT_NEAR(out[0], 22050 * 1e-5f, 1e-6) << "plays from the new position";
    mixer.Submit({}, {});
    EXPECT_EQ(mixer.clipCount(), 0u) << "a clip no longer audible stops";
    // A negative position is the answer for a clip that is not playing.
    EXPECT_LT(mixer.clipPosition(9, "Music"), 0.0);
}

TEST(AudioMixerTest, ClipPositionsAdvanceInSecondsWhateverTheirRate) {
    for (const int rate : {8000, 24000, 44100, 48000, 96000}) {
        AudioMixer mixer;
        mixer.Submit({}, std::vector<AudioMixer::ClipFeed>{{1, "T", Ramp(rate, static_cast<size_t>(rate)), 0.2, 1.0f}});
        // 4800 frames are 0.1 s of output, which takes every clip from 0.2 to 0.3 s. At 8000 Hz
        // that is 800 clip frames, at 96000 Hz it is 9600. The clips last a whole second, so none
        // of them ends early.
        Rendered(mixer, 4800);
        EXPECT_NEAR(mixer.clipPosition(1, "T"), 0.3, 1e-6) << rate << " Hz";
    }
}

TEST(AudioMixerTest, OneSoundOnTwoTracksSoundsTwiceAndEndsWithTheClip) {
    AudioMixer mixer;
    const auto clip = MakeClip(48000, 1, std::vector<float>(100, 0.25f));
    // Both entries share the id and the samples and differ just in the name, so the name has to be
    // part of what identifies a playing clip.
    const std::vector<AudioMixer::ClipFeed> clips = {{1, "A", clip, 0.0, 1.0f}, {1, "B", clip, 0.0, 1.0f}};
    mixer.Submit({}, clips);
    EXPECT_EQ(mixer.clipCount(), 2u);
    const auto out = Rendered(mixer, 150);
    EXPECT_NEAR(out[0], 0.5f, 1e-6);
    // Index 2 * 99 + 1 is the right channel of frame 99, the clip's last, where both copies still
    // add up to 0.5.
    EXPECT_NEAR(out[2 * 99 + 1], 0.5f, 1e-6);
    EXPECT_EQ(out[2 * 100], 0.0f) << "silence after the clip's last frame";
}

TEST(AudioMixerTest, UnplayableClipsAreLeftOut) {
    AudioMixer mixer;
    // These are refused on Submit and not skipped while rendering, which is why the count is
    // already zero before the first Render.
    const std::vector<AudioMixer::ClipFeed> clips = {
        {1, "none", nullptr, 0.0, 1.0f},
        {1, "empty", MakeClip(48000, 1, {}), 0.0, 1.0f},
        {1, "no channels", MakeClip(48000, 0, {0.5f}), 0.0, 1.0f},
        {1, "position", MakeClip(48000, 1, {0.5f}), std::numeric_limits<double>::quiet_NaN(), 1.0f},
    };
    mixer.Submit({}, clips);
    EXPECT_EQ(mixer.clipCount(), 0u);
    ExpectSamples(Rendered(mixer, 2), std::vector<float>(4, 0.0f), "silence");
}

TEST(AudioMixerTest, ThePeakIsTheLoudestSampleSinceItWasLastTaken) {
    AudioMixer mixer;
    // Two stereo frames, whose loudest sample is negative: the peak has to be taken from absolute
    // values.
    std::vector<float> samples = {0.1f, -0.7f, 0.3f, 0.2f};
    mixer.Submit(std::vector<AudioMixer::StreamFeed>{{1, samples, true, 1.0f}}, {});
    Rendered(mixer, 2);
    EXPECT_NEAR(mixer.TakePeak(), 0.7f, 1e-6);
    Rendered(mixer, 2);
    // Taking the peak resets it. The queue is empty by now, so the second buffer is silent and its
    // peak is 0 instead of the earlier 0.7.
    EXPECT_EQ(mixer.TakePeak(), 0.0f);
    // Silent frames count as well: two with sound and two without.
    EXPECT_EQ(mixer.framesRendered(), 4u);
}

}  // namespace
}  // namespace orbisto::audio

// The SDL audio output on SDL's dummy driver (no hardware needed): opening, the pull of the mix, sounds gathered from a scene.
#include "platform/audio/audio_output.h"

#include "platform/media/video_player.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/playable_director.h"
#include "support/scene_fixture.h"
#include "support/temp_dir.h"
#include "support/video_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace orbisto::audio {
namespace {

// Exercises the audio output through SDL's dummy driver, which is chosen by an environment
// variable set while the fixture is built. Tests pass a scene and a list of video players to
// Update and then read the mixer's counters and peak to see what was taken up. The mix is pulled
// on the device's own thread, so results that depend on it are polled for with a deadline, while
// clip counts are checked straight after Update. Environment changes are tied to scopes and undone
// in reverse order.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is asked before the clock, so one that already holds returns without sleeping.
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Asked once more after the loop, so a result that arrives right at the deadline still counts.
    // A condition with side effects must therefore bear an extra call.
    return done();
}

// Sets (or, given null, removes) an environment variable for one test and puts back what was there.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name); old != nullptr) {
            // Copied into a string before the variable is changed, because setenv and unsetenv may
            // invalidate the pointer getenv returned.
            previous_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        // An empty optional means the variable did not exist before, which is not the same as
        // existing with an empty value.
        if (previous_) {
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    // A copy would put the old value back a second time, at the end of some other scope.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

rt::AudioClipPtr Tone(double seconds, int rate) {
    auto clip = std::make_shared<rt::AudioClip>();
    clip->sampleRate = rate;
    // A constant level rather than a wave, so the expected peak is simply 0.4 times the volume.
    // Tone(5.0, 22050) holds 110250 samples.
    clip->samples.assign(static_cast<size_t>(seconds * rate), 0.4f);
    return clip;
}

class AudioOutputTest : public testing::SceneFixture {
protected:
    // As a member it is set before the test body runs, so the driver is already chosen when Create
    // is called.
    ScopedEnvironment driver{"SDL_AUDIODRIVER", "dummy"};
};

TEST_F(AudioOutputTest, OpensOnTheDummyDriverAndPullsTheMix) {
    std::string error;
    auto output = AudioOutput::Create(&error);
    ASSERT_TRUE(output) << error;
    EXPECT_NE(output->description().find("dummy"), std::string::npos) << output->description();
    EXPECT_TRUE(log->ContainsSubstring("Audio output: SDL audio: dummy"));
    // Update is not called here, so the frame count has to grow without any help from the test's
    // thread.
    EXPECT_TRUE(WaitFor([&] { return output->mixer().framesRendered() >= 4096; }))
        << "the device's thread pulls the mix";
}

TEST_F(AudioOutputTest, WithoutADeviceCreateLogsAndReturnsNothing) {
    // Hides the fixture's "dummy" for this test. Its destructor puts "dummy" back before the
    // fixture restores the outer value.
    ScopedEnvironment missing{"SDL_AUDIODRIVER", "no-such-driver"};
    std::string error;
    auto output = AudioOutput::Create(&error);
    EXPECT_FALSE(output);
    EXPECT_NE(error, "");
    EXPECT_TRUE(log->ContainsSubstring("No audio output (")) << "a clear line, not silence about it";
    EXPECT_TRUE(log->ContainsSubstring("playing without sound"));
    // SDL is left usable: a later output on a working driver opens.
    ScopedEnvironment dummy{"SDL_AUDIODRIVER", "dummy"};
    // Called without an error string, which shows that the argument may be left out.
    EXPECT_TRUE(AudioOutput::Create());
}

TEST(AudioOutputProbeTest, AMachineWithoutSoundIsToldApartWithoutAskingTheSoundLibrary) {
    std::error_code ec;
    // The error_code overload returns false instead of throwing when the path cannot be examined.
    if (std::filesystem::exists("/dev/snd", ec) || std::getenv("PULSE_SERVER") != nullptr) {
        GTEST_SKIP() << "this machine has sound";
    }
    rt::ScopedLogCapture log;
    testing::TempDir runtime;  // no sound server's socket in it
    // A driver named in the outer environment would change what is probed, so the variable is
    // removed. For the same reason this test does without the fixture, which would set it.
    ScopedEnvironment noDriver("SDL_AUDIODRIVER", nullptr);
    ScopedEnvironment runtimeDir("XDG_RUNTIME_DIR", runtime.path().c_str());
    std::string error;
    EXPECT_FALSE(AudioOutput::Create(&error));
    EXPECT_EQ(error, "no sound card or sound server on this machine");
    EXPECT_TRUE(
        log->Contains("No audio output (no sound card or sound server on this machine); playing without sound"));
}

TEST_F(AudioOutputTest, TheScenesAudibleClipsSoundWhileTheirDirectorPlays) {
    auto output = AudioOutput::Create();
    ASSERT_TRUE(output);
    auto& holder = scene.CreateObject("Cake");
    auto& director = holder.AddComponent<rt::PlayableDirector>();
    auto sequence = std::make_shared<rt::Sequence>();
    // The clip starts at 0.0 with volume 0.5, so its samples of 0.4 should come out at 0.2.
    sequence->AddTrack<rt::AudioTrack>("Melody").AddClip(0.0, Tone(5.0, 22050), 0.5f);
    director.playableAsset = sequence;
    director.wrapMode = rt::PlayableDirector::WrapMode::Loop;

    Step();
    output->Update(scene, {});
    EXPECT_EQ(output->mixer().clipCount(), 0u) << "not playing yet";

    director.Play();
    Step(3);
    output->Update(scene, {});
    EXPECT_EQ(output->mixer().clipCount(), 1u);
    float peak = 0.0f;
    EXPECT_TRUE(WaitFor([&] {
        // The largest reading is kept across polls, so a quiet reading after a loud one cannot
        // lose the peak.
        peak = std::max(peak, output->mixer().TakePeak());
        return peak > 0.1f;
    })) << "the clip reaches the device";
    EXPECT_NEAR(peak, 0.2f, 1e-4) << "at the track's volume";
    // The mixer finds a clip by its director's address together with the track's name. Half a
    // second of tolerance allows for the device running on its own thread.
    EXPECT_NEAR(output->mixer().clipPosition(reinterpret_cast<uintptr_t>(&director), "Melody"), director.time(), 0.5);

    director.Pause();
    Step();
    output->Update(scene, {});
    EXPECT_EQ(output->mixer().clipCount(), 0u) << "a paused director is silent";

    // Playing resumes before the object is switched off, so the silence checked below comes from
    // the inactive object and not from the earlier pause.
    director.Play();
    Step();
    holder.SetActive(false);
    Step();
    output->Update(scene, {});
    EXPECT_EQ(output->mixer().clipCount(), 0u) << "nor does an inactive object sound";
}

TEST_F(AudioOutputTest, APlayingVideosSoundReachesTheDeviceAndStopsWithIt) {
    auto output = AudioOutput::Create();
    ASSERT_TRUE(output);
    testing::TempDir dir;
    const auto path = dir / "tone.mp4";
    std::string error;
    ASSERT_TRUE(testing::MakeTestVideoWithTone(path, 160, 120, 1.0, 20, {}, &error)) << error;
    media::VideoPlayer player;
    player.SetUrl(path.string());
    player.Play();
    // Waits for either outcome, so a failed preparation is reported at once with the player's
    // error instead of running into the timeout.
    ASSERT_TRUE(WaitFor([&] { return player.isPrepared() || player.preparationFailed(); }));
    ASSERT_TRUE(player.isPrepared()) << player.error();

    media::VideoPlayer* videos[] = {&player};
    const auto id = reinterpret_cast<uintptr_t>(&player);
    const auto start = std::chrono::steady_clock::now();
    float peak = 0.0f;
    bool queued = false;
    // A real-time frame loop (the clip loops) until the tone was mixed, however slow the machine.
    for (int frame = 0; !(queued && peak > 0.05f) && std::chrono::steady_clock::now() - start < std::chrono::seconds(30);
         ++frame) {
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        player.Update(now);
        output->Update(scene, videos);
        // Remembered once seen, because the device's thread may have drained the queue by the next
        // look.
        queued = queued || output->mixer().queuedFrames(id) > 0;
        peak = std::max(peak, output->mixer().TakePeak());
        // Wake-up times are counted from the start, 33 ms for frame 0 and 990 ms for frame 29, so
        // one slow frame does not delay the later ones.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(33 * (frame + 1)));
    }
    EXPECT_TRUE(queued);
    EXPECT_GT(peak, 0.05f) << "the tone was mixed";

    player.Pause();
    player.Update(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    output->Update(scene, videos);
    const size_t held = output->mixer().queuedFrames(id);
    // Gives the device's thread time to take frames if it still would. An unchanged count then
    // shows that the queue is held, neither drained nor dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(output->mixer().queuedFrames(id), held) << "a paused video's sound waits";

    output->Update(scene, {});
    EXPECT_EQ(output->mixer().queuedFrames(id), 0u) << "a video no longer given stops sounding";
}

}  // namespace
}  // namespace orbisto::audio

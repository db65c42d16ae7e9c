// The app's sound: an SDL2 output device fed by the mixer with the playing videos and the sequences' audio tracks.
#pragma once

#include "platform/audio/audio_mixer.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orbisto::rt {
class Scene;
}
namespace orbisto::media {
class VideoPlayer;
}

namespace orbisto::audio {

// AudioOutput: the default output device of the machine, through SDL2.
//
// Supports:
//  [x] float stereo at 48 kHz, converted by SDL where the device wants another form
//  [x] the soundtracks of the video players it is given, while they play (paused players hold theirs)
//  [x] the clips that every active sequence director of the scene has audible (AudibleNow), with their
//      volumes, resampled from the clip's rate
//  [x] a master volume
//  [x] no device (a headless machine): Create() logs why and returns nothing; callers run silent
//  [ ] choosing a device, capture
//
// Threads: Create(), Update() and the rest run on the main thread; SDL's audio thread pulls the mix
// from the mixer. The destructor closes the device (after which no callback runs) before anything it
// reads goes. Video players are only read during Update(): they need not outlive the output.
class AudioOutput {
public:
    // Opens the default device. Empty, with the reason in `error` when given and a log line saying the
    // app plays without sound, when the machine has neither a sound server nor a sound card, SDL has no
    // audio driver, or the device cannot be opened. The driver can be chosen with the SDL_AUDIODRIVER
    // environment variable ("dummy" works without hardware); a chosen driver is always tried.
    static std::unique_ptr<AudioOutput> Create(std::string* error = nullptr);
    ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Once per frame, after the components have updated: takes the audio the videos handed out this
    // frame and the clips audible now in `scene`, and passes them to the device's mix. Videos not given
    // in a frame stop sounding.
    void Update(rt::Scene& scene, std::span<media::VideoPlayer* const> videos);

    void SetVolume(float volume) { mixer_.SetVolume(volume); }
    float volume() const { return mixer_.volume(); }

    // "SDL audio: <driver>, <rate> Hz, <channels> channels" for the device as opened.
    const std::string& description() const { return description_; }
    // The mixer the device pulls from (levels and queues, for diagnostics and tests).
    AudioMixer& mixer() { return mixer_; }
    const AudioMixer& mixer() const { return mixer_; }

private:
    AudioOutput() = default;

    AudioMixer mixer_;
    uint32_t device_ = 0;
    std::string description_;
    std::vector<std::vector<float>> videoAudio_;  // one buffer per video given, reused every frame
};

}  // namespace orbisto::audio

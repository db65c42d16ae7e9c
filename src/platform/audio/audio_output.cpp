// SDL2 audio device around the mixer; gathers each frame's sounds from the video players and sequence directors.
#include "platform/audio/audio_output.h"

#include "platform/media/video_player.h"
#include "platform/runtime/log.h"
#include "platform/runtime/playable_director.h"
#include "platform/runtime/scene.h"

#include <SDL.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace orbisto::audio {

namespace {

// About 21 ms per callback: short enough to follow the frame loop, long enough not to starve on a busy machine.
constexpr Uint16 kDeviceFrames = 1024;

void FillFromMixer(void* userdata, Uint8* stream, int length) {
    if (length <= 0) {
        return;
    }
    // The device was opened for floats with no changes allowed, so SDL hands over a buffer of float frames
    // (its own allocation, aligned for them).
    static_cast<AudioMixer*>(userdata)->Render(
        std::span<float>(reinterpret_cast<float*>(stream), static_cast<size_t>(length) / sizeof(float)));
}

bool Exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Whether the machine has anything to play sound on: a sound server's socket or a sound card. Without
// either, opening a device fails anyway, after the sound library has printed its complaints to stderr.
// A driver chosen through SDL_AUDIODRIVER is always tried.
bool SoundDeviceMayExist() {
    const char* driver = std::getenv("SDL_AUDIODRIVER");
    const char* server = std::getenv("PULSE_SERVER");
    if ((driver != nullptr && *driver != '\0') || (server != nullptr && *server != '\0')) {
        return true;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        const std::filesystem::path dir(runtime);
        if (Exists(dir / "pulse" / "native") || Exists(dir / "pipewire-0")) {
            return true;
        }
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/snd", ec)) {
        if (entry.path().filename().string().rfind("pcm", 0) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::unique_ptr<AudioOutput> AudioOutput::Create(std::string* error) {
    auto fail = [error](std::string reason) -> std::unique_ptr<AudioOutput> {
        rt::Log::Info("No audio output (" + reason + "); playing without sound");
        if (error != nullptr) {
            *error = std::move(reason);
        }
        return nullptr;
    };
    if (!SoundDeviceMayExist()) {
        return fail("no sound card or sound server on this machine");
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        return fail(std::string("SDL audio could not start: ") + SDL_GetError());
    }
    std::unique_ptr<AudioOutput> output(new AudioOutput());
    SDL_AudioSpec wanted{};
    wanted.freq = kMixRate;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = static_cast<Uint8>(kMixChannels);
    wanted.samples = kDeviceFrames;
    wanted.callback = &FillFromMixer;
    wanted.userdata = &output->mixer_;
    SDL_AudioSpec obtained{};
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (device == 0) {
        const std::string reason = std::string("no audio device could be opened: ") + SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return fail(reason);
    }
    output->device_ = device;
    const char* driver = SDL_GetCurrentAudioDriver();
    output->description_ = std::string("SDL audio: ") + (driver != nullptr ? driver : "unknown") + ", " +
                           std::to_string(obtained.freq) + " Hz, " + std::to_string(obtained.channels) + " channels";
    SDL_PauseAudioDevice(device, 0);
    rt::Log::Info("Audio output: " + output->description_);
    return output;
}

AudioOutput::~AudioOutput() {
    if (device_ != 0) {
        SDL_CloseAudioDevice(device_);  // waits for a running callback; none runs afterwards
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

void AudioOutput::Update(rt::Scene& scene, std::span<media::VideoPlayer* const> videos) {
    if (videoAudio_.size() < videos.size()) {
        videoAudio_.resize(videos.size());
    }
    std::vector<AudioMixer::StreamFeed> streams;
    streams.reserve(videos.size());
    for (size_t i = 0; i < videos.size(); ++i) {
        media::VideoPlayer* player = videos[i];
        if (player == nullptr) {
            continue;
        }
        auto& buffer = videoAudio_[i];
        buffer.clear();
        player->TakeAudio(buffer);
        streams.push_back({reinterpret_cast<uintptr_t>(player), buffer, player->isPlaying(), 1.0f});
    }
    std::vector<AudioMixer::ClipFeed> clips;
    for (const rt::PlayableDirector* director : scene.FindObjectsOfType<rt::PlayableDirector>()) {
        if (!director->isActiveAndEnabled()) {
            continue;
        }
        for (auto& audible : director->AudibleNow()) {
            clips.push_back({reinterpret_cast<uintptr_t>(director), std::move(audible.trackName),
                             std::move(audible.clip), audible.position, audible.volume});
        }
    }
    mixer_.Submit(streams, clips);
}

}  // namespace orbisto::audio

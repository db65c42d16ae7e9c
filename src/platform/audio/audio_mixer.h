// Mixing of the app's sounds (video soundtracks and sequence clips) into one stereo stream, apart from any device.
#pragma once

#include "platform/runtime/audio_clip.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace orbisto::audio {

// The mix is interleaved float stereo at this rate, the form the video player hands out.
inline constexpr int kMixRate = 48000;
inline constexpr int kMixChannels = 2;

// Adds a clip into `out` (interleaved stereo) starting at `cursor`, a position in the clip's frames,
// advancing `step` clip frames per output frame (the clip's rate over the mix rate) with linear
// interpolation; a mono clip goes to both channels, a wider one gives its first two. Stops at the clip's
// end, leaving the rest of `out` as it was. Returns the position after the last frame added (the cursor
// unchanged for an empty clip or a step that is not positive).
double MixClip(std::span<float> out, const rt::AudioClip& clip, double cursor, double step, float volume);
// Adds interleaved stereo `in` into `out`, scaled by `volume`, over the shorter of the two.
void MixStereo(std::span<float> out, std::span<const float> in, float volume);
// Keeps every sample within [-1, 1] (a sum of loud sources clips rather than wraps); NaN becomes 0.
void Limit(std::span<float> out);

// AudioMixer: what should sound, handed over once per frame by the main thread and mixed on demand by
// an audio thread.
//
// Supports:
//  [x] streams: audio pushed frame by frame under an id (a video's soundtrack); a playing stream is
//      consumed as the mix goes, a paused one holds its queue; what piles up beyond kStreamLatency is
//      dropped, oldest first, so a stream never lags far behind the frames that pushed it; an empty
//      queue sounds as silence
//  [x] clips: in-memory sounds played from a position (the sequence director's audio tracks); a clip
//      keeps its own play position from frame to frame, and jumps to the position it is given only when
//      the two differ by more than kClipResync (a seek, a loop, a pause held long)
//  [x] a volume per stream and clip, a master volume, limiting of the sum
//  [ ] fades, panning, effects
//
// Threads: Submit(), SetVolume() and the queries are for the main thread, Render() for the audio
// thread; they share one mutex, held for the length of a call. Clips are kept alive by the mixer while
// they sound.
class AudioMixer {
public:
    static constexpr double kStreamLatency = 0.15;
    static constexpr double kClipResync = 0.1;

    struct StreamFeed {
        uint64_t id = 0;
        std::span<const float> samples;  // interleaved stereo at kMixRate, appended to the stream's queue
        bool playing = true;
        float volume = 1.0f;
    };
    struct ClipFeed {
        uint64_t owner = 0;  // with `track` and the clip, tells one sounding clip from another
        std::string track;
        rt::AudioClipPtr clip;
        double position = 0.0;  // seconds into the clip where it should be now
        float volume = 1.0f;
    };

    // Once per frame: the streams and clips that sound now. Streams and clips not named stop (a stream's
    // queue is dropped).
    void Submit(std::span<const StreamFeed> streams, std::span<const ClipFeed> clips);
    void SetVolume(float volume);
    float volume() const;

    // Fills `out` (interleaved stereo, whole frames) with the mix; silence when nothing sounds.
    void Render(std::span<float> out);

    // Frames rendered so far, and the loudest sample rendered since the last call (a level meter).
    uint64_t framesRendered() const { return framesRendered_.load(); }
    float TakePeak();
    // Frames waiting in a stream's queue (0 for an unknown id), and the clips sounding.
    size_t queuedFrames(uint64_t streamId) const;
    size_t clipCount() const;
    // The play position of a sounding clip in seconds, or a negative value when it does not sound.
    double clipPosition(uint64_t owner, const std::string& track) const;

private:
    struct Stream {
        uint64_t id = 0;
        std::vector<float> samples;
        size_t read = 0;  // samples before this index are consumed
        bool playing = true;
        float volume = 1.0f;
        bool named = false;

        size_t frames() const { return (samples.size() - read) / kMixChannels; }
    };
    struct Voice {
        uint64_t owner = 0;
        std::string track;
        rt::AudioClipPtr clip;
        double cursor = 0.0;  // in clip frames
        float volume = 1.0f;
        bool named = false;
    };

    mutable std::mutex mutex_;
    std::vector<Stream> streams_;
    std::vector<Voice> voices_;
    float volume_ = 1.0f;
    float peak_ = 0.0f;
    std::atomic<uint64_t> framesRendered_{0};
};

}  // namespace orbisto::audio

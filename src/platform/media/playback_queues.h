// What the player's threads hand each other: decoded pictures on their way to RGBA and to the main thread,
// resampled audio, and the results of preparation.
#pragma once

#include "platform/media/ffmpeg_handles.h"
#include "platform/media/video_player.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orbisto::media::detail {

// Decoded frames kept ahead of presentation: enough to hide decoding jitter, small enough for 4K memory.
constexpr size_t kQueuedFrames = 4;
// Picture buffers kept for reuse beyond those in flight.
constexpr size_t kSpareBuffers = kQueuedFrames + 2;

constexpr int kAudioRate = VideoPlayer::kAudioSampleRate;
constexpr size_t kAudioChannels = VideoPlayer::kAudioChannels;
// Decoded audio beyond this is dropped, oldest first: a file whose audio runs far ahead of its video
// must not grow the queue without bound.
constexpr size_t kAudioQueueLimitFrames = static_cast<size_t>(kAudioRate) * 5;

enum class Phase : int { Idle, Preparing, Prepared, Failed };

struct DecodedFrame {
    double time = 0.0;          // presentation time in seconds since the start of the first pass
    std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// Decoded audio, resampled: interleaved stereo at kAudioRate, starting at `start` frames of that rate on the
// playback clock (which grows across loops like the pictures' times).
struct AudioChunk {
    int64_t start = 0;
    std::vector<float> samples;

    int64_t frames() const { return static_cast<int64_t>(samples.size() / kAudioChannels); }
    int64_t end() const { return start + frames(); }
};

// A decoded picture waiting for its conversion to RGBA.
struct ConvertJob {
    uint64_t sequence = 0;
    double time = 0.0;
    FramePtr picture;
};

// Shared by the main thread, the decoding thread and the converters. Fields under `mutex` unless
// atomic; the preparation results (error, size, duration) are written once before `phase` is released
// and never again.
struct Shared {
    std::atomic<Phase> phase{Phase::Idle};
    std::atomic<bool> stop{false};
    std::atomic<bool> looping{true};
    std::string path;

    std::string error;
    uint32_t width = 0;
    uint32_t height = 0;
    double duration = 0.0;
    bool hasAudio = false;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ConvertJob> pending;              // decoded, not yet being converted
    size_t converting = 0;                       // jobs in the hands of converters
    std::map<uint64_t, DecodedFrame> converted;  // finished out of order, waiting for their turn
    uint64_t nextToPublish = 0;
    std::deque<DecodedFrame> ready;           // in presentation order, for the main thread
    std::vector<std::vector<uint8_t>> spare;  // buffers handed back by the main thread for reuse
    bool decodingEnded = false;               // no more jobs will come
    double endTime = 0.0;                     // when ended: the time at which the last frame ends
    std::deque<AudioChunk> audio;             // decoded audio in clock order, for the main thread
    size_t audioFrames = 0;                   // frames in `audio`

    // All of the following: with `mutex` held.
    void PushAudio(AudioChunk chunk);
    void PopAudio();

    // Frames anywhere between the decoder and the main thread.
    size_t inFlight() const { return pending.size() + converting + converted.size() + ready.size(); }
    // True when the main thread has received every frame there will be.
    bool drained() const { return decodingEnded && pending.empty() && converting == 0 && converted.empty(); }

    std::vector<uint8_t> TakeSpare();
    // Keeps a picture buffer for reuse while there are fewer than kSpareBuffers.
    void KeepSpare(std::vector<uint8_t>&& buffer);

    // Moves the converted frames that are next in order to `ready`; an empty picture (a failed
    // conversion) only takes its turn.
    void Publish();
};

}  // namespace orbisto::media::detail

// Video playback from a local file into an RGBA texture, decoded on a worker thread.
#pragma once

#include "platform/runtime/texture.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orbisto::media {

namespace detail {
struct PlayerState;
}

// VideoPlayer: plays the video stream of a local file into a texture, on FFmpeg.
//
// Supports:
//  [x] any container and codec FFmpeg's libraries decode (H.264 mp4 is what the app caches)
//  [x] prepare off the main thread: open, probe and decode the first frame; a file that cannot be
//      opened or decoded (missing, truncated, not a video) ends as preparationFailed() with error()
//  [x] play, pause (holds the frame), looping at the end (default) or stopping on the last frame
//  [x] frames chosen by presentation time since play, converted to RGBA at the video's size
//  [x] audio: the best audio stream is decoded on the same worker and resampled to interleaved float
//      stereo at 48 kHz; it follows play, pause and looping on the playback clock, and a file without
//      audio (or with an audio stream that cannot be decoded) plays as a silent video
//  [ ] seeking, playback rate, URLs other than local paths
//
// Threads: every member is called on the main thread. Prepare() starts one worker thread that opens
// the file and then decodes ahead into a small bounded queue of RGBA frames (and about half a second
// of audio); Update() takes the frame due at the given time from that queue and writes it into the
// target texture, and moves the audio due into the buffer TakeAudio() empties. The destructor and
// SetUrl() stop and join the worker.
//
// Lifetime: the target texture is shared with its other users; the player writes it only inside
// Update() and SetTargetTexture(). A texture whose size differs from the video's is resized to it.
class VideoPlayer {
public:
    VideoPlayer();
    ~VideoPlayer();
    VideoPlayer(VideoPlayer&&) noexcept;
    VideoPlayer& operator=(VideoPlayer&&) noexcept;
    VideoPlayer(const VideoPlayer&) = delete;
    VideoPlayer& operator=(const VideoPlayer&) = delete;

    // A new source resets the player (stopped, not prepared, nothing decoded).
    void SetUrl(std::string path);
    const std::string& url() const;

    // Starts preparing in the background; no effect while preparing or prepared.
    void Prepare();
    bool isPreparing() const;
    bool isPrepared() const;
    bool preparationFailed() const;
    // Why preparation failed ("" otherwise), e.g. "Cannot open /x.mp4: No such file or directory".
    const std::string& error() const;

    // Video size in pixels; 0 until prepared.
    uint32_t width() const;
    uint32_t height() const;
    // Length of one pass through the video in seconds, as announced by the file; 0 until prepared.
    double duration() const;

    void SetTargetTexture(rt::TexturePtr texture);
    const rt::TexturePtr& targetTexture() const;

    // Play() before preparation also prepares; playback starts with the first frame once prepared.
    void Play();
    void Pause();
    bool isPlaying() const;
    bool isLooping() const;
    void SetLooping(bool looping);

    // Once per frame on the main thread with the frame clock's time: advances the playback time while
    // playing and writes the frame due into the target texture. Time that passes while paused, or
    // before the first Update() after Play(), is not counted.
    void Update(double nowSeconds);

    // Playback position in seconds since the start of the first pass (grows across loops).
    double time() const;
    // Frames written into the target texture so far.
    uint64_t framesPresented() const;
    // Media time (on the same clock as time(), passes included) of the frame in the texture; -1 before the first.
    double presentedFrameTime() const;

    // Audio comes out in this form, whatever the file holds.
    static constexpr int kAudioSampleRate = 48000;
    static constexpr int kAudioChannels = 2;
    // Audio is handed out this far ahead of time(), so that an output device has it before it is due.
    static constexpr double kAudioLeadSeconds = 0.08;

    // Whether the file has an audio stream that decodes; false until prepared.
    bool hasAudio() const;
    // Appends to `out` the audio that became due in the Update() calls since the last call, as interleaved
    // stereo float samples at kAudioSampleRate, and returns its number of frames (0 while paused).
    // `startTime`, when given, receives the playback time of the first frame appended (unchanged when
    // none). The samples run without a break along the playback clock: gaps in the file are filled with
    // silence, overlaps dropped, and after a stall of more than 0.1 s the audio skips to the clock.
    // A player gathers audio only once TakeAudio() has been called; audio not taken within half a second
    // is dropped, oldest first.
    size_t TakeAudio(std::vector<float>& out, double* startTime = nullptr);

private:
    std::unique_ptr<detail::PlayerState> state_;
};

}  // namespace orbisto::media

// Video playback from a local file into an RGBA texture, decoded on a worker thread.
#pragma once

#include "platform/runtime/texture.h"

#include <cstdint>
#include <memory>
#include <string>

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
//  [ ] audio: audio streams are ignored for now; an audio sink fed by the same demuxer can be added
//      without changing this interface (the worker owns the demuxer)
//  [ ] seeking, playback rate, URLs other than local paths
//
// Threads: every member is called on the main thread. Prepare() starts one worker thread that opens
// the file and then decodes ahead into a small bounded queue of RGBA frames; Update() takes the frame
// due at the given time from that queue and writes it into the target texture. The destructor and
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

private:
    std::unique_ptr<detail::PlayerState> state_;
};

}  // namespace orbisto::media

// Checks an uploaded or given video with the FFmpeg libraries and stores it in the form the app streams:
// H.264 video (AAC audio, if any) in an MP4 whose index (moov) comes before the media data.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Supports: any container and codec the installed FFmpeg can open and decode; a source that already holds
// H.264 (and AAC or no audio) is copied packet by packet into a new MP4, anything else is decoded and
// encoded again (H.264 with libx264, AAC with FFmpeg's own encoder). A file is accepted only if at least
// one video frame decodes. Thread guarantees: stateless; calls on different files may run at once.
namespace orbisto::server {

struct VideoFacts {
    int width = 0;
    int height = 0;
    double duration_seconds = 0.0;  // 0 when the container does not tell
    std::string container;          // FFmpeg's name, e.g. "mov,mp4,m4a,3gp,3g2,mj2" or "avi"
    std::string video_codec;        // e.g. "h264"
    std::string audio_codec;        // empty without an audio stream
    bool ready = false;             // H.264 (+ AAC) already: copied, not encoded again
};

inline constexpr int kMaxVideoSide = 4096;

// Opens the file and decodes its first video frame. nullopt with the reason otherwise. Reasons speak of
// the file as "it" and name no path: the caller names the file ("--video F: ...").
std::optional<VideoFacts> ProbeVideo(const std::filesystem::path& path, std::string* error);

// Called with the share done, 0..1, now and then while a video is converted.
using VideoProgress = std::function<void(double)>;

// Writes `source` to `destination` as an MP4 with the moov atom first (copied or converted, see above).
// On failure `destination` does not exist and `error` says why.
std::optional<VideoFacts> StoreVideoAsMp4(const std::filesystem::path& source, const std::filesystem::path& destination,
                                          const VideoProgress& progress, std::string* error);

}  // namespace orbisto::server

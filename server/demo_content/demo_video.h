// Short procedural demo videos (moving shapes, a frame counter, colour bars), H.264 in MP4.
#pragma once

#include <filesystem>
#include <string>

// Thread guarantees: each call writes its own file; calls for different files may run at once.
namespace orbisto::demo {

struct VideoParams {
    int width = 1280;
    int height = 720;
    int frames = 50;
    int fps = 25;
    std::string label;
};

// Writes the video to `path` (H.264, or MPEG-4 part 2 where no H.264 encoder is present).
// False with a reason in `error` when no encoder could write the file.
bool WriteDemoVideo(const std::filesystem::path& path, const VideoParams& params, std::string* error);

}  // namespace orbisto::demo

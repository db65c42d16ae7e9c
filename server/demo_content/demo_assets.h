// The demo content set: marker pictures, videos and a manifest saying what each marker shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Layout of an assets folder: manifest.json, markers/<name>.png, videos/<name>.mp4. Paths in the
// manifest are relative to the folder. Thread guarantees: one writer per folder at a time.
namespace orbisto::demo {

struct DemoMarker {
    std::string name;
    std::string image;    // relative path of the marker picture
    std::string content;  // "video", "model" or "special"
    std::string video;    // relative path of the video (video only)
    std::int64_t aspect_mode = 3;
    std::string transform;  // JSON text of the placement, may be empty
    std::string special_template;
    int clip = 0;
};

struct DemoManifest {
    std::vector<DemoMarker> markers;
};

struct DemoOptions {
    int marker_size = 640;    // longer side of the marker pictures
    int video_scale_div = 1;  // 1: 1280x720 and 720x1280; 4: 320x180 and 180x320 (fast tests)
    int video_frames = 50;
};

// Writes every asset and the manifest into `dir` (created if missing).
std::optional<DemoManifest> WriteDemoAssets(const std::filesystem::path& dir, const DemoOptions& options,
                                            std::string* error);

// Reads `dir`/manifest.json; nullopt with a reason when it is missing or malformed.
std::optional<DemoManifest> ReadDemoManifest(const std::filesystem::path& dir, std::string* error);

}  // namespace orbisto::demo

// What the server knows about one registered marker: identity, picture, content and placement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbisto::server {

enum class ContentKind { Video, Model, Special };

// The wire name of a content kind ("video", "model", "special").
std::string_view ContentKindName(ContentKind kind);
std::optional<ContentKind> ContentKindFromName(std::string_view name);

struct Vec3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Placement of the content under the marker; a missing scale means "as authored" (1, 1, 1).
struct Placement {
    Vec3 position;
    Vec3 rotation;  // Euler angles in degrees
    Vec3 scale{1.0f, 1.0f, 1.0f};
};

struct MarkerRecord {
    std::string uid;
    std::string name;
    ContentKind kind = ContentKind::Model;
    std::string image_file;  // file name inside the markers folder
    std::string video_file;  // file name inside the media folder (video only)
    std::int64_t aspect_mode = 0;
    Placement placement;
    std::string special_template;   // special only
    std::int32_t special_clip = 0;  // special only
    std::int64_t created_at = 0;    // Unix seconds
};

}  // namespace orbisto::server

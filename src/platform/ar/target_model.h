// What the tracker knows about one marker picture: keypoints with descriptors, and tracking templates.
#pragma once

// Built once per target (costly: run it on a worker), then shared read-only between the frame loop
// and the detection worker.
// Coordinates: "base" continuous pixels of the picture shrunk so that its longer side is at most
// kBaseSide; corners of the base rectangle are the corners of the picture as given.
// Threads: BuildTargetModel is reentrant; a built model is immutable and safe to read from any thread.

#include "platform/ar/image.h"

#include <glm/glm.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ar {

inline constexpr int kBaseSide = 640;
inline constexpr int kDescriptorBytes = 32;

// The picture at one size, for frame-to-frame alignment.
struct TemplateLevel {
    Image gray;           // Gray8
    double scaleX = 1.0;  // level pixels per base pixel
    double scaleY = 1.0;
    std::vector<glm::vec2> points;  // points worth following, pixel-centre coordinates of the level
    float mean = 0.0f;              // grey statistics, for brightness compensation
    float deviation = 1.0f;
};

struct TargetModel {
    int pictureWidth = 0;  // the picture as given
    int pictureHeight = 0;
    int baseWidth = 0;
    int baseHeight = 0;
    std::vector<glm::vec2> keypoints;       // base continuous coordinates
    std::vector<std::uint8_t> descriptors;  // kDescriptorBytes per keypoint
    std::vector<int> spots;                 // per keypoint: one id for keypoints of one spot at several scales
    std::vector<TemplateLevel> levels;      // largest first; each has enough points

    std::size_t KeypointCount() const { return keypoints.size(); }
};

// Extracts keypoints and templates. Fails (nullopt and the reason in `error`) for an empty picture
// or one with too little texture to be found again.
std::optional<TargetModel> BuildTargetModel(const Image& picture, std::string* error = nullptr);

}  // namespace ar

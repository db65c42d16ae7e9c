// Local image features of one picture in our own types, and their compact stored form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orbisto::recognition {

struct FeaturePoint {
    float x = 0.0f;
    float y = 0.0f;
    float size = 0.0f;  // the patch's diameter on the picture; 0 for a feature of a simulated look at it
    float angle = 0.0f;
    float response = 0.0f;
    std::int32_t octave = 0;
};

// Binary descriptors of kDescriptorBytes each, one per point, in the same order.
struct FeatureSet {
    static constexpr std::size_t kDescriptorBytes = 32;

    int image_width = 0;  // size of the picture the points refer to (after the index's downscale)
    int image_height = 0;
    std::vector<FeaturePoint> points;
    std::vector<std::uint8_t> descriptors;

    std::size_t Count() const { return points.size(); }
    bool Consistent() const { return descriptors.size() == points.size() * kDescriptorBytes; }
};

// Stored form of the points (descriptors are stored as they are); byte order of this machine.
std::vector<std::uint8_t> SerializePoints(const std::vector<FeaturePoint>& points);
std::optional<std::vector<FeaturePoint>> DeserializePoints(std::span<const std::uint8_t> bytes);

}  // namespace orbisto::recognition

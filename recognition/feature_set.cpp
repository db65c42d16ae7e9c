// Local image features of one picture in our own types, and their compact stored form.
#include "recognition/feature_set.h"

#include <cstring>

namespace orbisto::recognition {
namespace {
// Packs feature points into a flat byte array and back, one 24-byte record each: five 4-byte
// floats, then the octave. Records carry no header, count or version and use the machine's byte
// order, so both directions must agree on this layout.
constexpr std::size_t kPointBytes = 5 * sizeof(float) + sizeof(std::int32_t);
}

std::vector<std::uint8_t> SerializePoints(const std::vector<FeaturePoint>& points) {
    std::vector<std::uint8_t> out(points.size() * kPointBytes);
    std::uint8_t* at = out.data();
    for (const FeaturePoint& p : points) {
        // This order is the stored format; DeserializePoints reads the same slots by index.
        const float values[5] = {p.x, p.y, p.size, p.angle, p.response};
        std::memcpy(at, values, sizeof values);
        std::memcpy(at + sizeof values, &p.octave, sizeof p.octave);
        at += kPointBytes;
    }
    return out;
}

std::optional<std::vector<FeaturePoint>> DeserializePoints(std::span<const std::uint8_t> bytes) {
    // The point count comes from the length alone: 48 bytes give two points, 50 give nullopt, and
    // empty input gives an empty list.
    if (bytes.size() % kPointBytes != 0) return std::nullopt;
    std::vector<FeaturePoint> out(bytes.size() / kPointBytes);
    const std::uint8_t* at = bytes.data();
    for (FeaturePoint& p : out) {
        float values[5];
        // Copying avoids reading floats through a possibly unaligned byte pointer.
        std::memcpy(values, at, sizeof values);
        std::memcpy(&p.octave, at + sizeof values, sizeof p.octave);
        p.x = values[0];
        p.y = values[1];
        p.size = values[2];
        p.angle = values[3];
        p.response = values[4];
        at += kPointBytes;
    }
    return out;
}

}  // namespace orbisto::recognition

// Curves of one float over time: keys with tangents, evaluated piecewise as cubic Hermite segments.
#pragma once

#include <vector>

namespace orbisto::rt {

// One key of a curve. Tangents are slopes (value per second); an infinite tangent on either side of a
// segment makes that segment a step that holds the left key's value.
struct Keyframe {
    float time = 0.0f;
    float value = 0.0f;
    float inTangent = 0.0f;
    float outTangent = 0.0f;
};

// Keys are kept sorted by time. Before the first key the curve holds the first value, after the last key
// the last value; an empty curve evaluates to 0. Plain value type, safe to copy between threads.
class AnimationCurve {
public:
    AnimationCurve() = default;
    explicit AnimationCurve(std::vector<Keyframe> keys);

    // Two keys with flat tangents: a smooth start and a smooth stop.
    static AnimationCurve EaseInOut(float timeStart, float valueStart, float timeEnd, float valueEnd);
    // Two keys joined by a straight line.
    static AnimationCurve Linear(float timeStart, float valueStart, float timeEnd, float valueEnd);
    // Keys joined by steps: each value holds until the next key.
    static AnimationCurve Steps(const std::vector<std::pair<float, float>>& timeValues);
    // Keys joined by straight lines.
    static AnimationCurve Polyline(const std::vector<std::pair<float, float>>& timeValues);

    float Evaluate(float time) const;
    // Inserts the key in time order; a key at the same time as an existing one replaces it.
    void AddKey(const Keyframe& key);
    const std::vector<Keyframe>& keys() const { return keys_; }
    // Time of the last key (0 when empty).
    float duration() const { return keys_.empty() ? 0.0f : keys_.back().time; }

private:
    std::vector<Keyframe> keys_;
};

}  // namespace orbisto::rt

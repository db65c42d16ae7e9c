// Hermite evaluation of keyed curves.
#include "platform/runtime/curve.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orbisto::rt {

// Stores keys sorted by time and turns them into a value at any moment. The constructor and the
// factories pass their keys through AddKey, which holds keys_ in order with one key per time.
// Evaluate relies on that order for its binary search, and Polyline relies on it when it derives
// slopes from neighbouring keys.
AnimationCurve::AnimationCurve(std::vector<Keyframe> keys) {
    for (const auto& k : keys) {
        AddKey(k);
    }
}

AnimationCurve AnimationCurve::EaseInOut(float timeStart, float valueStart, float timeEnd, float valueEnd) {
    return AnimationCurve({{timeStart, valueStart, 0.0f, 0.0f}, {timeEnd, valueEnd, 0.0f, 0.0f}});
}

AnimationCurve AnimationCurve::Linear(float timeStart, float valueStart, float timeEnd, float valueEnd) {
    const float dt = timeEnd - timeStart;
    // With equal times the second key replaces the first, so the curve is constant at valueEnd.
    const float slope = dt != 0.0f ? (valueEnd - valueStart) / dt : 0.0f;
    return AnimationCurve({{timeStart, valueStart, slope, slope}, {timeEnd, valueEnd, slope, slope}});
}

AnimationCurve AnimationCurve::Steps(const std::vector<std::pair<float, float>>& timeValues) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    AnimationCurve curve;
    for (const auto& [t, v] : timeValues) {
        curve.AddKey({t, v, inf, inf});
    }
    return curve;
}

AnimationCurve AnimationCurve::Polyline(const std::vector<std::pair<float, float>>& timeValues) {
    AnimationCurve curve;
    for (const auto& [t, v] : timeValues) {
        curve.AddKey({t, v, 0.0f, 0.0f});
    }
    auto& k = curve.keys_;
    // Slopes are taken from the stored keys, not the input, because AddKey may have reordered or
    // merged them.
    for (size_t i = 0; i < k.size(); ++i) {
        if (i > 0) {
            const float dt = k[i].time - k[i - 1].time;
            k[i].inTangent = dt > 0.0f ? (k[i].value - k[i - 1].value) / dt : 0.0f;
        }
        if (i + 1 < k.size()) {
            const float dt = k[i + 1].time - k[i].time;
            k[i].outTangent = dt > 0.0f ? (k[i + 1].value - k[i].value) / dt : 0.0f;
        }
    }
    return curve;
}

void AnimationCurve::AddKey(const Keyframe& key) {
    auto it =
        std::lower_bound(keys_.begin(), keys_.end(), key.time, [](const Keyframe& k, float t) { return k.time < t; });
    if (it != keys_.end() && it->time == key.time) {
        *it = key;
    } else {
        keys_.insert(it, key);
    }
}

float AnimationCurve::Evaluate(float time) const {
    if (keys_.empty()) {
        return 0.0f;
    }
    // NaN must stop here: it fails both range tests, and the search below would then return end().
    if (std::isnan(time) || time <= keys_.front().time) {
        return keys_.front().value;
    }
    if (time >= keys_.back().time) {
        return keys_.back().value;
    }
    auto right =
        std::upper_bound(keys_.begin(), keys_.end(), time, [](float t, const Keyframe& k) { return t < k.time; });
    // The time now lies strictly between the first and last key, so both neighbours exist.
    const Keyframe& k1 = *right;
    const Keyframe& k0 = *(right - 1);
    const float dt = k1.time - k0.time;
    if (dt <= 0.0f || std::isinf(k0.outTangent) || std::isinf(k1.inTangent)) {
        return k0.value;
    }
    const float s = (time - k0.time) / dt;
    const float s2 = s * s;
    const float s3 = s2 * s;
    const float h00 = 2.0f * s3 - 3.0f * s2 + 1.0f;
    const float h10 = s3 - 2.0f * s2 + s;
    const float h01 = -2.0f * s3 + 3.0f * s2;
    const float h11 = s3 - s2;
    // Tangents are per unit of time while s runs from 0 to 1, hence the factor dt. For keys (0, 0)
    // and (2, 4) with slopes 2, time 1 gives s = 0.5 and 0 + 0.5 + 2 - 0.5 = 2.
    return h00 * k0.value + h10 * dt * k0.outTangent + h01 * k1.value + h11 * dt * k1.inTangent;
}

}  // namespace orbisto::rt

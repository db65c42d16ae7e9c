// The Hamming distance between two binary feature descriptors, the inner loop of recognition.
#pragma once

#include <cstdint>
#include <cstring>

#include "recognition/feature_set.h"

namespace orbisto::recognition {

// `a` and `b` point at FeatureSet::kDescriptorBytes bytes each (no alignment needed).
[[gnu::always_inline]] inline int DescriptorDistance(const std::uint8_t* a, const std::uint8_t* b) {
    int d = 0;
    for (std::size_t i = 0; i < FeatureSet::kDescriptorBytes; i += 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        d += __builtin_popcountll(x ^ y);
    }
    return d;
}

}  // namespace orbisto::recognition

#pragma once
// Random binary descriptors for the recognition engine's tests: the same bytes for a seed.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "recognition/feature_set.h"

namespace orbisto::testing {

inline std::vector<std::uint8_t> RandomDescriptors(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(count * recognition::FeatureSet::kDescriptorBytes);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

}  // namespace orbisto::testing

// Nearest and second-nearest neighbours of binary descriptors by Hamming distance (brute force).
#pragma once

// Uses the CPU's population-count instructions where it has them (eight descriptors at a time with
// AVX-512, else one; checked at run time).
// Threads: reentrant.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ar {

struct DescriptorMatch {
    int query = 0;
    int best = -1;  // index into the train set, -1 when the train set is empty
    int bestDistance = 1 << 20;
    int second = -1;  // -1 when the train set has no descriptor of another group
    int secondDistance = 1 << 20;
};

// For each of `queryCount` descriptors of 32 bytes in `query`, the nearest of `trainCount` in
// `train`, and the nearest of another group than the nearest's. Both buffers hold descriptors back to
// back. `trainGroups` (trainCount entries, or null: every descriptor its own group) lets descriptors
// of one spot seen at several scales count as one, so that they do not defeat a ratio test.
std::vector<DescriptorMatch> MatchDescriptors(const std::uint8_t* query, std::size_t queryCount,
                                              const std::uint8_t* train, std::size_t trainCount,
                                              const int* trainGroups = nullptr);

}  // namespace ar

// Wide Hamming kernels for the two hot loops of a query: the nearest of many descriptors (the frame
// features' words) and the close signatures of a posting list (the votes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Every kernel gives exactly the answer of a plain loop over the descriptors in order (the first of
// equally near ones), whichever path ActiveHammingPath() picks. Thread guarantees: immutable once made;
// const members are safe from any number of threads.
namespace orbisto::recognition {

// Descriptors of 32 bytes laid out word by word in blocks of eight, so that one vector instruction
// counts the bits of one 64-bit word of eight descriptors.
class DescriptorBlocks {
public:
    static constexpr std::size_t kBytes = 32;
    static constexpr std::size_t kLanes = 8;
    static constexpr std::size_t kWords = kBytes / 8;

    DescriptorBlocks() = default;
    // `descriptors` holds Count() * kBytes bytes, one descriptor after another.
    explicit DescriptorBlocks(std::span<const std::uint8_t> descriptors);

    std::size_t Count() const { return count_; }
    // The place of the nearest descriptor to `query` (kBytes bytes); 0 when there is none.
    int Nearest(const std::uint8_t* query) const;
    // Every descriptor's distance to `query`, written to `out` (room for Count()).
    void Distances(const std::uint8_t* query, std::uint16_t* out) const;

private:
    std::size_t count_ = 0;
    std::vector<std::uint64_t> words_;  // block b, word w, lane l at (b * kWords + w) * kLanes + l
};

// The keys among `keys[0, count)` whose bits under `mask` lie within `threshold` bits of `signature`'s:
// their places (ascending) and distances, written to `places` and `distances` (room for `count`);
// returns how many.
std::size_t CloseSignatures(const std::uint64_t* keys, std::size_t count, std::uint64_t signature,
                            std::uint64_t mask, int threshold, std::uint32_t* places, std::uint8_t* distances);

}  // namespace orbisto::recognition

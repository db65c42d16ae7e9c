// Brute-force Hamming matching with run-time selection of the popcount instruction.
#include "platform/ar/hamming_matcher.h"

#include <cstring>

namespace ar {
namespace {

constexpr std::size_t kWords = 4;  // 32-byte descriptors as four 64-bit words

// Always inlined, so that each caller below compiles the popcounts for its own instruction set.
__attribute__((always_inline)) inline void MatchAll(const std::uint64_t* q, std::size_t queryCount, const std::uint64_t* t,
                                                     std::size_t trainCount, const int* groups, std::vector<DescriptorMatch>& out) {
    for (std::size_t i = 0; i < queryCount; ++i) {
        const std::uint64_t* a = q + i * kWords;
        int best = 1 << 20, second = 1 << 20, bestIndex = -1, secondIndex = -1, bestGroup = -1;
        for (std::size_t j = 0; j < trainCount; ++j) {
            const std::uint64_t* b = t + j * kWords;
            const int d = __builtin_popcountll(a[0] ^ b[0]) + __builtin_popcountll(a[1] ^ b[1]) +
                          __builtin_popcountll(a[2] ^ b[2]) + __builtin_popcountll(a[3] ^ b[3]);
            if (d >= second) continue;
            const int group = groups ? groups[j] : static_cast<int>(j);
            if (d < best) {
                // The old best stays the runner-up only when it belongs to another group than the new one.
                if (group != bestGroup) {
                    second = best;
                    secondIndex = bestIndex;
                }
                best = d;
                bestIndex = static_cast<int>(j);
                bestGroup = group;
            } else if (group != bestGroup) {
                second = d;
                secondIndex = static_cast<int>(j);
            }
        }
        out[i] = {static_cast<int>(i), bestIndex, best, secondIndex, second};
    }
}

__attribute__((target("popcnt"))) void MatchWithInstruction(const std::uint64_t* q, std::size_t nq, const std::uint64_t* t,
                                                             std::size_t nt, const int* groups, std::vector<DescriptorMatch>& out) {
    MatchAll(q, nq, t, nt, groups, out);
}

void MatchPortable(const std::uint64_t* q, std::size_t nq, const std::uint64_t* t, std::size_t nt, const int* groups,
                   std::vector<DescriptorMatch>& out) {
    MatchAll(q, nq, t, nt, groups, out);
}

bool HasPopcount() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("popcnt");
    return has;
#else
    return false;
#endif
}

std::vector<std::uint64_t> Words(const std::uint8_t* bytes, std::size_t count) {
    std::vector<std::uint64_t> words(count * kWords);
    if (count) std::memcpy(words.data(), bytes, count * kWords * sizeof(std::uint64_t));
    return words;
}

}  // namespace

std::vector<DescriptorMatch> MatchDescriptors(const std::uint8_t* query, std::size_t queryCount, const std::uint8_t* train,
                                              std::size_t trainCount, const int* trainGroups) {
    std::vector<DescriptorMatch> out(queryCount);
    if (queryCount == 0) return out;
    // Copies give aligned words whatever the buffers' alignment.
    const std::vector<std::uint64_t> q = Words(query, queryCount);
    const std::vector<std::uint64_t> t = Words(train, trainCount);
#if defined(__x86_64__) || defined(__i386__)
    if (HasPopcount()) {
        MatchWithInstruction(q.data(), queryCount, t.data(), trainCount, trainGroups, out);
        return out;
    }
#endif
    MatchPortable(q.data(), queryCount, t.data(), trainCount, trainGroups, out);
    return out;
}

}  // namespace ar

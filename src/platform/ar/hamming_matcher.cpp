// Brute-force Hamming matching with run-time selection of the popcount instructions.
#include "platform/ar/hamming_matcher.h"
#include "recognition/popcount_dispatch.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstring>

namespace ar {
namespace {

constexpr std::size_t kWords = 4;  // 32-byte descriptors as four 64-bit words

// The nearest descriptor and the nearest of another group, as candidates come in.
struct NearestTwo {
    int best = 1 << 20;
    int second = 1 << 20;
    int bestIndex = -1;
    int secondIndex = -1;
    int bestGroup = -1;

    __attribute__((always_inline)) void Consider(int d, int index, int group) {
        if (d >= second) return;
        if (d < best) {
            // The old best stays the runner-up only when it belongs to another group than the new one.
            if (group != bestGroup) {
                second = best;
                secondIndex = bestIndex;
            }
            best = d;
            bestIndex = index;
            bestGroup = group;
        } else if (group != bestGroup) {
            second = d;
            secondIndex = index;
        }
    }
};

// Always inlined, so that each caller below compiles the popcounts for its own instruction set.
__attribute__((always_inline)) inline void MatchAll(const std::uint64_t* q, std::size_t queryCount,
                                                    const std::uint64_t* t, std::size_t trainCount, const int* groups,
                                                    std::vector<DescriptorMatch>& out) {
    for (std::size_t i = 0; i < queryCount; ++i) {
        const std::uint64_t* a = q + i * kWords;
        NearestTwo n;
        for (std::size_t j = 0; j < trainCount; ++j) {
            const std::uint64_t* b = t + j * kWords;
            const int d = __builtin_popcountll(a[0] ^ b[0]) + __builtin_popcountll(a[1] ^ b[1]) +
                          __builtin_popcountll(a[2] ^ b[2]) + __builtin_popcountll(a[3] ^ b[3]);
            n.Consider(d, static_cast<int>(j), groups ? groups[j] : static_cast<int>(j));
        }
        out[i] = {static_cast<int>(i), n.bestIndex, n.best, n.secondIndex, n.second};
    }
}

ORBISTO_POPCOUNT_TARGET void MatchWithInstruction(const std::uint64_t* q, std::size_t nq,
                                                            const std::uint64_t* t, std::size_t nt, const int* groups,
                                                            std::vector<DescriptorMatch>& out) {
    MatchAll(q, nq, t, nt, groups, out);
}

void MatchPortable(const std::uint64_t* q, std::size_t nq, const std::uint64_t* t, std::size_t nt, const int* groups,
                   std::vector<DescriptorMatch>& out) {
    MatchAll(q, nq, t, nt, groups, out);
}

#if defined(__x86_64__)
constexpr std::size_t kLanes = 8;

// Eight train descriptors at a time: the train set laid out word by word in blocks of eight, so one
// vector instruction counts the bits of one word of eight descriptors; the few candidates that beat
// the runner-up are then taken one by one.
__attribute__((target("avx512f,avx512vpopcntdq"))) void MatchEightWide(const std::uint64_t* q, std::size_t nq,
                                                                       const std::uint64_t* t, std::size_t nt,
                                                                       const int* groups,
                                                                       std::vector<DescriptorMatch>& out) {
    const std::size_t blocks = (nt + kLanes - 1) / kLanes;
    std::vector<std::uint64_t> lanes(blocks * kWords * kLanes, 0);
    for (std::size_t j = 0; j < nt; ++j) {
        for (std::size_t w = 0; w < kWords; ++w)
            lanes[(j / kLanes) * kWords * kLanes + w * kLanes + j % kLanes] = t[j * kWords + w];
    }
    const __mmask8 lastValid = static_cast<__mmask8>(nt % kLanes == 0 ? 0xFF : (1u << (nt % kLanes)) - 1u);
    alignas(64) long long distances[kLanes];
    for (std::size_t i = 0; i < nq; ++i) {
        const std::uint64_t* a = q + i * kWords;
        const __m512i a0 = _mm512_set1_epi64(static_cast<long long>(a[0]));
        const __m512i a1 = _mm512_set1_epi64(static_cast<long long>(a[1]));
        const __m512i a2 = _mm512_set1_epi64(static_cast<long long>(a[2]));
        const __m512i a3 = _mm512_set1_epi64(static_cast<long long>(a[3]));
        NearestTwo n;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::uint64_t* l = lanes.data() + b * kWords * kLanes;
            __m512i d = _mm512_popcnt_epi64(_mm512_xor_si512(a0, _mm512_loadu_si512(l)));
            d = _mm512_add_epi64(d, _mm512_popcnt_epi64(_mm512_xor_si512(a1, _mm512_loadu_si512(l + kLanes))));
            d = _mm512_add_epi64(d, _mm512_popcnt_epi64(_mm512_xor_si512(a2, _mm512_loadu_si512(l + 2 * kLanes))));
            d = _mm512_add_epi64(d, _mm512_popcnt_epi64(_mm512_xor_si512(a3, _mm512_loadu_si512(l + 3 * kLanes))));
            __mmask8 closer = _mm512_cmplt_epi64_mask(d, _mm512_set1_epi64(n.second));
            if (b + 1 == blocks) closer &= lastValid;
            if (!closer) continue;
            _mm512_store_si512(distances, d);
            for (unsigned m = closer; m != 0; m &= m - 1) {
                const std::size_t j = b * kLanes + static_cast<std::size_t>(__builtin_ctz(m));
                n.Consider(static_cast<int>(distances[j % kLanes]), static_cast<int>(j),
                           groups ? groups[j] : static_cast<int>(j));
            }
        }
        out[i] = {static_cast<int>(i), n.bestIndex, n.best, n.secondIndex, n.second};
    }
}
#endif

bool HasPopcount() {
    return orbisto::recognition::UsePopcountInstruction();
}

#if defined(__x86_64__)
bool HasWidePopcount() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
    return has && orbisto::recognition::UsePopcountInstruction();
}
#endif

std::vector<std::uint64_t> Words(const std::uint8_t* bytes, std::size_t count) {
    std::vector<std::uint64_t> words(count * kWords);
    if (count) std::memcpy(words.data(), bytes, count * kWords * sizeof(std::uint64_t));
    return words;
}

}  // namespace

std::vector<DescriptorMatch> MatchDescriptors(const std::uint8_t* query, std::size_t queryCount,
                                              const std::uint8_t* train, std::size_t trainCount,
                                              const int* trainGroups) {
    std::vector<DescriptorMatch> out(queryCount);
    if (queryCount == 0) return out;
    // Copies give aligned words whatever the buffers' alignment.
    const std::vector<std::uint64_t> q = Words(query, queryCount);
    const std::vector<std::uint64_t> t = Words(train, trainCount);
#if defined(__x86_64__)
    if (HasWidePopcount() && trainCount >= kLanes) {
        MatchEightWide(q.data(), queryCount, t.data(), trainCount, trainGroups, out);
        return out;
    }
#endif
    // Elsewhere both builds are one and the same; the branch keeps every kernel in use there too.
    if (HasPopcount()) {
        MatchWithInstruction(q.data(), queryCount, t.data(), trainCount, trainGroups, out);
        return out;
    }
    MatchPortable(q.data(), queryCount, t.data(), trainCount, trainGroups, out);
    return out;
}

}  // namespace ar

// Wide Hamming kernels for the two hot loops of a query.
#include "recognition/hamming_kernels.h"

#include "recognition/popcount_dispatch.h"

#if ORBISTO_HAS_WIDE_HAMMING
#include <immintrin.h>
#endif

#include <bit>
#include <climits>
#include <cstring>

namespace orbisto::recognition {
namespace {

// Measures how many bits differ between a 256-bit query and stored descriptors, and picks out
// 64-bit keys that lie close to a signature. The constructor spreads the descriptors over blocks
// of eight lanes, and the descriptor kernels depend on that layout. Nearest, Distances and
// CloseSignatures ask ActiveHammingPath() on entry and hand the whole job to one kernel. The wide
// kernels take full groups of lanes and leave the remainder to the plain loops, which continue at
// the place where the vectors stopped. Ties and output order must therefore come out the same on
// the plain, AVX2 and AVX-512 paths.
constexpr std::size_t kLanes = DescriptorBlocks::kLanes;
constexpr std::size_t kWords = DescriptorBlocks::kWords;
// 8 lanes of 4 words make 32 words. Descriptor 13 lies in block 1, lane 5, so its word 2 is
// words[32 + 2 * 8 + 5], that is words[53].
constexpr std::size_t kBlockWords = kLanes * kWords;

// The nearest so far: a lane's best replaces it only when strictly nearer, or as near from an earlier
// place (lanes are combined out of order).
struct Best {
    // Larger than any real distance (at most 256), so the first real offer wins. With no offers at
    // all, place stays 0, which is what Nearest returns for an empty set.
    int distance = INT_MAX;
    int place = 0;

    void Offer(int d, int at) {
        // Lane 3 may offer distance 40 at place 19 before lane 5 offers 40 at place 13. The second
        // test then moves the answer to 13, as a loop in place order would have found it.
        if (d < distance || (d == distance && at < place)) {
            distance = d;
            place = at;
        }
    }
};

// Neighbouring words of one descriptor are kLanes apart, hence the stride. Forced inlining lets
// the bit count be compiled for the instruction set of the function it lands in.
[[gnu::always_inline]] inline int LaneDistance(const std::uint64_t* block, const std::uint64_t* q, std::size_t lane) {
    int d = 0;
    for (std::size_t w = 0; w < kWords; ++w) d += __builtin_popcountll(q[w] ^ block[w * kLanes + lane]);
    return d;
}

// The lanes from `from` on, one by one: the whole set on the plain paths, the tail on the wide ones.
[[gnu::always_inline]] inline void NearestPlainBody(const std::uint64_t* words, std::size_t from, std::size_t count,
                                                    const std::uint64_t* q, Best& best) {
    // Places are absolute, not relative to `from`, so a tail's offers can be compared directly
    // with those of the vector part.
    for (std::size_t j = from; j < count; ++j) {
        best.Offer(LaneDistance(words + (j / kLanes) * kBlockWords, q, j % kLanes), static_cast<int>(j));
    }
}
// The wide kernels call this same body as NearestPlainWithInstruction for their tails, so a change
// to the body changes both uses.
ORBISTO_POPCOUNT_KERNEL(void, NearestPlain,
                        (const std::uint64_t* words, std::size_t from, std::size_t count, const std::uint64_t* q,
                         Best& best),
                        (words, from, count, q, best))

[[gnu::always_inline]] inline void DistancesPlainBody(const std::uint64_t* words, std::size_t from, std::size_t count,
                                                      const std::uint64_t* q, std::uint16_t* out) {
    // Writes out[j] by absolute place, so a tail lands right behind the vector part's results. A
    // distance can reach 256, one more than a byte holds, hence the 16-bit output.
    for (std::size_t j = from; j < count; ++j) {
        out[j] = static_cast<std::uint16_t>(LaneDistance(words + (j / kLanes) * kBlockWords, q, j % kLanes));
    }
}
ORBISTO_POPCOUNT_KERNEL(void, DistancesPlain,
                        (const std::uint64_t* words, std::size_t from, std::size_t count, const std::uint64_t* q,
                         std::uint16_t* out),
                        (words, from, count, q, out))

[[gnu::always_inline]] inline std::size_t ClosePlainBody(const std::uint64_t* keys, std::size_t from,
                                                         std::size_t count, std::uint64_t signature,
                                                         std::uint64_t mask, int threshold, std::uint32_t* places,
                                                         std::uint8_t* distances, std::size_t n) {
    // `n` is the number of matches already written, so a tail appends to them. If key and
    // signature differ in bits 1011 and the mask is 0111, two bits count and the key passes a
    // threshold of 2. At most 64 bits can differ, which fits the byte in `distances`; places are
    // 32-bit, so `count` must not go beyond that range.
    for (std::size_t k = from; k < count; ++k) {
        const int d = __builtin_popcountll((keys[k] ^ signature) & mask);
        if (d <= threshold) {
            places[n] = static_cast<std::uint32_t>(k);
            distances[n++] = static_cast<std::uint8_t>(d);
        }
    }
    return n;
}
ORBISTO_POPCOUNT_KERNEL(std::size_t, ClosePlain,
                        (const std::uint64_t* keys, std::size_t from, std::size_t count, std::uint64_t signature,
                         std::uint64_t mask, int threshold, std::uint32_t* places, std::uint8_t* distances,
                         std::size_t n),
                        (keys, from, count, signature, mask, threshold, places, distances, n))

#if ORBISTO_HAS_WIDE_HAMMING

// The bits set in each 64-bit lane, by a nibble table (AVX2 has no vector bit count).
ORBISTO_AVX2_TARGET inline __m256i ByteCounts(__m256i x) {
    // Entry i is the number of bits set in i. The sixteen entries appear twice because the shuffle
    // looks up within each 128-bit half separately.
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                           2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f);
    // Yields one count per byte, 0 to 8, which callers still have to sum per lane. For byte 0xB7
    // the low nibble 7 gives 3 and the high nibble B gives 3, together 6. The shift works on
    // 16-bit units and drags in bits of the neighbouring byte; the mask after it removes them.
    return _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(x, low)),
                           _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), low)));
}

// Distances of four lanes of a block (`half` 0: lanes 0-3, 1: lanes 4-7) as four 64-bit counts.
ORBISTO_AVX2_TARGET inline __m256i FourDistances(const std::uint64_t* block, std::size_t half, const __m256i* q) {
    __m256i bytes = _mm256_setzero_si256();
    for (std::size_t w = 0; w < kWords; ++w) {
        // One row of a block holds word w of all eight lanes, and `half` selects four of them. The
        // load is unaligned because the vector's storage promises no 32-byte alignment.
        const auto* at = reinterpret_cast<const __m256i*>(block + w * kLanes + half * 4);
        // Each byte counts at most 8 bits a word: four words stay below 256.
        bytes = _mm256_add_epi8(bytes, ByteCounts(_mm256_xor_si256(q[w], _mm256_loadu_si256(at))));
    }
    // The sum of absolute differences against zero adds the eight byte counts of each 64-bit lane,
    // giving at most 8 * 32 = 256.
    return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

// Keeps a separate best for each of the eight lanes and compares lanes with one another only after
// the last full block, so the loop needs no branch on the data.
ORBISTO_AVX2_TARGET void NearestAvx2(const std::uint64_t* words, std::size_t count, const std::uint64_t* qw,
                                     Best& best) {
    __m256i q[kWords];
    for (std::size_t w = 0; w < kWords; ++w) q[w] = _mm256_set1_epi64x(static_cast<long long>(qw[w]));
    const std::size_t blocks = count / kLanes;
    __m256i best_d[2] = {_mm256_set1_epi64x(INT_MAX), _mm256_set1_epi64x(INT_MAX)};
    __m256i best_at[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    // Place numbers of the lanes in block 0. They must advance by kLanes for every block, whether
    // or not a lane improved.
    __m256i at[2] = {_mm256_setr_epi64x(0, 1, 2, 3), _mm256_setr_epi64x(4, 5, 6, 7)};
    const __m256i step = _mm256_set1_epi64x(static_cast<long long>(kLanes));
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t h = 0; h < 2; ++h) {
            const __m256i d = FourDistances(words + b * kBlockWords, h, q);
            // Strictly greater: an equal distance from a later block does not replace the earlier
            // one, so a lane holds its first nearest. Offer settles ties between lanes.
            const __m256i nearer = _mm256_cmpgt_epi64(best_d[h], d);
            best_d[h] = _mm256_blendv_epi8(best_d[h], d, nearer);
            best_at[h] = _mm256_blendv_epi8(best_at[h], at[h], nearer);
            at[h] = _mm256_add_epi64(at[h], step);
        }
    }
    alignas(32) long long d[2][4];
    alignas(32) long long place[2][4];
    for (std::size_t h = 0; h < 2; ++h) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(d[h]), best_d[h]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(place[h]), best_at[h]);
    }
    // With fewer than eight descriptors the lanes still hold only their start values, and the tail
    // alone decides.
    if (blocks > 0) {
        for (std::size_t h = 0; h < 2; ++h) {
            for (std::size_t l = 0; l < 4; ++l) best.Offer(static_cast<int>(d[h][l]), static_cast<int>(place[h][l]));
        }
    }
    // For 21 descriptors the vectors cover places 0 to 15 and this call covers 16 to 20.
    NearestPlainWithInstruction(words, blocks * kLanes, count, qw, best);
}

ORBISTO_AVX2_TARGET void DistancesAvx2(const std::uint64_t* words, std::size_t count, const std::uint64_t* qw,
                                       std::uint16_t* out) {
    __m256i q[kWords];
    for (std::size_t w = 0; w < kWords; ++w) q[w] = _mm256_set1_epi64x(static_cast<long long>(qw[w]));
    const std::size_t blocks = count / kLanes;
    alignas(32) long long d[4];
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t h = 0; h < 2; ++h) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(d), FourDistances(words + b * kBlockWords, h, q));
            // Half h of block b starts at place b * 8 + h * 4: lane 2 of the upper half of block 1
            // is place 14.
            for (std::size_t l = 0; l < 4; ++l) out[b * kLanes + h * 4 + l] = static_cast<std::uint16_t>(d[l]);
        }
    }
    DistancesPlainWithInstruction(words, blocks * kLanes, count, qw, out);
}

ORBISTO_AVX2_TARGET std::size_t CloseAvx2(const std::uint64_t* keys, std::size_t count, std::uint64_t signature,
                                          std::uint64_t mask, int threshold, std::uint32_t* places,
                                          std::uint8_t* distances) {
    const __m256i s = _mm256_set1_epi64x(static_cast<long long>(signature));
    const __m256i m = _mm256_set1_epi64x(static_cast<long long>(mask));
    const __m256i limit = _mm256_set1_epi64x(threshold);
    std::size_t n = 0;
    std::size_t k = 0;
    alignas(32) long long d[4];
    // Keys are a flat array, not blocks, so four neighbouring keys fill a vector. The last one to
    // three go to the plain loop.
    for (; k + 4 <= count; k += 4) {
        const __m256i x = _mm256_and_si256(
            _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + k)), s), m);
        const __m256i bits = _mm256_sad_epu8(ByteCounts(x), _mm256_setzero_si256());
        // One bit per lane, set when the key is too far. Distances 3, 9, 1, 12 with threshold 5
        // give 1010, so lanes 0 and 2 are kept.
        const int far = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(bits, limit)));
        if (far == 0xf) continue;
        _mm256_store_si256(reinterpret_cast<__m256i*>(d), bits);
        // Going up through the lanes keeps `places` ascending.
        for (unsigned lane = 0; lane < 4; ++lane) {
            if ((far >> lane) & 1) continue;
            places[n] = static_cast<std::uint32_t>(k + lane);
            distances[n++] = static_cast<std::uint8_t>(d[lane]);
        }
    }
    // Both positions carry over: `k` is the first key not yet looked at and `n` the next free
    // output slot.
    return ClosePlainWithInstruction(keys, k, count, signature, mask, threshold, places, distances, n);
}

// Here one load takes a word of all eight lanes, and the vector bit count works on 64-bit lanes
// directly, so no byte sums are needed.
ORBISTO_AVX512_TARGET inline __m512i EightDistances(const std::uint64_t* block, const __m512i* q) {
    __m512i d = _mm512_popcnt_epi64(_mm512_xor_si512(q[0], _mm512_loadu_si512(block)));
    for (std::size_t w = 1; w < kWords; ++w) {
        d = _mm512_add_epi64(d, _mm512_popcnt_epi64(_mm512_xor_si512(q[w], _mm512_loadu_si512(block + w * kLanes))));
    }
    return d;
}

ORBISTO_AVX512_TARGET void NearestAvx512(const std::uint64_t* words, std::size_t count, const std::uint64_t* qw,
                                         Best& best) {
    __m512i q[kWords];
    for (std::size_t w = 0; w < kWords; ++w) q[w] = _mm512_set1_epi64(static_cast<long long>(qw[w]));
    const std::size_t blocks = count / kLanes;
    __m512i best_d = _mm512_set1_epi64(INT_MAX);
    __m512i best_at = _mm512_setzero_si512();
    __m512i at = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    const __m512i step = _mm512_set1_epi64(static_cast<long long>(kLanes));
    for (std::size_t b = 0; b < blocks; ++b) {
        const __m512i d = EightDistances(words + b * kBlockWords, q);
        // Strictly less, for the same reason as in NearestAvx2: the earliest of equal distances
        // must stay in its lane.
        const __mmask8 nearer = _mm512_cmplt_epi64_mask(d, best_d);
        best_d = _mm512_mask_mov_epi64(best_d, nearer, d);
        best_at = _mm512_mask_mov_epi64(best_at, nearer, at);
        at = _mm512_add_epi64(at, step);
    }
    if (blocks > 0) {
        alignas(64) long long d[kLanes];
        alignas(64) long long place[kLanes];
        _mm512_store_si512(d, best_d);
        _mm512_store_si512(place, best_at);
        for (std::size_t l = 0; l < kLanes; ++l) best.Offer(static_cast<int>(d[l]), static_cast<int>(place[l]));
    }
    NearestPlainWithInstruction(words, blocks * kLanes, count, qw, best);
}

ORBISTO_AVX512_TARGET void DistancesAvx512(const std::uint64_t* words, std::size_t count, const std::uint64_t* qw,
                                           std::uint16_t* out) {
    __m512i q[kWords];
    for (std::size_t w = 0; w < kWords; ++w) q[w] = _mm512_set1_epi64(static_cast<long long>(qw[w]));
    const std::size_t blocks = count / kLanes;
    for (std::size_t b = 0; b < blocks; ++b) {
        // Narrows eight 64-bit counts to 16 bits; the mask 0xff keeps all of them. The 128-bit
        // store writes exactly the block's eight results, so it does not run into the tail's part
        // of `out`.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b * kLanes),
                         _mm512_maskz_cvtepi64_epi16(0xff, EightDistances(words + b * kBlockWords, q)));
    }
    DistancesPlainWithInstruction(words, blocks * kLanes, count, qw, out);
}

ORBISTO_AVX512_TARGET std::size_t CloseAvx512(const std::uint64_t* keys, std::size_t count, std::uint64_t signature,
                                              std::uint64_t mask, int threshold, std::uint32_t* places,
                                              std::uint8_t* distances) {
    const __m512i s = _mm512_set1_epi64(static_cast<long long>(signature));
    const __m512i m = _mm512_set1_epi64(static_cast<long long>(mask));
    const __m512i limit = _mm512_set1_epi64(threshold);
    std::size_t n = 0;
    std::size_t k = 0;
    alignas(64) long long d[kLanes];
    for (; k + kLanes <= count; k += kLanes) {
        const __m512i bits =
            _mm512_popcnt_epi64(_mm512_and_si512(_mm512_xor_si512(_mm512_loadu_si512(keys + k), s), m));
        // The opposite sense to `far` in CloseAvx2: a set bit means the key is kept.
        const __mmask8 close = _mm512_cmple_epi64_mask(bits, limit);
        if (close == 0) continue;
        _mm512_store_si512(d, bits);
        // Visits the set bits from the lowest up, clearing one per round: 00100100 gives lane 2,
        // then lane 5. Places stay ascending.
        for (unsigned c = close; c != 0; c &= c - 1) {
            const auto lane = static_cast<std::size_t>(__builtin_ctz(c));
            places[n] = static_cast<std::uint32_t>(k + lane);
            distances[n++] = static_cast<std::uint8_t>(d[lane]);
        }
    }
    return ClosePlainWithInstruction(keys, k, count, signature, mask, threshold, places, distances, n);
}

#endif

// Copies 32 bytes, since `query` need not be aligned for 64-bit reads. The constructor loads its
// words the same way, so equal bytes meet in the XOR whatever the machine's byte order.
void QueryWords(const std::uint8_t* query, std::uint64_t (&q)[kWords]) {
    std::memcpy(q, query, sizeof q);
}

}  // namespace

// Bytes after the last whole descriptor are ignored: 100 bytes make 3 descriptors.
DescriptorBlocks::DescriptorBlocks(std::span<const std::uint8_t> descriptors) : count_(descriptors.size() / kBytes) {
    // Rounds up to whole blocks: 9 descriptors take 2 blocks, or 64 words. The unused lanes stay
    // zero and do not become answers, because the kernels go no further than count_.
    words_.assign((count_ + kLanes - 1) / kLanes * kBlockWords, 0);
    for (std::size_t j = 0; j < count_; ++j) {
        for (std::size_t w = 0; w < kWords; ++w) {
            std::memcpy(&words_[(j / kLanes) * kBlockWords + w * kLanes + j % kLanes], &descriptors[j * kBytes + w * 8],
                        8);
        }
    }
}

int DescriptorBlocks::Nearest(const std::uint8_t* query) const {
    std::uint64_t q[kWords];
    QueryWords(query, q);
    Best best;
    switch (ActiveHammingPath()) {
#if ORBISTO_HAS_WIDE_HAMMING
        case HammingPath::Avx512: NearestAvx512(words_.data(), count_, q, best); break;
        case HammingPath::Avx2: NearestAvx2(words_.data(), count_, q, best); break;
#endif
        // Also serves builds without the wide kernels, where the cases above do not exist. The
        // plain loop then starts at place 0 and covers the whole set.
        default: NearestPlain(words_.data(), 0, count_, q, best); break;
    }
    return best.place;
}

void DescriptorBlocks::Distances(const std::uint8_t* query, std::uint16_t* out) const {
    std::uint64_t q[kWords];
    QueryWords(query, q);
    switch (ActiveHammingPath()) {
#if ORBISTO_HAS_WIDE_HAMMING
        case HammingPath::Avx512: DistancesAvx512(words_.data(), count_, q, out); break;
        case HammingPath::Avx2: DistancesAvx2(words_.data(), count_, q, out); break;
#endif
        default: DistancesPlain(words_.data(), 0, count_, q, out); break;
    }
}

std::size_t CloseSignatures(const std::uint64_t* keys, std::size_t count, std::uint64_t signature,
                            std::uint64_t mask, int threshold, std::uint32_t* places, std::uint8_t* distances) {
    switch (ActiveHammingPath()) {
#if ORBISTO_HAS_WIDE_HAMMING
        case HammingPath::Avx512: return CloseAvx512(keys, count, signature, mask, threshold, places, distances);
        case HammingPath::Avx2: return CloseAvx2(keys, count, signature, mask, threshold, places, distances);
#endif
        // Starts at key 0 with no matches written, so the return value is the full number of
        // matches.
        default: return ClosePlain(keys, 0, count, signature, mask, threshold, places, distances, 0);
    }
}

}  // namespace orbisto::recognition

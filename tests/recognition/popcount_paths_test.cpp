// The Hamming kernels give the same answers on every path the processor has (baseline, popcount
// instruction, AVX2, AVX-512): words, trained vocabularies, nearest descriptors, close signatures and
// brute-force matches.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/ar/hamming_matcher.h"
#include "recognition/binary_vocabulary.h"
#include "recognition/descriptor_distance.h"
#include "recognition/hamming_kernels.h"
#include "recognition/popcount_dispatch.h"

#include "support/random_descriptors.h"

namespace rec = orbisto::recognition;

namespace {

constexpr std::size_t kBytes = rec::FeatureSet::kDescriptorBytes;

using orbisto::testing::RandomDescriptors;

int ReferenceDistance(const std::uint8_t* a, const std::uint8_t* b) {
    int d = 0;
    for (std::size_t i = 0; i < kBytes; ++i) d += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
    return d;
}

// Runs `work` once on each path and restores the processor's own choice afterwards.
template <class Work>
auto OnBothPaths(Work work) {
    rec::ForceBaselinePopcount(true);
    auto baseline = work();
    rec::ForceBaselinePopcount(false);
    auto native = work();
    return std::make_pair(std::move(baseline), std::move(native));
}

// The paths this processor can run, narrowest first.
std::vector<rec::HammingPath> AvailablePaths() {
    std::vector<rec::HammingPath> paths;
    for (auto p : {rec::HammingPath::Baseline, rec::HammingPath::Popcount, rec::HammingPath::Avx2,
                   rec::HammingPath::Avx512}) {
        rec::LimitHammingPath(p);
        if (rec::ActiveHammingPath() == p) paths.push_back(p);
    }
    rec::ForceBaselinePopcount(false);
    return paths;
}

// `work` run once on each available path, the processor's own choice restored afterwards.
template <class Work>
auto OnEveryPath(Work work) {
    std::vector<decltype(work())> results;
    for (auto p : AvailablePaths()) {
        rec::LimitHammingPath(p);
        results.push_back(work());
    }
    rec::ForceBaselinePopcount(false);
    return results;
}

}  // namespace

TEST(PopcountPaths, DescriptorDistanceMatchesABitByBitCount) {
    const auto d = RandomDescriptors(64, 1);
    for (std::size_t i = 0; i + 1 < 64; ++i) {
        EXPECT_EQ(rec::DescriptorDistance(&d[i * kBytes], &d[(i + 1) * kBytes]),
                  ReferenceDistance(&d[i * kBytes], &d[(i + 1) * kBytes]));
    }
    EXPECT_EQ(rec::DescriptorDistance(&d[0], &d[0]), 0);
}

TEST(PopcountPaths, VocabularyTrainingAndWordsAgree) {
    const auto sample = RandomDescriptors(3000, 2);
    const auto queries = RandomDescriptors(500, 3);
    const auto [baseline, native] = OnBothPaths([&] {
        auto v = rec::BinaryVocabulary::Train(sample, 8, 16, 11);
        EXPECT_TRUE(v.has_value());
        std::vector<int> words;
        for (std::size_t i = 0; v && i < 500; ++i) {
            int runner_up = -1;
            words.push_back(v->Word(&queries[i * kBytes]));
            words.push_back(v->Word(&queries[i * kBytes], &runner_up));
            words.push_back(runner_up);
        }
        return std::make_pair(v ? v->Serialize() : std::vector<std::uint8_t>{}, words);
    });
    EXPECT_EQ(baseline.first, native.first);
    EXPECT_EQ(baseline.second, native.second);
}

TEST(PopcountPaths, BruteForceMatchesAgreeWithTheReference) {
    const auto train = RandomDescriptors(203, 4);  // not a multiple of eight: the wide path's tail too
    const auto query = RandomDescriptors(57, 5);
    std::vector<int> groups(203);
    for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = static_cast<int>(i / 3);
    for (const int* g : {static_cast<const int*>(nullptr), static_cast<const int*>(groups.data())}) {
        const auto [baseline, native] =
            OnBothPaths([&] { return ar::MatchDescriptors(query.data(), 57, train.data(), 203, g); });
        ASSERT_EQ(baseline.size(), native.size());
        for (std::size_t q = 0; q < baseline.size(); ++q) {
            EXPECT_EQ(baseline[q].bestDistance, native[q].bestDistance) << q;
            EXPECT_EQ(baseline[q].secondDistance, native[q].secondDistance) << q;
            int best = 1 << 20;
            for (std::size_t t = 0; t < 203; ++t)
                best = std::min(best, ReferenceDistance(&query[q * kBytes], &train[t * kBytes]));
            EXPECT_EQ(native[q].bestDistance, best) << q;
        }
    }
}

// Nearest descriptors and all distances against a plain search, where equally near descriptors make the
// first one the answer, and in sets that fill no whole block of eight (the wide paths' tail).
TEST(PopcountPaths, NearestDescriptorIsTheFirstOfTheNearestOnEveryPath) {
    for (std::size_t count : {1u, 7u, 8u, 13u, 64u, 1027u}) {
        SCOPED_TRACE(count);
        auto set = RandomDescriptors(count, static_cast<std::uint32_t>(count));
        // Copies further on tie with the originals: the earlier place must win.
        for (std::size_t j = count / 2; j + 3 < count; j += 5) std::memcpy(&set[j * kBytes], &set[(j - count / 2) * kBytes], kBytes);
        const rec::DescriptorBlocks blocks(set);
        ASSERT_EQ(blocks.Count(), count);
        auto queries = RandomDescriptors(300, 7);
        for (std::size_t q = 0; q < 40 && q < count; ++q) std::memcpy(&queries[q * kBytes], &set[q * kBytes], kBytes);
        std::vector<int> want_nearest;
        std::vector<std::uint16_t> want_distances;
        for (std::size_t q = 0; q < 300; ++q) {
            int best = 1 << 20;
            int at = 0;
            for (std::size_t j = 0; j < count; ++j) {
                const int d = ReferenceDistance(&queries[q * kBytes], &set[j * kBytes]);
                want_distances.push_back(static_cast<std::uint16_t>(d));
                if (d < best) {
                    best = d;
                    at = static_cast<int>(j);
                }
            }
            want_nearest.push_back(at);
        }
        const auto results = OnEveryPath([&] {
            std::vector<int> nearest;
            std::vector<std::uint16_t> distances(300 * count);
            for (std::size_t q = 0; q < 300; ++q) {
                nearest.push_back(blocks.Nearest(&queries[q * kBytes]));
                blocks.Distances(&queries[q * kBytes], &distances[q * count]);
            }
            return std::make_pair(nearest, distances);
        });
        for (std::size_t p = 0; p < results.size(); ++p) {
            EXPECT_EQ(results[p].first, want_nearest) << "path " << p;
            EXPECT_EQ(results[p].second, want_distances) << "path " << p;
        }
    }
    EXPECT_EQ(rec::DescriptorBlocks().Nearest(RandomDescriptors(1, 1).data()), 0) << "an empty set answers 0";
}

// The close keys of a list: every one within the threshold under the mask (the bits above it never
// count), in order, with its distance, at the threshold's edges and in lists that fill no whole vector.
TEST(PopcountPaths, CloseSignaturesAreExactlyTheKeysWithinTheThreshold) {
    std::mt19937_64 rng(9);
    const std::uint64_t mask = (std::uint64_t{1} << 48) - 1;
    const std::uint64_t signature = rng() & mask;
    std::vector<std::uint64_t> keys;
    for (int i = 0; i < 1003; ++i) {
        std::uint64_t k = signature;
        const int flips = i % 14;  // 0 to 13 bits away
        for (int f = 0; f < flips; ++f) k ^= std::uint64_t{1} << ((i * 7 + f * 5) % 48);
        keys.push_back(k | (rng() & ~mask));  // high bits hold other data
    }
    for (std::size_t count : {0u, 3u, 4u, 9u, 1003u}) {
        for (int threshold : {0, 5, 10}) {
            SCOPED_TRACE(testing::Message() << count << " keys, threshold " << threshold);
            std::vector<std::uint32_t> want_places;
            std::vector<std::uint8_t> want_distances;
            for (std::size_t k = 0; k < count; ++k) {
                const int d = std::popcount((keys[k] ^ signature) & mask);
                if (d <= threshold) {
                    want_places.push_back(static_cast<std::uint32_t>(k));
                    want_distances.push_back(static_cast<std::uint8_t>(d));
                }
            }
            ASSERT_FALSE(count > 100 && want_places.empty());
            const auto results = OnEveryPath([&] {
                std::vector<std::uint32_t> places(count + 1);
                std::vector<std::uint8_t> distances(count + 1);
                const std::size_t n =
                    rec::CloseSignatures(keys.data(), count, signature, mask, threshold, places.data(), distances.data());
                places.resize(n);
                distances.resize(n);
                return std::make_pair(places, distances);
            });
            for (std::size_t p = 0; p < results.size(); ++p) {
                EXPECT_EQ(results[p].first, want_places) << "path " << p;
                EXPECT_EQ(results[p].second, want_distances) << "path " << p;
            }
        }
    }
}

// A frame feature's place in the vocabulary (word, runner-up and third branch, the word in the
// runner-up, the next word of its own branch) is the same on every path and agrees with the single
// lookups, in a vocabulary whose branches hold no whole block of leaves.
TEST(PopcountPaths, WordPlacesAgreeOnEveryPath) {
    const auto sample = RandomDescriptors(3000, 12);
    auto queries = RandomDescriptors(400, 13);
    std::memcpy(&queries[0], &sample[0], 10 * kBytes);
    for (auto [branches, leaves] : {std::pair{8, 13}, std::pair{1, 16}, std::pair{64, 4}}) {
        SCOPED_TRACE(testing::Message() << branches << " x " << leaves);
        const auto v = rec::BinaryVocabulary::Train(sample, branches, leaves, 5);
        ASSERT_TRUE(v);
        const auto results = OnEveryPath([&] {
            std::vector<int> out;
            for (std::size_t q = 0; q < 400; ++q) {
                const std::uint8_t* d = &queries[q * kBytes];
                const rec::WordPlace place = v->Place(d);
                const rec::WordId next = v->RunnerUpWordInBranch(d, place.word);
                out.insert(out.end(), {place.word, place.second_word, place.runner_up_branch, place.third_branch, next});
                EXPECT_EQ(v->BranchOf(next), v->BranchOf(place.word));
                EXPECT_NE(next, place.word);
                int runner_up = -1;
                EXPECT_EQ(v->Word(d), place.word);
                EXPECT_EQ(v->Word(d, &runner_up), place.word);
                EXPECT_EQ(runner_up, place.runner_up_branch);
                EXPECT_EQ(v->NearestWordInBranch(d, runner_up), place.second_word);
                EXPECT_EQ(v->ThirdBranch(d, v->BranchOf(place.word), runner_up), place.third_branch);
                EXPECT_EQ(v->BranchOf(place.second_word), place.runner_up_branch);
                if (branches > 2) {
                    EXPECT_NE(place.runner_up_branch, v->BranchOf(place.word));
                    EXPECT_NE(place.third_branch, place.runner_up_branch);
                    EXPECT_NE(place.third_branch, v->BranchOf(place.word));
                }
            }
            return out;
        });
        for (std::size_t p = 1; p < results.size(); ++p) EXPECT_EQ(results[p], results[0]) << "path " << p;
    }
}

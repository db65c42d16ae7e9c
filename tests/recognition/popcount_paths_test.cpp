// The Hamming kernels give the same answers whether they run on the popcount instruction or on the
// baseline build: words, trained vocabularies, index answers and brute-force matches.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/ar/hamming_matcher.h"
#include "recognition/binary_vocabulary.h"
#include "recognition/descriptor_distance.h"
#include "recognition/popcount_dispatch.h"

namespace rec = orbisto::recognition;

namespace {

constexpr std::size_t kBytes = rec::FeatureSet::kDescriptorBytes;

std::vector<std::uint8_t> RandomDescriptors(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(count * kBytes);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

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

// Tests of the plane geometry helpers, the corner smoother and the descriptor matcher.
#include "platform/ar/corner_smoother.h"
#include "platform/ar/geometry.h"
#include "platform/ar/hamming_matcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using ar::Corners;

TEST(Geometry, RectangleToQuadMapsEveryCornerExactly) {
    const Corners quads[] = {
        {{{10, 20}, {110, 20}, {110, 95}, {10, 95}}},    // axis-aligned, scaled
        {{{30, 10}, {200, 40}, {180, 160}, {20, 120}}},  // perspective
        {{{100, 0}, {200, 100}, {100, 200}, {0, 100}}},  // turned 45 degrees
    };
    for (const Corners& quad : quads) {
        const std::optional<ar::Homography> h = ar::RectangleToQuad(640, 480, quad);
        ASSERT_TRUE(h);
        const Corners mapped = ar::MapRectangle(*h, 640, 480);
        EXPECT_LT(ar::MaxCornerDistance(mapped, quad), 1e-3f);
    }
}

TEST(Geometry, DegenerateQuadHasNoHomography) {
    const Corners line = {{{0, 0}, {10, 0}, {20, 0}, {30, 0}}};
    EXPECT_FALSE(ar::RectangleToQuad(10, 10, line));
    EXPECT_FALSE(ar::RectangleToQuad(0, 10, {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}));
}

TEST(Geometry, ConvexityRejectsMirroredAndCrossedQuads) {
    const Corners good = {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}};
    const Corners mirrored = {{{0, 0}, {0, 10}, {10, 10}, {10, 0}}};
    const Corners crossed = {{{0, 0}, {10, 10}, {10, 0}, {0, 10}}};
    const Corners withNan = {{{0, 0}, {NAN, 0}, {10, 10}, {0, 10}}};
    EXPECT_TRUE(ar::IsConvexQuad(good));
    EXPECT_FALSE(ar::IsConvexQuad(mirrored));
    EXPECT_FALSE(ar::IsConvexQuad(crossed));
    EXPECT_FALSE(ar::IsConvexQuad(withNan));
    EXPECT_FLOAT_EQ(ar::QuadArea(good), 100.0f);
    EXPECT_FLOAT_EQ(ar::QuadArea(mirrored), -100.0f);
}

TEST(Geometry, PointAtInfinityStaysFinite) {
    ar::Homography h(1.0);
    h[0][2] = 1.0;  // w = x + 1: x = -1 goes to infinity
    const glm::dvec2 p = ar::Apply(h, {-1.0, 0.0});
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
}

Corners Offset(const Corners& c, float dx, float dy) {
    Corners out = c;
    for (glm::vec2& p : out) p += glm::vec2(dx, dy);
    return out;
}

TEST(CornerSmoother, SteadiesJitterOfAStillMarker) {
    const Corners still = {{{100, 100}, {200, 100}, {200, 180}, {100, 180}}};
    ar::CornerSmoother smoother;
    std::mt19937 rng(7);
    std::normal_distribution<float> jitter(0.0f, 0.15f);  // about what a still marker's measurements show
    double rawSpread = 0.0;
    double smoothSpread = 0.0;
    for (int i = 0; i < 300; ++i) {
        const Corners measured = Offset(still, jitter(rng), jitter(rng));
        const Corners smoothed = smoother.Filter(measured);
        if (i < 30) continue;  // settling
        rawSpread += ar::MeanCornerDistance(measured, still);
        smoothSpread += ar::MeanCornerDistance(smoothed, still);
    }
    // The filter must take most of the jitter out, or a still marker visibly shakes.
    EXPECT_LT(smoothSpread, rawSpread * 0.5);
}

TEST(CornerSmoother, FollowsFastMotionWithLittleLag) {
    const Corners start = {{{100, 100}, {200, 100}, {200, 180}, {100, 180}}};
    ar::CornerSmoother smoother;
    float lastLag = 0.0f;
    for (int i = 0; i < 30; ++i) {
        const Corners measured = Offset(start, 30.0f * static_cast<float>(i), 0.0f);
        lastLag = ar::MaxCornerDistance(smoother.Filter(measured), measured);
    }
    // At 30 px per frame a lag of a few pixels would leave content trailing behind the marker.
    EXPECT_LT(lastLag, 2.0f);
}

TEST(CornerSmoother, FirstFrameAfterResetPassesThroughAndDisabledIsIdentity) {
    const Corners a = {{{1, 2}, {3, 4}, {5, 6}, {7, 8}}};
    const Corners b = Offset(a, 50.0f, -20.0f);
    ar::CornerSmoother smoother;
    smoother.Filter(a);
    smoother.Reset();
    EXPECT_EQ(smoother.Filter(b), b);
    ar::SmoothingSettings off;
    off.enabled = false;
    ar::CornerSmoother identity(off);
    identity.Filter(a);
    EXPECT_EQ(identity.Filter(b), b);
}

TEST(HammingMatcher, AgreesWithANaiveSearch) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(0, 255);
    auto random = [&](std::size_t n) {
        std::vector<std::uint8_t> v(n * 32);
        for (auto& b : v) b = static_cast<std::uint8_t>(byte(rng));
        return v;
    };
    const std::vector<std::uint8_t> train = random(200);
    std::vector<std::uint8_t> query = random(50);
    // Make query 0 a near copy of train 17 so the best match is known.
    std::copy(train.begin() + 17 * 32, train.begin() + 18 * 32, query.begin());
    query[5] ^= 0x3;
    const std::vector<ar::DescriptorMatch> matches = ar::MatchDescriptors(query.data(), 50, train.data(), 200);
    ASSERT_EQ(matches.size(), 50u);
    EXPECT_EQ(matches[0].best, 17);
    EXPECT_EQ(matches[0].bestDistance, 2);
    for (std::size_t q = 0; q < 50; ++q) {
        std::vector<int> d(200);
        for (std::size_t t = 0; t < 200; ++t) {
            int bits = 0;
            for (int k = 0; k < 32; ++k)
                bits += __builtin_popcount(query[q * 32 + static_cast<std::size_t>(k)] ^
                                           train[t * 32 + static_cast<std::size_t>(k)]);
            d[t] = bits;
        }
        std::vector<int> sorted = d;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(matches[q].bestDistance, sorted[0]);
        EXPECT_EQ(matches[q].secondDistance, sorted[1]);
        EXPECT_EQ(d[static_cast<std::size_t>(matches[q].best)], sorted[0]);
        EXPECT_NE(matches[q].best, matches[q].second);
    }
}

TEST(HammingMatcher, RunnerUpComesFromAnotherGroupAgainstANaiveSearch) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> train(120 * 32);
    for (auto& b : train) b = static_cast<std::uint8_t>(byte(rng));
    // Descriptors of one spot at two scales are near copies of each other: pairs 2k, 2k+1 share a group.
    std::vector<int> groups(120);
    for (std::size_t t = 0; t < 120; ++t) {
        groups[t] = static_cast<int>(t / 2);
        if (t % 2 == 1) {
            std::copy(train.begin() + static_cast<std::ptrdiff_t>((t - 1) * 32),
                      train.begin() + static_cast<std::ptrdiff_t>(t * 32),
                      train.begin() + static_cast<std::ptrdiff_t>(t * 32));
            train[t * 32 + 7] ^= 0x1;
        }
    }
    std::vector<std::uint8_t> query(train.begin(), train.begin() + 40 * 32);  // copies of train 0..39
    for (std::size_t q = 0; q < 40; ++q) query[q * 32 + 3] ^= 0x80;
    const auto grouped = ar::MatchDescriptors(query.data(), 40, train.data(), 120, groups.data());
    const auto plain = ar::MatchDescriptors(query.data(), 40, train.data(), 120);
    for (std::size_t q = 0; q < 40; ++q) {
        int naiveOther = 1 << 20;  // nearest of another group than the best's
        for (std::size_t t = 0; t < 120; ++t) {
            if (groups[t] == groups[static_cast<std::size_t>(grouped[q].best)]) continue;
            int bits = 0;
            for (std::size_t k = 0; k < 32; ++k) bits += __builtin_popcount(query[q * 32 + k] ^ train[t * 32 + k]);
            naiveOther = std::min(naiveOther, bits);
        }
        EXPECT_EQ(grouped[q].bestDistance, plain[q].bestDistance);
        EXPECT_EQ(grouped[q].secondDistance, naiveOther);
        EXPECT_NE(groups[static_cast<std::size_t>(grouped[q].second)],
                  groups[static_cast<std::size_t>(grouped[q].best)]);
        // Without groups the twin is the runner-up, and a ratio test would call the match ambiguous.
        EXPECT_LE(plain[q].secondDistance, plain[q].bestDistance + 2);
        EXPECT_GT(grouped[q].secondDistance, 3 * grouped[q].bestDistance);
    }
}

TEST(HammingMatcher, HandlesEmptyAndSingleTrainSets) {
    std::vector<std::uint8_t> one(32, 0xFF);
    const auto none = ar::MatchDescriptors(one.data(), 1, nullptr, 0);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].best, -1);
    const auto single = ar::MatchDescriptors(one.data(), 1, one.data(), 1);
    EXPECT_EQ(single[0].best, 0);
    EXPECT_EQ(single[0].bestDistance, 0);
    EXPECT_EQ(single[0].second, -1);
    EXPECT_TRUE(ar::MatchDescriptors(one.data(), 0, one.data(), 1).empty());
    // Two descriptors of one spot: no runner-up of another spot.
    std::vector<std::uint8_t> twins(64, 0xFF);
    twins[40] = 0x7F;
    const int oneSpot[2] = {4, 4};
    const auto twinned = ar::MatchDescriptors(one.data(), 1, twins.data(), 2, oneSpot);
    EXPECT_EQ(twinned[0].best, 0);
    EXPECT_EQ(twinned[0].second, -1);
}

}  // namespace

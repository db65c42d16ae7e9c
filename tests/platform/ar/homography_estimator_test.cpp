// Robust homography search: recovery among outliers at every set size, duplicated and degenerate
// points, and sets without any consensus.
#include "platform/ar/homography_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

// A plane seen at an angle: base pixels of a 640 x 480 picture -> detection pixels.
ar::Homography Truth() {
    ar::Homography h(1.0);
    h[0] = glm::dvec3(0.42, 0.05, 0.00012);
    h[1] = glm::dvec3(-0.07, 0.47, -0.00008);
    h[2] = glm::dvec3(150.0, 60.0, 1.0);
    return h;
}

struct MatchSet {
    std::vector<ar::PointMatch> matches;
    std::vector<bool> inlier;
};

// `inliers` true matches (half a pixel of noise) and `outliers` random ones, shuffled together.
MatchSet Make(int inliers, int outliers, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> x(0.0f, 640.0f), y(0.0f, 480.0f), noise(-0.5f, 0.5f);
    MatchSet set;
    for (int i = 0; i < inliers + outliers; ++i) {
        const glm::vec2 from(x(rng), y(rng));
        glm::vec2 to;
        const bool in = i < inliers;
        if (in) to = glm::vec2(ar::Apply(Truth(), glm::dvec2(from))) + glm::vec2(noise(rng), noise(rng));
        else to = glm::vec2(x(rng), y(rng) * 0.75f);
        set.matches.push_back({from, to});
        set.inlier.push_back(in);
    }
    // Shuffled: no help from the ranking.
    for (std::size_t i = set.matches.size(); i > 1; --i) {
        const std::size_t j = std::uniform_int_distribution<std::size_t>(0, i - 1)(rng);
        std::swap(set.matches[i - 1], set.matches[j]);
        std::vector<bool>::swap(set.inlier[i - 1], set.inlier[j]);
    }
    return set;
}

float WorstCornerError(const ar::Homography& h) {
    return ar::MaxCornerDistance(ar::MapRectangle(h, 640, 480), ar::MapRectangle(Truth(), 640, 480));
}

TEST(HomographyEstimator, RecoversThePlaneAmongOutliersAtEverySetSize) {
    // Sizes on both sides of 100 matches (where the library's progressive sampler misbehaved).
    struct Case {
        int inliers;
        int outliers;
    };
    const Case cases[] = {{14, 0}, {14, 10}, {20, 40}, {40, 59}, {50, 50}, {60, 240}, {120, 480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inliers << " inliers, " << c.outliers << " outliers");
        const MatchSet set = Make(c.inliers, c.outliers, static_cast<unsigned>(c.inliers * 31 + c.outliers));
        const std::optional<ar::HomographyFit> fit = ar::EstimateHomography(set.matches, {});
        ASSERT_TRUE(fit);
        EXPECT_LT(WorstCornerError(fit->fromToTo), 2.0f);
        int trueMembers = 0;
        for (int i : fit->inliers) trueMembers += set.inlier[static_cast<std::size_t>(i)] ? 1 : 0;
        EXPECT_GE(trueMembers, c.inliers * 9 / 10);
        EXPECT_LE(static_cast<int>(fit->inliers.size()) - trueMembers, 2);  // a random match may land on the plane
    }
}

TEST(HomographyEstimator, NoConsensusGivesNothing) {
    for (int n : {14, 40, 99, 100, 400}) {
        SCOPED_TRACE(n);
        const MatchSet set = Make(0, n, static_cast<unsigned>(n));
        EXPECT_FALSE(ar::EstimateHomography(set.matches, {}));
    }
}

TEST(HomographyEstimator, RepeatedAndDegeneratePointsNeverMakeAModel) {
    // The shape of the match sets that hurt the library's samplers: the same target spot matched to
    // many frame spots, the same pair many times, points on a line, a mirrored view.
    std::vector<ar::PointMatch> oneSpot, onePair, line, mirrored;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(0.0f, 600.0f);
    for (int i = 0; i < 60; ++i) {
        oneSpot.push_back({{100.0f, 120.0f}, {u(rng), u(rng)}});
        onePair.push_back({{100.0f, 120.0f}, {300.0f, 200.0f}});
        const float t = u(rng);
        line.push_back({{t, 2.0f * t + 5.0f}, {0.5f * t + 10.0f, t}});
        const glm::vec2 p(u(rng), u(rng));
        mirrored.push_back({p, {600.0f - p.x, p.y}});
    }
    EXPECT_FALSE(ar::EstimateHomography(oneSpot, {}));
    EXPECT_FALSE(ar::EstimateHomography(onePair, {}));
    EXPECT_FALSE(ar::EstimateHomography(line, {}));
    EXPECT_FALSE(ar::EstimateHomography(mirrored, {}));  // a print seen from behind is no find
}

TEST(HomographyEstimator, RepeatedPointsAndBadNumbersBesideARealPlaneAreHarmless) {
    MatchSet set = Make(30, 30, 4);
    // Each true match again, twice: duplicates on both sides.
    const std::size_t n = set.matches.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (!set.inlier[i]) continue;
        set.matches.push_back(set.matches[i]);
        set.matches.push_back(set.matches[i]);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    set.matches.push_back({{nan, 10.0f}, {10.0f, 10.0f}});
    set.matches.push_back({{10.0f, 10.0f}, {inf, -inf}});
    const std::optional<ar::HomographyFit> fit = ar::EstimateHomography(set.matches, {});
    ASSERT_TRUE(fit);
    EXPECT_LT(WorstCornerError(fit->fromToTo), 2.0f);
    for (int i : fit->inliers)
        EXPECT_LT(static_cast<std::size_t>(i), set.matches.size() - 2) << "a non-finite match joined";
}

TEST(HomographyEstimator, TooFewMatchesOrTooSmallAConsensus) {
    EXPECT_FALSE(ar::EstimateHomography({}, {}));
    const MatchSet small = Make(13, 0, 2);
    EXPECT_FALSE(ar::EstimateHomography(small.matches, {}));  // below the 14 asked for
    ar::HomographySearch lenient;
    lenient.minInliers = 8;
    EXPECT_TRUE(ar::EstimateHomography(small.matches, lenient));
}

TEST(HomographyEstimator, SamplesNeeded) {
    EXPECT_EQ(ar::SamplesNeeded(1.0, 0.99, 2000), 1);
    EXPECT_EQ(ar::SamplesNeeded(0.0, 0.99, 2000), 2000);
    EXPECT_EQ(ar::SamplesNeeded(0.5, 0.99, 2000), 72);  // log(0.01) / log(1 - 1/16)
    EXPECT_EQ(ar::SamplesNeeded(0.05, 0.99, 2000), 2000);
}

}  // namespace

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

// A marker 200 x 150 px whose centre follows `centre`, turned by `turn` radians, with Gaussian
// measurement noise of `noise` px on every corner coordinate.
struct NoisyQuad {
    std::mt19937 rng{11};
    float noise = 0.15f;

    Corners Truth(glm::vec2 centre, float turn) const {
        const glm::vec2 half[4] = {{-100, -75}, {100, -75}, {100, 75}, {-100, 75}};
        Corners c;
        for (std::size_t i = 0; i < 4; ++i) {
            const glm::vec2 h = half[i];
            c[i] = centre + glm::vec2(h.x * std::cos(turn) - h.y * std::sin(turn),
                                      h.x * std::sin(turn) + h.y * std::cos(turn));
        }
        return c;
    }
    Corners Measure(const Corners& truth) {
        std::normal_distribution<float> jitter(0.0f, noise);
        Corners m = truth;
        for (glm::vec2& p : m) p += glm::vec2(jitter(rng), jitter(rng));
        return m;
    }
};

// A hand-held path: a few sines per axis, scaled so that the centre's mean speed is `speed` px per
// frame; it slows down, turns and speeds up again like a hand does.
std::vector<glm::vec2> HandHeldPath(double speed, int frames) {
    std::vector<glm::vec2> path;
    for (int i = 0; i < frames; ++i) {
        const double t = i * 0.05;
        path.emplace_back(static_cast<float>(std::sin(t) + 0.5 * std::sin(2.3 * t + 1.0) + 0.2 * std::sin(5.1 * t)),
                          static_cast<float>(0.6 * std::sin(1.3 * t + 0.4) + 0.3 * std::sin(3.7 * t + 2.0)));
    }
    double travelled = 0.0;
    for (int i = 1; i < frames; ++i) travelled += glm::length(path[i] - path[i - 1]);
    const float gain = static_cast<float>(speed * (frames - 1) / travelled);
    for (glm::vec2& p : path) p = glm::vec2(640, 360) + gain * p;
    return path;
}

// Mean distance the filtered corners move from one frame to the next while nothing moves.
double StillJitter(ar::CornerSmoother& smoother, NoisyQuad& quad, const Corners& still, int frames) {
    Corners last = smoother.Filter(quad.Measure(still));
    double moved = 0.0;
    int counted = 0;
    for (int i = 0; i < frames; ++i) {
        const Corners now = smoother.Filter(quad.Measure(still));
        if (i >= 20) {  // settling
            moved += ar::MeanCornerDistance(now, last);
            ++counted;
        }
        last = now;
    }
    return moved / counted;
}

TEST(CornerSmoother, HoldsAStillMarkerStill) {
    // Per-coordinate noise of still markers as the tracker measures them: about 0.03 px on sharp
    // synthetic frames, up to 0.15 px on real photographs.
    for (const float noise : {0.03f, 0.08f, 0.15f}) {
        SCOPED_TRACE(noise);
        NoisyQuad quad;
        quad.noise = noise;
        const Corners still = quad.Truth({300, 200}, 0.2f);
        ar::SmoothingSettings off;
        off.enabled = false;
        ar::CornerSmoother raw(off);
        ar::CornerSmoother smoother;
        const double rawJitter = StillJitter(raw, quad, still, 300);
        const double jitter = StillJitter(smoother, quad, still, 300);
        EXPECT_LT(jitter, 0.05);
        EXPECT_LT(jitter, rawJitter * 0.25) << "raw jitter " << rawJitter;
        // Steady, and steady in the right place: no bias towards where it started.
        EXPECT_LT(ar::MeanCornerDistance(smoother.Filter(quad.Measure(still)), still), 3.0 * noise);
    }
}

TEST(CornerSmoother, FollowsAHandHeldPathWithoutAddingError) {
    for (const double speed : {2.0, 10.0, 20.0, 35.0}) {
        SCOPED_TRACE(speed);
        NoisyQuad quad;
        const std::vector<glm::vec2> path = HandHeldPath(speed, 300);
        ar::CornerSmoother smoother;
        const ar::SmoothingSettings settings;
        double addedError = 0.0;
        float worstGap = 0.0f;
        for (std::size_t i = 0; i < path.size(); ++i) {
            const Corners truth = quad.Truth(path[i], 0.3f * std::sin(0.07f * static_cast<float>(i)));
            const Corners measured = quad.Measure(truth);
            const Corners out = smoother.Filter(measured);
            worstGap = std::max(worstGap, ar::MeanCornerDistance(out, measured));
            addedError += ar::MeanCornerDistance(out, truth) - ar::MeanCornerDistance(measured, truth);
        }
        // Never further from the measurement than the motion gate, whatever the speed or turn.
        EXPECT_LE(worstGap, settings.moveBand + 1e-3f);
        EXPECT_LT(addedError / static_cast<double>(path.size()), speed >= 10.0 ? 0.01 : 0.1);
    }
}

TEST(CornerSmoother, SwitchesBetweenStillAndMovingWithinAFrame) {
    NoisyQuad quad;
    ar::CornerSmoother smoother;
    const glm::vec2 rest(400, 300);
    for (int i = 0; i < 60; ++i) smoother.Filter(quad.Measure(quad.Truth(rest, 0.0f)));
    // The hand starts moving at 20 px per frame: from its first frame on the output is the measurement.
    glm::vec2 at = rest;
    for (int i = 0; i < 10; ++i) {
        at += glm::vec2(16, 12);
        const Corners measured = quad.Measure(quad.Truth(at, 0.0f));
        EXPECT_LT(ar::MaxCornerDistance(smoother.Filter(measured), measured), 1e-3f) << "moving frame " << i;
    }
    // It stops: no overshoot past the stop, and still again within a few frames.
    const Corners stop = quad.Truth(at, 0.0f);
    double jitter = 0.0;
    Corners last = smoother.Filter(quad.Measure(stop));
    for (int i = 0; i < 60; ++i) {
        const Corners now = smoother.Filter(quad.Measure(stop));
        EXPECT_LT(ar::MaxCornerDistance(now, stop), 0.75f) << "frame " << i << " after the stop";
        if (i >= 10) jitter += ar::MeanCornerDistance(now, last) / 50.0;
        last = now;
    }
    EXPECT_LT(jitter, 0.05);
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

TEST(CornerSmoother, ANonFiniteCornerKeepsItsLastValue) {
    const Corners a = {{{10, 20}, {110, 20}, {110, 95}, {10, 95}}};
    ar::CornerSmoother smoother;
    smoother.Filter(a);
    Corners broken = Offset(a, 5.0f, 0.0f);
    broken[2].x = std::nanf("");
    const Corners out = smoother.Filter(broken);
    EXPECT_EQ(out[2], a[2]);
    EXPECT_EQ(out[0], broken[0]) << "the other corners still follow the motion";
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

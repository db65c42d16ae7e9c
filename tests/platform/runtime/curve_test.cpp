// Keyed curves: the ease-in-out default, Hermite segments with tangents, steps, lines and the ends.
#include "platform/runtime/curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orbisto::rt {
namespace {

TEST(CurveTest, EaseInOutIsSmoothstepBetweenItsKeys) {
    const AnimationCurve curve = AnimationCurve::EaseInOut(0.0f, 0.0f, 1.0f, 1.0f);
    struct Case {
        float t, value;
    };
    for (const Case c :
         {Case{0.0f, 0.0f}, Case{0.25f, 0.15625f}, Case{0.5f, 0.5f}, Case{0.75f, 0.84375f}, Case{1.0f, 1.0f}}) {
        EXPECT_NEAR(curve.Evaluate(c.t), c.value, 1e-6f) << c.t;
    }
    // Flat at both ends: the slope there tends to zero.
    EXPECT_NEAR((curve.Evaluate(1e-3f) - curve.Evaluate(0.0f)) / 1e-3f, 0.0f, 5e-3f);
    EXPECT_NEAR((curve.Evaluate(1.0f) - curve.Evaluate(1.0f - 1e-3f)) / 1e-3f, 0.0f, 5e-3f);
    float last = -1.0f;
    for (int i = 0; i <= 100; ++i) {
        const float v = curve.Evaluate(static_cast<float>(i) / 100.0f);
        EXPECT_GE(v, last) << "monotonic";
        last = v;
    }
}

TEST(CurveTest, HoldsTheEndValuesOutsideTheKeys) {
    const AnimationCurve curve = AnimationCurve::EaseInOut(1.0f, 2.0f, 3.0f, 6.0f);
    EXPECT_EQ(curve.Evaluate(-5.0f), 2.0f);
    EXPECT_EQ(curve.Evaluate(1.0f), 2.0f);
    EXPECT_NEAR(curve.Evaluate(2.0f), 4.0f, 1e-6f);
    EXPECT_EQ(curve.Evaluate(3.0f), 6.0f);
    EXPECT_EQ(curve.Evaluate(100.0f), 6.0f);
    EXPECT_EQ(curve.Evaluate(std::numeric_limits<float>::quiet_NaN()), 2.0f) << "no undefined result";
    EXPECT_EQ(curve.Evaluate(std::numeric_limits<float>::infinity()), 6.0f);
}

TEST(CurveTest, TangentsShapeTheHermiteSegment) {
    // Slope 1 at both ends of a unit rise over unit time is the straight line.
    const AnimationCurve straight({{0.0f, 0.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}});
    EXPECT_NEAR(straight.Evaluate(0.3f), 0.3f, 1e-6f);
    // A bump: value 0 at both keys, leaving upwards with slope 4 and arriving with slope -4.
    // h10 * 4 + h11 * (-4) at s = 0.5 is 0.125 * 4 + 0.125 * 4 = 1.
    const AnimationCurve bump({{0.0f, 0.0f, 0.0f, 4.0f}, {1.0f, 0.0f, -4.0f, 0.0f}});
    EXPECT_NEAR(bump.Evaluate(0.5f), 1.0f, 1e-6f);
    // Tangents are per second: the same shape over two seconds needs half the slope.
    const AnimationCurve slow({{0.0f, 0.0f, 0.0f, 2.0f}, {2.0f, 0.0f, -2.0f, 0.0f}});
    EXPECT_NEAR(slow.Evaluate(1.0f), 1.0f, 1e-6f);
}

TEST(CurveTest, PolylineAndStepsPassThroughTheirKeys) {
    const AnimationCurve line = AnimationCurve::Polyline({{0.0f, 0.0f}, {1.0f, 10.0f}, {3.0f, 0.0f}});
    EXPECT_NEAR(line.Evaluate(0.5f), 5.0f, 1e-5f);
    EXPECT_NEAR(line.Evaluate(1.0f), 10.0f, 1e-5f);
    EXPECT_NEAR(line.Evaluate(2.0f), 5.0f, 1e-5f);
    const AnimationCurve steps = AnimationCurve::Steps({{0.0f, 1.0f}, {1.0f, 0.0f}, {2.0f, 1.0f}});
    EXPECT_EQ(steps.Evaluate(0.99f), 1.0f);
    EXPECT_EQ(steps.Evaluate(1.0f), 0.0f);
    EXPECT_EQ(steps.Evaluate(1.5f), 0.0f);
    EXPECT_EQ(steps.Evaluate(2.5f), 1.0f);
}

TEST(CurveTest, KeysStaySortedAndAKeyAtTheSameTimeReplacesTheOld) {
    AnimationCurve curve;
    EXPECT_EQ(curve.Evaluate(1.0f), 0.0f) << "empty";
    curve.AddKey({2.0f, 5.0f});
    EXPECT_EQ(curve.Evaluate(-1.0f), 5.0f) << "one key holds everywhere";
    EXPECT_EQ(curve.Evaluate(9.0f), 5.0f);
    curve.AddKey({0.0f, 1.0f});
    curve.AddKey({1.0f, 3.0f});
    curve.AddKey({1.0f, 4.0f});
    ASSERT_EQ(curve.keys().size(), 3u);
    EXPECT_EQ(curve.keys()[0].time, 0.0f);
    EXPECT_EQ(curve.keys()[1].value, 4.0f);
    EXPECT_EQ(curve.keys()[2].time, 2.0f);
    EXPECT_EQ(curve.duration(), 2.0f);
}

}  // namespace
}  // namespace orbisto::rt

// Stage timings: nearest-rank percentiles, the fixed-size rings, per-frame sums and the scene's own stages.
#include "platform/runtime/frame_timings.h"
#include "platform/runtime/scene.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbisto::rt {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Tests how stage durations become samples and statistics, from the percentile function alone up
// to a running scene. Add gathers time for a stage within the current frame, and EndFrame turns
// what was gathered into at most one sample per stage in a ring of fixed capacity. PercentileMs,
// Summaries and CountAboveMs then read the samples still held, while the frame count covers all
// ended frames. The last test lets a Scene do the measuring and the ending of frames, with a hook
// that times itself through a StageTimer.
std::vector<double> Range(int from, int to) {
    std::vector<double> out;
    // Both ends are included, so Range(1, n) holds the value k at rank k and an expected
    // percentile can be read as a rank.
    for (int i = from; i <= to; ++i) out.push_back(i);
    return out;
}

TEST(NearestRankPercentileTest, PicksTheSampleAtTheRank) {
    struct Case {
        const char* what;
        std::vector<double> values;
        double percent;
        std::optional<double> expected;
    };
    // The rank is percent / 100 * count rounded up, and at least 1, in sorted order. For 95
    // percent, 20 samples give rank 19, while 19 samples give 18.05 and so rank 19 as well, which
    // is the largest. The unsorted inputs show that callers need not sort, and the whole-number
    // ranks catch a rounding error that would move the result up by one.
    const std::vector<Case> cases = {
        {"no samples", {}, 50, std::nullopt},
        {"one sample is every percentile (0)", {7}, 0, 7},
        {"one sample is every percentile (95)", {7}, 95, 7},
        {"one sample is every percentile (100)", {7}, 100, 7},
        {"0 is the smallest", {5, 3, 9}, 0, 3},
        {"100 is the largest", {5, 3, 9}, 100, 9},
        {"median of an odd count", {5, 3, 9}, 50, 5},
        {"median of an even count is the lower middle", {4, 1, 3, 2}, 50, 2},
        {"just above a rank boundary moves up", {4, 1, 3, 2}, 50.1, 3},
        {"p25 of four", {4, 1, 3, 2}, 25, 1},
        {"p75 of four", {4, 1, 3, 2}, 75, 3},
        {"p95 of 1..100 is exactly 95", Range(1, 100), 95, 95},
        {"p50 of 1..100 is exactly 50", Range(1, 100), 50, 50},
        {"p95 of 20 samples is the 19th, not the largest", Range(1, 20), 95, 19},
        {"p95 of 19 samples is the largest", Range(1, 19), 95, 19},
        {"p95 of 3 samples is the largest", {1, 2, 3}, 95, 3},
        {"a single slow frame shows in p95 of ten", {1, 1, 1, 1, 1, 1, 1, 1, 1, 40}, 95, 40},
        {"but not in p50 of ten", {1, 1, 1, 1, 1, 1, 1, 1, 1, 40}, 50, 1},
        {"repeated values", {2, 2, 2, 8, 8}, 60, 2},
        {"repeated values, next rank", {2, 2, 2, 8, 8}, 61, 8},
        {"fractions", {0.25, 0.125, 0.5}, 50, 0.25},
    };
    for (const Case& c : cases) {
        // Exact comparison works because the result is one of the samples, never a value
        // interpolated between two.
        EXPECT_EQ(NearestRankPercentile(c.values, c.percent), c.expected) << c.what;
    }
}

// Feeds one sample per frame into a single stage.
FrameTimings Fed(std::size_t capacity, const std::vector<int>& sampleMicros) {
    FrameTimings timings(capacity);
    const auto id = timings.Stage("work");
    for (const int us : sampleMicros) {
        timings.Add(id, microseconds(us));
        // Ending the frame after each Add keeps the samples apart; without it they would add up to
        // a single one.
        timings.EndFrame();
    }
    return timings;
}

TEST(FrameTimingsTest, PercentilesAreOverTheKeptSamples) {
    struct Case {
        const char* what;
        std::size_t capacity;
        std::vector<int> sampleMicros;
        double percent;
        double expectedMs;
        std::size_t kept;
    };
    // With capacity 4 and seven samples the three of 9000 are gone and the largest is 4.0 ms. In
    // the 20-frame case rank 19 is the 20000 sample, so the single slowest frame does not set p95.
    const std::vector<Case> cases = {
        {"ring not yet full", 8, {1000, 3000, 2000}, 50, 2.0, 3},
        {"ring exactly full", 3, {1000, 3000, 2000}, 100, 3.0, 3},
        {"the oldest samples are overwritten", 4, {9000, 9000, 9000, 1000, 2000, 3000, 4000}, 100, 4.0, 4},
        {"overwritten twice round", 2, {5000, 6000, 7000, 8000, 1000, 2000}, 0, 1.0, 2},
        {"capacity one keeps the last", 1, {5000, 6000, 250}, 50, 0.25, 1},
        {"p95 of 20 frames",
         64,
         {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000,  1000,
          1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 20000, 40000},
         95,
         20.0,
         20},
    };
    for (const Case& c : cases) {
        const FrameTimings timings = Fed(c.capacity, c.sampleMicros);
        const auto value = timings.PercentileMs("work", c.percent);
        // An ASSERT, since the optional is dereferenced next.
        ASSERT_TRUE(value) << c.what;
        EXPECT_NEAR(*value, c.expectedMs, 1e-9) << c.what;
        const auto summaries = timings.Summaries();
        ASSERT_EQ(summaries.size(), 1u) << c.what;
        // The sample count is bounded by the capacity, but the two frame counts go on growing
        // after the ring has wrapped.
        EXPECT_EQ(summaries[0].samples, c.kept) << c.what;
        EXPECT_EQ(summaries[0].frames, static_cast<long>(c.sampleMicros.size())) << c.what;
        EXPECT_EQ(timings.frameCount(), static_cast<long>(c.sampleMicros.size())) << c.what;
    }
}

TEST(FrameTimingsTest, SummaryAfterWrapHoldsOnlyRecentFrames) {
    // The mean and the maximum must forget the overwritten slow frames like the percentiles do.
    const FrameTimings timings = Fed(3, {50000, 50000, 1000, 2000, 3000});
    const auto s = timings.Summaries().at(0);
    EXPECT_NEAR(s.maxMs, 3.0, 1e-9);
    // Frames are numbered from 1. Frames 3 to 5 remain with 1, 2 and 3 ms, so the maximum belongs
    // to frame 5 and the mean is 6 / 3 = 2.
    EXPECT_EQ(s.maxFrame, 5) << "the frame of the largest kept sample, not of an overwritten one";
    EXPECT_NEAR(s.meanMs, 2.0, 1e-9);
    EXPECT_NEAR(s.p50Ms, 2.0, 1e-9);
    EXPECT_NEAR(s.p95Ms, 3.0, 1e-9);
    // Only the kept 2 and 3 ms samples count; the two overwritten 50 ms frames would have made it
    // 4.
    EXPECT_EQ(timings.CountAboveMs("work", 1.5), 2u);
}

TEST(FrameTimingsTest, MeasurementsWithinAFrameAddUpAndIdleStagesGetNoSample) {
    FrameTimings timings(16);
    const auto a = timings.Stage("a");
    const auto b = timings.Stage("b");
    EXPECT_EQ(timings.Stage("a"), a) << "registering a name twice gives the same id";

    timings.Add(a, milliseconds(1));
    timings.Add(a, milliseconds(2));
    timings.Add(b, milliseconds(5));
    timings.EndFrame();
    timings.Add(a, milliseconds(4));  // b did not run in this frame
    timings.EndFrame();
    // An empty frame still moves the frame count on, though no stage gains a sample.
    timings.EndFrame();  // nothing ran

    EXPECT_EQ(timings.frameCount(), 3);
    const auto summaries = timings.Summaries();
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].name, "a");
    EXPECT_EQ(summaries[0].samples, 2u) << "a frame without a measurement is not a zero-length sample";
    EXPECT_NEAR(*timings.PercentileMs("a", 0), 3.0, 1e-9) << "1 + 2 ms in the first frame";
    EXPECT_NEAR(*timings.PercentileMs("a", 100), 4.0, 1e-9);
    EXPECT_EQ(summaries[1].samples, 1u);
    EXPECT_NEAR(summaries[1].p95Ms, 5.0, 1e-9);
    // Stage a has 3 ms in frame 1 and 4 ms in frame 2, so its largest sample is in frame 2.
    EXPECT_EQ(summaries[0].maxFrame, 2);
    EXPECT_EQ(summaries[1].maxFrame, 1);
}

TEST(FrameTimingsTest, DifferenceStageSubtractsThePartFrameByFrame) {
    FrameTimings timings(16);
    const auto whole = timings.Stage("whole");
    const auto part = timings.Stage("part");
    // The derived stage is listed after the two it is computed from and gets its samples at
    // EndFrame, with no Add of its own.
    timings.Difference("rest", whole, part);
    struct Frame {
        int wholeMs;  // < 0: not measured
        int partMs;   // < 0: not measured
    };
    // Per-frame subtraction, not a difference of percentiles: the slow part and the slow whole coincide.
    const Frame frames[] = {{10, 2}, {40, 35}, {12, -1}, {-1, 5}, {11, 1}};
    for (const Frame& f : frames) {
        if (f.wholeMs >= 0) timings.Add(whole, milliseconds(f.wholeMs));
        if (f.partMs >= 0) timings.Add(part, milliseconds(f.partMs));
        timings.EndFrame();
    }
    const auto summaries = timings.Summaries();
    ASSERT_EQ(summaries.size(), 3u);
    EXPECT_EQ(summaries[2].name, "rest");
    EXPECT_EQ(summaries[2].samples, 4u) << "no sample in the frame without the whole";
    EXPECT_NEAR(summaries[2].maxMs, 12.0, 1e-9) << "an unmeasured part counts as zero";
    EXPECT_NEAR(*timings.PercentileMs("rest", 0), 5.0, 1e-9);
    // Sorted, the samples are 5, 8, 10, 12, and rank 2 is 8. Subtracting the medians of the two
    // stages would give 11 - 2 = 9 instead.
    EXPECT_NEAR(summaries[2].p50Ms, 8.0, 1e-9) << "samples 8, 5, 12, 10";
}

TEST(FrameTimingsTest, UnknownOrEmptyStagesHaveNoFigures) {
    FrameTimings timings;
    timings.Stage("registered");
    timings.EndFrame();
    // A registered stage without samples answers like an unknown one: with an empty optional, not
    // with zero.
    EXPECT_FALSE(timings.PercentileMs("registered", 50));
    EXPECT_FALSE(timings.PercentileMs("missing", 50));
    EXPECT_EQ(timings.CountAboveMs("missing", 0), 0u);
    const auto summaries = timings.Summaries();
    ASSERT_EQ(summaries.size(), 1u);
    // A summary has plain numbers and shows zeros here, so samples has to be looked at to tell no
    // data from a zero duration.
    EXPECT_EQ(summaries[0].samples, 0u);
    EXPECT_EQ(summaries[0].p95Ms, 0.0);
    EXPECT_EQ(summaries[0].maxFrame, 0);
}

TEST(FrameTimingsTest, TimersWithoutTimingsDoNothing) {
    // A StageTimer reports when it goes out of scope, so the null pointer has to be respected at
    // the end of this test as well as here.
    StageTimer timer(nullptr, 3);  // an id that was never registered: must not be touched
    StageLaps laps(nullptr);
    laps.Lap(7);
    laps.Total(9);
}

// A separate suite is needed because GoogleTest does not allow TEST and TEST_F under one suite
// name.
class SceneTimingsTest : public testing::SceneFixture {};

TEST_F(SceneTimingsTest, TheSceneMeasuresItsStagesAndCommitsEachFrame) {
    FrameTimings timings(64);
    scene.SetFrameTimings(&timings);
    const auto hookStage = timings.Stage("hook_work");
    // The hook captures locals by reference, so the scene may be stepped only while this test body
    // is running.
    scene.AddStageHook(Scene::Stage::AfterUpdate, [&] {
        StageTimer timer(&timings, hookStage);
        // A sleep lasts at least as long as asked, so the measured stage cannot be shorter.
        std::this_thread::sleep_for(milliseconds(2));
    });
    Step(5);

    EXPECT_EQ(timings.frameCount(), 5);
    for (const char* name : {"frame", "logic", "ar_hooks", "render_hooks", "hook_work"}) {
        EXPECT_TRUE(timings.PercentileMs(name, 50)) << name;
    }
    for (const auto& s : timings.Summaries()) {
        EXPECT_EQ(s.samples, 5u) << s.name << ": one sample per frame";
    }
    EXPECT_GE(*timings.PercentileMs("hook_work", 0), 2.0);
    // In each frame ar_hooks contains hook_work, so its minimum cannot be lower either. The small
    // allowance is for rounding.
    EXPECT_GE(*timings.PercentileMs("ar_hooks", 0), *timings.PercentileMs("hook_work", 0) - 1e-9)
        << "the hook stage spans the hook's own stage";

    // The scene's stages split the frame: together they never exceed it.
    double parts = 0.0, whole = 0.0;
    for (const auto& s : timings.Summaries()) {
        // hook_work is left out because it is already inside ar_hooks and would be counted twice.
        // Means are used because they add up when every stage has one sample per frame, as checked
        // above; percentiles do not.
        if (s.name == "logic" || s.name == "ar_hooks" || s.name == "render_hooks") parts += s.meanMs;
        if (s.name == "frame") whole = s.meanMs;
    }
    EXPECT_LE(parts, whole + 1e-6);
    EXPECT_GE(whole, 2.0);

    // The scene holds only a pointer, and the local timings object is destroyed before the
    // fixture's scene, so it is detached here.
    scene.SetFrameTimings(nullptr);
    Step(3);
    EXPECT_EQ(timings.frameCount(), 5) << "a detached timings object is left alone";
}

}  // namespace
}  // namespace orbisto::rt

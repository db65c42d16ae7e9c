// Tests of the synthetic camera's frames and ground truth.
#include "ar_test_helpers.h"

#include "platform/ar/procedural_pictures.h"
#include "platform/ar/synthetic_source.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using artest::SmallClip;

// Opens a source and drains it until NextFrame returns an empty optional, so the options must
// describe a clip short enough to keep in memory. The check on Open is an EXPECT because gtest's
// ASSERT macros need a function returning void; a failed Open is therefore reported here while the
// calling test carries on with whatever frames came out.
std::vector<ar::CameraFrame> Frames(const ar::SyntheticOptions& options) {
    ar::SyntheticSource source(options);
    std::string error;
    EXPECT_TRUE(source.Open(error)) << error;
    std::vector<ar::CameraFrame> frames;
    while (std::optional<ar::CameraFrame> f = source.NextFrame()) frames.push_back(std::move(*f));
    return frames;
}

// Works on its own copy and switches off noise, blur and lighting, so that what a test then
// measures in the pixels comes from the marker's geometry and motion. Tests that need one of the
// effects switch that one back on afterwards.
ar::SyntheticOptions Clean(ar::SyntheticOptions o) {
    o.noise = 0.0;
    o.blur = 0.0;
    o.light = 0.0;
    return o;
}

TEST(SyntheticSource, SameOptionsGiveTheSameClipAndAnotherSeedAnother) {
    const ar::SyntheticOptions options = SmallClip("A:0-6", 10.0);
    const std::vector<ar::CameraFrame> a = Frames(options);
    const std::vector<ar::CameraFrame> b = Frames(options);
    // The span 0-6 excludes its end, which gives frames 0 to 5. The assertion is fatal because
    // a[3] is indexed below.
    ASSERT_EQ(a.size(), 6u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].image, b[i].image) << "frame " << i;
        EXPECT_EQ(a[i].truth->corners, b[i].truth->corners);
    }
    // The corners are compared instead of the images: different sensor noise alone would make the
    // images differ, while different corners show that the marker takes another path.
    const std::vector<ar::CameraFrame> c = Frames(SmallClip("A:0-6", 10.0, 2));
    EXPECT_NE(a[3].truth->corners, c[3].truth->corners);
}

// Drawing ahead on the source's thread must not change a pixel, the truth or the order of the frames.
TEST(SyntheticSource, FramesDrawnAheadAreTheFramesDrawnOnDemand) {
    // One clip passes through a plain, an empty and an occluded span, so a picture or truth paired
    // with the wrong frame shows up at the span borders. The spans add up to 8 + 2 + 4 = 14
    // frames.
    ar::SyntheticOptions options = SmallClip("A:0-8/none:8-10/A:10-14:occluded", 12.0);
    options.ahead = 0;
    const std::vector<ar::CameraFrame> onDemand = Frames(options);
    ASSERT_EQ(onDemand.size(), 14u);
    // Both queue lengths are shorter than the 14 frames, so the queue has to be refilled while the
    // frames are being read.
    for (int ahead : {1, 4}) {
        options.ahead = ahead;
        const std::vector<ar::CameraFrame> drawnAhead = Frames(options);
        ASSERT_EQ(drawnAhead.size(), onDemand.size()) << "ahead " << ahead;
        for (std::size_t i = 0; i < onDemand.size(); ++i) {
            // The index is checked against the reading position as well as the content, since two
            // neighbouring frames without a marker could swap places and still carry equal truth.
            EXPECT_EQ(drawnAhead[i].index, static_cast<std::int64_t>(i));
            EXPECT_EQ(drawnAhead[i].image, onDemand[i].image) << "ahead " << ahead << ", frame " << i;
            EXPECT_EQ(drawnAhead[i].truth->corners, onDemand[i].truth->corners);
            EXPECT_EQ(drawnAhead[i].truth->marker, onDemand[i].truth->marker);
        }
    }
}

// A source dropped mid-clip, its queue full and its drawer waiting for room, must stop at once; one
// opened but never read draws nothing. (A hang here is the test's failure.)
TEST(SyntheticSource, StopsDrawingWhenDestroyedMidClip) {
    // Zero reads leaves the source opened but unused, one read starts it, and three reads take
    // more frames than the queue of two can hold. The source is destroyed at the end of each pass,
    // which is the step under test.
    for (int taken : {0, 1, 3}) {
        // The clip is far too long to be finished during the test, so the destructor meets a
        // source that still has frames left to draw.
        ar::SyntheticOptions options = SmallClip("A:0-100000", 5.0);
        options.ahead = 2;
        ar::SyntheticSource source(options);
        std::string error;
        ASSERT_TRUE(source.Open(error)) << error;
        for (int i = 0; i < taken; ++i) ASSERT_TRUE(source.NextFrame());
    }
}

TEST(SyntheticSource, TruthCornersFrameTheMarkerPicture) {
    ar::SyntheticOptions options = Clean(SmallClip("A:0-30", 8.0));
    // Tilt makes the quad a true perspective shape, so the corners have to be right one by one and
    // not just as a shifted rectangle.
    options.tilt = 30.0;
    ar::SyntheticSource source(options);
    std::string error;
    ASSERT_TRUE(source.Open(error)) << error;
    // This is a reference into the source, so the source has to outlive its use in the loop.
    const ar::Image& marker = source.MarkerPicture(0);
    while (std::optional<ar::CameraFrame> frame = source.NextFrame()) {
        // Frames 0, 7, 14, 21 and 28 are matched, which spreads the check over the whole path
        // without resampling the marker for all 30 frames.
        if (frame->index % 7 != 0) continue;
        const ar::Corners truth = frame->truth->corners;
        const double exact = artest::MatchThroughCorners(frame->image, truth, marker);
        // The picture is resampled to the frame's scale, so the match is high but not perfect.
        EXPECT_GT(exact, 0.85) << "frame " << frame->index;
        // Two pixels off along one side must already show: the truth is sub-pixel, not roughly right.
        ar::Corners shifted = truth;
        // Corners 1 and 2 are the right-hand side of the quad. Moving both widens it by two pixels
        // while the left side stays, so the sampled picture drifts further from the marker towards
        // the right. The score is compared with the same frame's exact score, because the level
        // itself varies with scale and tilt.
        shifted[1].x += 2.0f;
        shifted[2].x += 2.0f;
        EXPECT_LT(artest::MatchThroughCorners(frame->image, shifted, marker), exact - 0.02) << "frame " << frame->index;
    }
}

TEST(SyntheticSource, PoseProjectsOntoTheCorners) {
    ar::SyntheticOptions options = SmallClip("A:0-20", 10.0);
    options.tilt = 40.0;
    ar::SyntheticSource source(options);
    std::string error;
    ASSERT_TRUE(source.Open(error));
    const ar::CameraIntrinsics k = source.Intrinsics();
    // The pose treats the marker as one unit wide, with its height following from the picture. A
    // 200 by 150 picture would give 0.75, and so corners at y = -0.375 and 0.375.
    const double aspect = static_cast<double>(source.MarkerPicture(0).height) / source.MarkerPicture(0).width;
    // The corners lie around the marker's centre, starting at the top left and going clockwise
    // with y pointing down the image. This order must agree with that of the truth corners, as
    // they are compared index by index.
    const glm::dvec3 corners[4] = {
        {-0.5, -aspect / 2, 0}, {0.5, -aspect / 2, 0}, {0.5, aspect / 2, 0}, {-0.5, aspect / 2, 0}};
    while (std::optional<ar::CameraFrame> frame = source.NextFrame()) {
        const glm::dmat4 pose(frame->truth->cameraFromMarker);
        for (int i = 0; i < 4; ++i) {
            const glm::dvec4 p = pose * glm::dvec4(corners[i], 1.0);
            // The depth must be positive before it is used as a divisor: a point behind the camera
            // would also project to finite coordinates and could give a misleading distance.
            ASSERT_GT(p.z, 0.0);
            // The intrinsics count from pixel centres, while the truth corners count from the
            // outer edge of the first pixel, whose centre is at 0.5. Without the added half pixel,
            // both axes would be off by 0.5, far above the tolerance of 0.001.
            const glm::dvec2 projected(k.fx * p.x / p.z + k.cx + 0.5, k.fy * p.y / p.z + k.cy + 0.5);
            EXPECT_LT(glm::length(projected - glm::dvec2(frame->truth->corners[static_cast<std::size_t>(i)])), 1e-3);
        }
    }
}

TEST(SyntheticSource, FollowsTheScript) {
    ar::SyntheticOptions options = SmallClip("A:0-10/none:10-15/B:15-25:still/A:25-35:occluded", 6.0);
    // The script ends at frame 35 and the clip at 40, so the last five frames check that a source
    // past its script goes on delivering frames without a marker.
    options.frames = 40;
    const std::vector<ar::CameraFrame> frames = Frames(options);
    ASSERT_EQ(frames.size(), 40u);
    for (const ar::CameraFrame& f : frames) {
        const std::int64_t i = f.index;
        // The expected marker index is 0 for A, 1 for B and -1 for none. Frame 12 gives -1, frame
        // 20 gives 1 and frame 37, after the script, gives -1 again.
        const int want = i < 10 ? 0 : i < 15 ? -1 : i < 25 ? 1 : i < 35 ? 0 : -1;
        ASSERT_TRUE(f.truth);
        EXPECT_EQ(f.truth->marker, want) << "frame " << i;
        if (want == -1) {
            EXPECT_EQ(f.truth->visibleFraction, 0.0f);
        }
        if (i >= 25 && i < 35) {
            EXPECT_TRUE(f.truth->occluded);
            // The occluder covers a quarter by default; a partial exit at the frame edge may add a little.
            EXPECT_NEAR(f.truth->visibleFraction, 0.75, 0.12) << "frame " << i;
        } else if (want >= 0) {
            EXPECT_FALSE(f.truth->occluded);
            EXPECT_GT(f.truth->visibleFraction, 0.85) << "frame " << i;
        }
        // Stillness is judged against the frame before, so the check starts at 16. Frame 15
        // follows a frame without a marker and frame 0 follows nothing, so both branches leave
        // those two out.
        if (i > 15 && i < 25) {
            EXPECT_TRUE(f.truth->still);
            EXPECT_EQ(f.truth->corners, frames[static_cast<std::size_t>(i - 1)].truth->corners);
        } else if (i > 0 && i != 15) {
            EXPECT_FALSE(f.truth->still) << "frame " << i;
        }
    }
    // The corners of these two frames were found equal above, so the difference in the images
    // can't come from motion.
    EXPECT_NE(frames[16].image, frames[17].image) << "a still camera still has sensor noise";
}

TEST(SyntheticSource, MovesAtTheRequestedMeanSpeed) {
    for (double speed : {2.0, 10.0, 30.0}) {
        ar::SyntheticOptions options = Clean(SmallClip("A:0-150", speed));
        ar::SyntheticSource source(options);
        std::string error;
        ASSERT_TRUE(source.Open(error));
        const ar::CameraIntrinsics k = source.Intrinsics();
        // The marker centre on screen, projected from the pose (the quad's corner average is not it).
        auto centre = [&](const ar::GroundTruth& t) {
            // The fourth column of the pose is where the marker's origin, its centre, lies in
            // camera space. The half-pixel offset is left out because it cancels when two
            // positions are subtracted.
            const glm::vec3 p(t.cameraFromMarker[3]);
            return glm::dvec2(k.fx * p.x / p.z + k.cx, k.fy * p.y / p.z + k.cy);
        };
        double travelled = 0.0;
        // Empty until the first frame has been seen, so 150 frames give 149 steps and the mean is
        // taken over the steps.
        std::optional<glm::dvec2> last;
        int steps = 0;
        while (std::optional<ar::CameraFrame> frame = source.NextFrame()) {
            const glm::dvec2 now = centre(*frame->truth);
            if (last) {
                // Path length is added up step by step, so a marker that turns back still counts
                // as moving; the distance from start to end would come out too small.
                travelled += glm::length(now - *last);
                ++steps;
            }
            last = now;
        }
        const double mean = travelled / steps;
        // The tolerance scales with the speed: 0.1 pixels per frame at 2, and 1.5 at 30.
        EXPECT_NEAR(mean, speed, speed * 0.05) << "speed " << speed;
    }
}

// Adds up the squared brightness differences between horizontal neighbours, so hard edges weigh
// far more than smooth slopes. The sum grows with image size and depends on the content, so it is
// meaningful between two renderings of the same frame. Sampling at x + 0.5 hits pixel centres: x =
// 1 compares the points 1.5 and 0.5.
double Sharpness(const ar::Image& image) {
    double energy = 0.0;
    for (int y = 1; y < image.height; ++y) {
        for (int x = 1; x < image.width; ++x) {
            const float dx =
                artest::SampleGray(image, {x + 0.5f, y + 0.5f}) - artest::SampleGray(image, {x - 0.5f, y + 0.5f});
            energy += static_cast<double>(dx) * dx;
        }
    }
    return energy;
}

TEST(SyntheticSource, MotionBlurSmearsMovingFramesOnly) {
    // One clip holds both cases: frame 4 is moving at 20 pixels a frame, and frame 8 is well
    // inside the still span. With noise off, the still images can be compared for exact equality.
    ar::SyntheticOptions sharp = Clean(SmallClip("A:0-6/A:6-10:still", 20.0));
    ar::SyntheticOptions blurred = sharp;
    blurred.blur = 1.0;
    const std::vector<ar::CameraFrame> a = Frames(sharp);
    const std::vector<ar::CameraFrame> b = Frames(blurred);
    EXPECT_EQ(a[4].truth->corners, b[4].truth->corners) << "blur must not move the truth";
    EXPECT_LT(Sharpness(b[4].image), Sharpness(a[4].image) * 0.8);
    EXPECT_EQ(a[8].image, b[8].image) << "a still frame has no motion to smear";
}

TEST(SyntheticSource, LightingChangesBrightness) {
    // The camera is still and has neither noise nor blur, so a change in the sum of the pixels has
    // to come from the light.
    ar::SyntheticOptions options = Clean(SmallClip("A:0-80:still"));
    options.light = 0.4;
    const std::vector<ar::CameraFrame> frames = Frames(options);
    double darkest = 1e9, brightest = 0;
    for (const ar::CameraFrame& f : frames) {
        double sum = 0;
        for (std::uint8_t v : f.image.pixels) sum += v;
        darkest = std::min(darkest, sum);
        brightest = std::max(brightest, sum);
    }
    // A ratio is used because it does not depend on the frame size, unlike the sums themselves.
    EXPECT_GT(brightest / darkest, 1.3);
}

TEST(SyntheticSource, GivenPicturesAreUsedAndBadFilesFailToOpen) {
    orbisto::testing::TempDir dir;
    const ar::Image picture = ar::MakeMarkerPicture(200, 100, 77);
    ASSERT_TRUE(ar::SaveImage(picture, dir / "m.png"));
    ar::SyntheticOptions options = SmallClip("B:0-2");
    options.markerFiles = {"", dir / "m.png"};
    {
        ar::SyntheticSource source(options);
        std::string error;
        ASSERT_TRUE(source.Open(error)) << error;
        EXPECT_EQ(source.MarkerPicture(1), picture);
        EXPECT_EQ(source.MarkerCount(), 2);
        // An index beyond the markers yields an empty picture, so callers can test the result
        // without checking the count first.
        EXPECT_TRUE(source.MarkerPicture(5).Empty());
        EXPECT_EQ(source.FrameCount(), 2);
        EXPECT_TRUE(source.NextFrame());
        EXPECT_TRUE(source.NextFrame());
        // The end of the clip and a failure both look like an empty optional here; the empty error
        // text that follows is what tells them apart.
        EXPECT_FALSE(source.NextFrame());
        EXPECT_TRUE(source.Error().empty());
    }
    for (const std::string& bad : {std::string("missing.png"), std::string("")}) {
        ar::SyntheticOptions broken = options;
        if (bad.empty()) {
            broken.backgroundFile = dir / "nothing.jpg";
        } else {
            broken.markerFiles = {dir / bad};
        }
        ar::SyntheticSource source(broken);
        std::string error;
        // An unreadable marker or background has to be reported by Open and not at the first
        // frame. A source that failed to open then yields no frames.
        EXPECT_FALSE(source.Open(error));
        EXPECT_NE(error.find("cannot read picture"), std::string::npos) << error;
        EXPECT_FALSE(source.NextFrame());
    }
}

}  // namespace

namespace {

TEST(SyntheticSource, OptionsOutOfRangeFailToOpen) {
    // Each case changes one setting, and its text must appear in the error, so a refusal for an
    // unrelated reason does not pass.
    struct Case {
        const char* what;
        void (*spoil)(ar::SyntheticOptions&);
    };
    // Several values sit right at a limit: a scale of 0, a frame count of 0, a queue one longer
    // than the maximum, and a field of view whose half angle of 90 degrees has no finite tangent.
    // NaN is listed because it compares false with every bound, so a check for "below the minimum
    // or above the maximum" would let it through.
    const Case cases[] = {
        {"size",
         [](ar::SyntheticOptions& o) {
             o.size = {100000, 100};
         }},
        {"scale", [](ar::SyntheticOptions& o) { o.scale = 0.0; }},
        {"speed", [](ar::SyntheticOptions& o) { o.speed = -1.0; }},
        {"fov", [](ar::SyntheticOptions& o) { o.fov = 180.0; }},
        {"blur", [](ar::SyntheticOptions& o) { o.blur = std::nan(""); }},
        {"frame count", [](ar::SyntheticOptions& o) { o.frames = 0; }},
        {"ahead", [](ar::SyntheticOptions& o) { o.ahead = ar::kMaxSyntheticAhead + 1; }},
        {"script",
         [](ar::SyntheticOptions& o) {
             o.script = {{0, 10, 5, false, false}};
         }},
        {"script",
         [](ar::SyntheticOptions& o) {
             o.script = {{9, 0, 5, false, false}};
         }},
    };
    for (const Case& c : cases) {
        // Fresh options on every pass keep one case's bad value from reaching the next.
        ar::SyntheticOptions options;
        c.spoil(options);
        ar::SyntheticSource source(options);
        std::string error;
        EXPECT_FALSE(source.Open(error)) << c.what;
        EXPECT_NE(error.find(c.what), std::string::npos) << error;
        EXPECT_FALSE(source.NextFrame());
    }
}

}  // namespace

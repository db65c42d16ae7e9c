// Tests of the image tracker on synthetic clips: loading, finding, following, losing, switching.
#include "ar_test_helpers.h"

#include "platform/ar/image_tracker_core.h"
#include "platform/ar/procedural_pictures.h"
#include "platform/ar/synthetic_source.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_access.hpp>

namespace {

using artest::ClipRun;
using artest::RunClip;
using artest::SmallClip;
using namespace std::chrono_literals;

// Runs ar::ImageTrackerCore on generated pictures and scripted clips and checks its events,
// corners, poses and intrinsics. The load tests drive the tracker by hand: AddTarget starts an
// extraction, WaitForLoads blocks until it is done and PollEvents drains the outcome. Most clip
// tests pass a script, a list of uids with marker indices and settings to RunClip, then compare
// the Found and Lost frame numbers and the per-frame results with the ground truth. Synchronous
// settings make the frame of a find predictable; the worker test waits for each search instead.
// Tests that must act between frames step a SyntheticSource themselves.
ar::TrackerSettings Synchronous() {
    ar::TrackerSettings s;
    s.synchronous = true;
    return s;
}

// Frames in which the marker `index` is well in view, by the ground truth.
bool InView(const artest::FrameOutcome& f, int index) {
    // The index test leaves out frames that show another marker or none. The fraction leaves out
    // frames in which the marker is entering, leaving or largely covered: at 0.55 visible a frame
    // is not judged, at 0.6 it is.
    return f.truth.marker == index && f.truth.visibleFraction >= 0.6f;
}

// ---------------------------------------------------------------------------------------------------
// Loading

TEST(ImageTrackerLoad, ExtractionCompletesWithATargetLoadedEvent) {
    ar::ImageTrackerCore tracker;
    ASSERT_TRUE(tracker.AddTarget("t1", ar::MakeMarkerPicture(320, 240, 3)));
    EXPECT_EQ(tracker.LoadState("t1"), ar::TargetLoadState::Loading);
    ASSERT_TRUE(tracker.WaitForLoads(60s));
    // Polling also empties the queue, so the events are kept in a local here and the second poll
    // at the end must find nothing.
    const std::vector<ar::TrackerEvent> events = tracker.PollEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ar::TrackerEventKind::TargetLoaded);
    EXPECT_EQ(events[0].uid, "t1");
    EXPECT_TRUE(events[0].ok);
    EXPECT_EQ(tracker.LoadState("t1"), ar::TargetLoadState::Ready);
    EXPECT_TRUE(tracker.PollEvents().empty()) << "each completion is reported once";
}

// AddTarget accepts all three pictures. The failure arrives later, as a load event with ok false
// and an error text, so a caller cannot tell from AddTarget's return value that a picture is
// usable.
TEST(ImageTrackerLoad, PicturesWithoutTextureFailWithAReason) {
    ar::ImageTrackerCore tracker;
    ar::Image flat = ar::Image::Make(300, 200, ar::PixelFormat::Rgb8);
    // The same value in every channel of every pixel leaves no edge or corner to extract a feature
    // from.
    std::fill(flat.pixels.begin(), flat.pixels.end(), 128);
    ASSERT_TRUE(tracker.AddTarget("flat", flat));
    ASSERT_TRUE(tracker.AddTarget("empty", ar::Image{}));
    ASSERT_TRUE(tracker.AddTarget("tiny", ar::MakeMarkerPicture(16, 16, 1)));
    ASSERT_TRUE(tracker.WaitForLoads(60s));
    const std::vector<ar::TrackerEvent> events = tracker.PollEvents();
    ASSERT_EQ(events.size(), 3u);
    // The checks go by the uid in each event, so the order in which the three extractions report
    // does not matter.
    for (const ar::TrackerEvent& e : events) {
        EXPECT_FALSE(e.ok) << e.uid;
        EXPECT_FALSE(e.error.empty()) << e.uid;
        EXPECT_EQ(tracker.LoadState(e.uid), ar::TargetLoadState::Failed);
    }
    // A failed target is never searched for; frames go through without trouble.
    const ar::FrameReport report = tracker.ProcessFrame(ar::MakeMarkerPicture(320, 240, 1));
    EXPECT_TRUE(report.tracked.empty());
    // Targets exist but none is ready, and that alone must keep the search from running.
    EXPECT_FALSE(report.detectionRan);
}

// Unlike a picture without texture, a bad uid is refused at once through the return value, and no
// load is started for it.
TEST(ImageTrackerLoad, DuplicateAndEmptyUidsAreRefused) {
    ar::ImageTrackerCore tracker;
    EXPECT_TRUE(tracker.AddTarget("a", ar::MakeMarkerPicture(200, 150, 1)));
    EXPECT_FALSE(tracker.AddTarget("a", ar::MakeMarkerPicture(200, 150, 2)));
    EXPECT_FALSE(tracker.AddTarget("", ar::MakeMarkerPicture(200, 150, 2)));
    // There was no wait for the load, so the list has to include targets of any load state. It
    // also shows that the refused calls left no second or nameless entry behind.
    EXPECT_EQ(tracker.TargetUids(), std::vector<std::string>{"a"});
}

TEST(ImageTrackerLoad, RemovedWhileLoadingMeansNoEvent) {
    ar::ImageTrackerCore tracker;
    ASSERT_TRUE(tracker.AddTarget("gone", ar::MakeMarkerPicture(400, 300, 1)));
    ASSERT_TRUE(tracker.AddTarget("kept", ar::MakeMarkerPicture(400, 300, 2)));
    EXPECT_TRUE(tracker.RemoveTarget("gone"));
    // Removal takes effect at once for the caller, even if the extraction is still running: a
    // second removal, HasTarget and LoadState all treat the uid as unknown.
    EXPECT_FALSE(tracker.RemoveTarget("gone"));
    EXPECT_FALSE(tracker.HasTarget("gone"));
    EXPECT_EQ(tracker.LoadState("gone"), ar::TargetLoadState::Unknown);
    ASSERT_TRUE(tracker.WaitForLoads(60s));
    const std::vector<ar::TrackerEvent> events = tracker.PollEvents();
    // One event for two added targets: the result for the removed one is dropped, so nobody is
    // told about a uid they have already given up.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].uid, "kept");
    // The same uid may be added again afterwards.
    EXPECT_TRUE(tracker.AddTarget("gone", ar::MakeMarkerPicture(400, 300, 1)));
}

TEST(ImageTrackerLoad, DestroyingTheTrackerWhileLoadingIsClean) {
    auto tracker = std::make_unique<ar::ImageTrackerCore>();
    // Four fairly large pictures are added without a wait, so that the destructor meets unfinished
    // work. There is nothing to assert; the test passes by returning without a crash or a hang.
    for (int i = 0; i < 4; ++i)
        tracker->AddTarget(std::string("t") + std::to_string(i),
                           ar::MakeMarkerPicture(640, 480, static_cast<std::uint64_t>(i)));
    tracker.reset();  // must wait for the running extraction and drop the rest, without touching freed state
}

TEST(ImageTrackerLoad, LoadEventsAlsoArriveInTheFrameReport) {
    ar::ImageTrackerCore tracker(Synchronous());
    ASSERT_TRUE(tracker.AddTarget("a", ar::MakeMarkerPicture(300, 200, 5)));
    ASSERT_TRUE(tracker.WaitForLoads(60s));
    // PollEvents is not called before this frame, so the completion is still pending and the
    // report has to carry it.
    const ar::FrameReport report = tracker.ProcessFrame(ar::MakeBackgroundPicture(320, 240, 1));
    ASSERT_FALSE(report.events.empty());
    EXPECT_EQ(report.events[0].kind, ar::TrackerEventKind::TargetLoaded);
    EXPECT_TRUE(report.detectionRan) << "a ready target is searched for in the same frame";
}

// ---------------------------------------------------------------------------------------------------
// Finding and losing

TEST(ImageTracker, FoundSoonAfterEnteringViewAndLostSoonAfterLeaving) {
    // A script entry is marker:begin-end with the end exclusive, so A:10-50 shows marker 0 in
    // frames 10 to 49 and frame 50 is the first without it.
    const ClipRun run =
        RunClip(SmallClip("none:0-10/A:10-50/none:50-70/A:70-110/none:110-125"), {{"a", 0}}, Synchronous());
    // Found and lost once per transition, each within a few frames of it.
    const std::vector<std::int64_t> found = run.Found("a");
    const std::vector<std::int64_t> lost = run.Lost("a");
    ASSERT_EQ(found.size(), 2u);
    ASSERT_EQ(lost.size(), 2u);
    // The lower bound rejects a find before the marker appears; the upper one gives it two frames
    // to come into view.
    EXPECT_GE(found[0], 10);
    EXPECT_LE(found[0], 12);
    EXPECT_GE(found[1], 70);
    EXPECT_LE(found[1], 72);
    EXPECT_GE(lost[0], 50);
    // A target that is no longer seen is kept for some grace frames, so the loss may come up to
    // lostAfterFrames after frame 50. The value is read from default settings, which Synchronous()
    // leaves unchanged in this field.
    EXPECT_LE(lost[0], 50 + ar::TrackerSettings{}.lostAfterFrames);
    EXPECT_GE(lost[1], 110);
    EXPECT_LE(lost[1], 110 + ar::TrackerSettings{}.lostAfterFrames);
    // Between a find and its loss the target is reported in every frame, from the Found frame on.
    for (std::int64_t i = found[0]; i < lost[0]; ++i)
        EXPECT_TRUE(run.frames[static_cast<std::size_t>(i)].tracked.count("a")) << i;
    // Both loops are half-open: the frame of the Lost event no longer lists the target, while the
    // frame of the Found event already does.
    for (std::int64_t i = lost[0]; i < found[1]; ++i)
        EXPECT_FALSE(run.frames[static_cast<std::size_t>(i)].tracked.count("a")) << i;
}

TEST(ImageTracker, DefaultClipGivesOneFoundAndOneLostPerAppearanceDespiteOcclusion) {
    ar::SyntheticOptions options;
    options.size = {320, 240};
    options.frames = 160;
    options.speed = 4.0;
    const ClipRun run = RunClip(options, {{"a", 0}, {"b", 1}}, Synchronous());
    // No script is set, so the expected frames are taken from the script the source falls back to
    // for these options. The test then follows that default instead of repeating its frame
    // numbers.
    const std::vector<ar::SyntheticSpan> script = ar::EffectiveScript(options);
    // A is in view in two stretches (its occluded part included), B in one at the end.
    std::vector<std::int64_t> aStarts, aEnds;
    for (const ar::SyntheticSpan& span : script) {
        if (span.marker != 0) continue;
        // Touching spans of A are one appearance: 10-50 followed by 50-70 becomes a single stretch
        // 10-70, since only the conditions change at 50. With a gap, as in 10-50 and 70-90, the
        // ends differ and a second stretch begins.
        if (!aEnds.empty() && aEnds.back() == span.begin) {
            aEnds.back() = span.end;
        } else {
            aStarts.push_back(span.begin);
            aEnds.push_back(span.end);
        }
    }
    ASSERT_EQ(aStarts.size(), 2u);
    const std::vector<std::int64_t> foundA = run.Found("a");
    const std::vector<std::int64_t> lostA = run.Lost("a");
    ASSERT_EQ(foundA.size(), 2u) << "occlusion and lighting must not break tracking into pieces";
    ASSERT_EQ(lostA.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_LE(foundA[i] - aStarts[i], 2) << "stretch " << i;
        EXPECT_GE(lostA[i], aEnds[i]);
        // The end is exclusive, so for a stretch ending at 50 the loss may be reported in frames
        // 50 to 53.
        EXPECT_LE(lostA[i] - aEnds[i], 3) << "stretch " << i;
    }
    const std::vector<std::int64_t> foundB = run.Found("b");
    ASSERT_EQ(foundB.size(), 1u);
    EXPECT_LE(foundB[0] - script.back().begin, 2);
    // B stays in view until the clip ends, so no frame is left in which its loss could be
    // reported.
    EXPECT_TRUE(run.Lost("b").empty());
}

TEST(ImageTracker, CornersAreCloseToTheGroundTruth) {
    for (double speed : {0.0, 4.0, 10.0}) {
        const ClipRun run = RunClip(SmallClip("A:0-100", speed, 3), {{"a", 0}}, Synchronous());
        std::vector<float> errors;
        int missing = 0;
        for (const artest::FrameOutcome& f : run.frames) {
            if (!InView(f, 0)) continue;
            auto it = f.tracked.find("a");
            if (it == f.tracked.end()) {
                // Misses are counted apart from the errors. Otherwise a tracker that reports
                // rarely but precisely would pass on the few frames it does report.
                ++missing;
                continue;
            }
            errors.push_back(ar::MeanCornerDistance(it->second.corners, f.truth.corners));
        }
        EXPECT_LE(missing, 2) << "speed " << speed;
        // The median limits the usual error and the 90th percentile the bad frames, so a single
        // hard frame cannot fail the test on its own.
        EXPECT_LT(artest::Percentile(errors, 0.5), 0.6f) << "speed " << speed;
        EXPECT_LT(artest::Percentile(errors, 0.9), 1.5f) << "speed " << speed;
    }
}

TEST(ImageTracker, StillMarkerStaysStill) {
    const ClipRun run = RunClip(SmallClip("A:0-60:still", 0.0, 5), {{"a", 0}}, Synchronous());
    ASSERT_EQ(run.Found("a"), std::vector<std::int64_t>{0});
    std::vector<float> steps, errors;
    // The first frames are left out so that the corners can settle. The first step compares frame
    // 10 with frame 9, and at() throws if the target is missing in either frame, so a dropout
    // fails the test too.
    for (std::size_t i = 10; i < run.frames.size(); ++i) {
        const ar::Corners& now = run.frames[i].tracked.at("a").corners;
        const ar::Corners& before = run.frames[i - 1].tracked.at("a").corners;
        steps.push_back(ar::MaxCornerDistance(now, before));
        errors.push_back(ar::MeanCornerDistance(now, run.frames[i].truth.corners));
    }
    // Content drawn on a still marker must not shimmer: frame-to-frame steps far below a pixel.
    EXPECT_LT(*std::max_element(steps.begin(), steps.end()), 0.15f);
    // Small steps alone would also pass with corners that sit steadily in the wrong place, so the
    // distance to the truth is checked as well.
    EXPECT_LT(artest::Percentile(errors, 0.5), 0.5f);
}

TEST(ImageTracker, PoseAgreesWithTheGroundTruth) {
    ar::SyntheticOptions options = SmallClip("A:0-40", 4.0, 2);
    options.tilt = 30.0;
    const ClipRun run = RunClip(options, {{"a", 0}}, Synchronous());
    int compared = 0;
    for (const artest::FrameOutcome& f : run.frames) {
        auto it = f.tracked.find("a");
        if (it == f.tracked.end() || !InView(f, 0)) continue;
        ASSERT_TRUE(it->second.cameraFromTarget);
        const glm::mat4 got = *it->second.cameraFromTarget;
        const glm::mat4 want = f.truth.cameraFromMarker;
        const glm::vec3 t(got[3]);
        const glm::vec3 tw(want[3]);
        // The error is relative to the distance: for a marker 2 units away, 0.03 allows the
        // position to be off by less than 0.06.
        EXPECT_LT(glm::length(t - tw) / glm::length(tw), 0.03f) << "translation off in frame " << compared;
        // The marker's normal (third column) and its x axis must point the same way.
        EXPECT_GT(glm::dot(glm::vec3(got[2]), glm::vec3(want[2])), std::cos(glm::radians(4.0f)));
        // The dot product of two unit axes is the cosine of the angle between them, so a value
        // above cos(3°), about 0.9986, means they differ by less than 3 degrees.
        EXPECT_GT(glm::dot(glm::vec3(got[0]), glm::vec3(want[0])), std::cos(glm::radians(3.0f)));
        ++compared;
    }
    // Frames without a result are skipped above, so without this count a clip that was hardly ever
    // tracked would pass. More than 30 of the 40 frames must have been compared.
    EXPECT_GT(compared, 30);
}

TEST(ImageTracker, SwitchToASecondMarker) {
    const ClipRun run = RunClip(SmallClip("A:0-50/B:50-100", 4.0, 4), {{"a", 0}, {"b", 1}}, Synchronous());
    const std::vector<std::int64_t> lostA = run.Lost("a");
    const std::vector<std::int64_t> foundB = run.Found("b");
    ASSERT_EQ(run.Found("a"), std::vector<std::int64_t>{0});
    ASSERT_EQ(lostA.size(), 1u);
    ASSERT_EQ(foundB.size(), 1u);
    // The two windows overlap on purpose: B may be found in frame 50 while A is not given up until
    // frame 53.
    EXPECT_GE(lostA[0], 50);
    EXPECT_LE(lostA[0], 53);
    EXPECT_GE(foundB[0], 50);
    EXPECT_LE(foundB[0], 52);
    // While A coasts through its grace frames it may still be listed, but B's corners are B's.
    for (std::size_t i = static_cast<std::size_t>(foundB[0]); i < run.frames.size(); ++i) {
        const artest::FrameOutcome& f = run.frames[i];
        ASSERT_TRUE(f.tracked.count("b")) << i;
        EXPECT_LT(ar::MeanCornerDistance(f.tracked.at("b").corners, f.truth.corners), 2.0f) << i;
        if (f.tracked.count("a")) {
            EXPECT_TRUE(f.tracked.at("a").coasting) << i;
        }
    }
}

TEST(ImageTracker, NoFindWithoutTheMarker) {
    // The background alone, and a marker that is not registered, must never produce a find.
    const ClipRun run = RunClip(SmallClip("none:0-30/B:30-70", 6.0, 6), {{"a", 0}}, Synchronous());
    EXPECT_TRUE(run.Found("a").empty());
    // The per-frame lists are checked besides the events, so a target that is listed without a
    // Found event would show up here.
    for (const artest::FrameOutcome& f : run.frames) EXPECT_TRUE(f.tracked.empty());
}

TEST(ImageTracker, SearchOnTheWorkerFindsAndFollowsToo) {
    // Waiting for each search to finish makes the worker's timing repeatable here.
    const ClipRun run =
        RunClip(SmallClip("A:0-40/none:40-50/A:50-80", 4.0, 7), {{"a", 0}}, ar::TrackerSettings{}, true);
    const std::vector<std::int64_t> found = run.Found("a");
    ASSERT_EQ(found.size(), 2u);
    // The worker's answer is applied in the frame after the one it searched.
    EXPECT_LE(found[0], 2);
    EXPECT_GE(found[1], 50);
    // One frame more than the two that the synchronous tests allow after an appearance, because
    // the worker's answer comes a frame later.
    EXPECT_LE(found[1], 53);
    ASSERT_EQ(run.Lost("a").size(), 1u);
    std::vector<float> errors;
    for (const artest::FrameOutcome& f : run.frames) {
        if (f.tracked.count("a") && InView(f, 0))
            errors.push_back(ar::MeanCornerDistance(f.tracked.at("a").corners, f.truth.corners));
    }
    EXPECT_LT(artest::Percentile(errors, 0.5), 0.6f);
}

TEST(ImageTracker, DetectingInEveryFrameAlsoTracks) {
    ar::TrackerSettings settings = Synchronous();
    // Without tracking from frame to frame, each position has to come from a fresh search of that
    // frame.
    settings.track = false;
    const ClipRun run = RunClip(SmallClip("A:0-20", 4.0), {{"a", 0}}, settings);
    // Detections in successive frames count as one appearance, so there is one Found event and not
    // one per frame.
    EXPECT_EQ(run.Found("a").size(), 1u);
    for (const artest::FrameOutcome& f : run.frames) EXPECT_TRUE(f.tracked.count("a"));
}

TEST(ImageTracker, NewFrameSizeDropsTrackingWithALostEvent) {
    ar::SyntheticSource source(SmallClip("A:0-5:still"));
    std::string error;
    ASSERT_TRUE(source.Open(error));
    ar::ImageTrackerCore tracker(Synchronous());
    tracker.AddTarget("a", source.MarkerPicture(0));
    tracker.WaitForLoads(60s);
    // Takes the load event out of the queue, so that the frame reports hold tracking events only.
    tracker.PollEvents();
    ar::FrameReport report = tracker.ProcessFrame(source.NextFrame()->image);
    ASSERT_EQ(report.tracked.size(), 1u);
    // No intrinsics were given, so the tracker assumes a horizontal field of view of 60 degrees.
    EXPECT_NEAR(tracker.Intrinsics().HorizontalFovDegrees(), 60.0, 1e-6);
    report = tracker.ProcessFrame(ar::MakeBackgroundPicture(640, 480, 3));
    ASSERT_FALSE(report.events.empty());
    // The loss is reported in the very frame that has the new size, with no grace frames: corners
    // measured in the old frame's pixels mean nothing in the new one.
    EXPECT_EQ(report.events[0].kind, ar::TrackerEventKind::Lost);
    EXPECT_TRUE(report.tracked.empty());
    EXPECT_EQ(tracker.Intrinsics().width, 640);
}

TEST(ImageTracker, ResetTrackingAndRemovalWhileTracked) {
    ar::SyntheticSource source(SmallClip("A:0-6:still"));
    std::string error;
    ASSERT_TRUE(source.Open(error));
    ar::ImageTrackerCore tracker(Synchronous());
    tracker.AddTarget("a", source.MarkerPicture(0));
    tracker.WaitForLoads(60s);
    tracker.PollEvents();
    ASSERT_EQ(tracker.ProcessFrame(source.NextFrame()->image).tracked.size(), 1u);
    EXPECT_TRUE(tracker.IsTracked("a"));
    // The reset shows in IsTracked at once, but its Lost event waits for the next frame report.
    tracker.ResetTracking();
    EXPECT_FALSE(tracker.IsTracked("a"));
    ar::FrameReport report = tracker.ProcessFrame(source.NextFrame()->image);
    // The marker is still in view, so the same frame that delivers the pending loss finds it
    // again. The order matters: a listener that handles Lost and then Found ends with the target
    // visible.
    ASSERT_EQ(report.events.size(), 2u);
    EXPECT_EQ(report.events[0].kind, ar::TrackerEventKind::Lost);
    EXPECT_EQ(report.events[1].kind, ar::TrackerEventKind::Found);
    // Removing a tracked target: no Lost event follows, it is simply gone.
    EXPECT_TRUE(tracker.RemoveTarget("a"));
    // The picture still shows the marker, so an empty report means that the removed target is no
    // longer followed or searched for.
    report = tracker.ProcessFrame(source.NextFrame()->image);
    EXPECT_TRUE(report.events.empty());
    EXPECT_TRUE(report.tracked.empty());
}

TEST(ImageTracker, BadFramesAreIgnored) {
    ar::ImageTrackerCore tracker(Synchronous());
    tracker.AddTarget("a", ar::MakeMarkerPicture(200, 150, 1));
    tracker.WaitForLoads(60s);
    ar::Image broken = ar::Image::Make(64, 64, ar::PixelFormat::Rgb8);
    // A 64 by 64 RGB picture needs 64 * 64 * 3 = 12288 bytes. With only 100 present, code that
    // went by width and height alone would read past the end of the buffer.
    broken.pixels.resize(100);
    // Three different cases: no pixels at all, a buffer that does not match its stated size, and a
    // well-formed picture too small to search.
    for (const ar::Image& frame : {ar::Image{}, broken, ar::Image::Make(1, 1, ar::PixelFormat::Gray8)}) {
        const ar::FrameReport report = tracker.ProcessFrame(frame);
        EXPECT_TRUE(report.tracked.empty());
    }
}

TEST(ImageTracker, GreyAndRgbaFramesWorkLikeRgb) {
    ar::SyntheticSource source(SmallClip("A:0-3:still"));
    std::string error;
    ASSERT_TRUE(source.Open(error));
    const ar::CameraFrame frame = *source.NextFrame();
    for (ar::PixelFormat format : {ar::PixelFormat::Gray8, ar::PixelFormat::Rgba8}) {
        // Each format gets its own tracker, so the second one cannot profit from what was tracked
        // in the first.
        ar::ImageTrackerCore tracker(Synchronous());
        tracker.AddTarget("a", source.MarkerPicture(0));
        tracker.WaitForLoads(60s);
        const ar::FrameReport report = tracker.ProcessFrame(ar::ConvertImage(frame.image, format));
        ASSERT_EQ(report.tracked.size(), 1u);
        EXPECT_LT(ar::MeanCornerDistance(report.tracked[0].corners, frame.truth->corners), 1.0f);
    }
}

TEST(ImageTracker, CalibrationIntrinsicsAreRescaledToTheFrame) {
    ar::TrackerSettings settings = Synchronous();
    // The calibration is for 1280 by 960 and the frame is 320 by 240, a quarter in each direction.
    // Values in pixels, such as the focal length, shrink by 4 with it, while the field of view
    // stays at 50 degrees.
    settings.intrinsics = ar::CameraIntrinsics::FromHorizontalFov(1280, 960, 50.0);
    ar::ImageTrackerCore tracker(settings);
    tracker.ProcessFrame(ar::MakeBackgroundPicture(320, 240, 1));
    EXPECT_EQ(tracker.Intrinsics().width, 320);
    EXPECT_NEAR(tracker.Intrinsics().HorizontalFovDegrees(), 50.0, 1e-6);
    // Replaces the calibration from the settings; the change is visible without another frame.
    tracker.SetIntrinsics(ar::CameraIntrinsics::FromHorizontalFov(320, 240, 40.0));
    EXPECT_NEAR(tracker.Intrinsics().HorizontalFovDegrees(), 40.0, 1e-6);
}

}  // namespace

// Detection and tracking on real photographs: a small photographed marker on a busy photographed
// surface is found in the first frame after its load, frames of marker-free photographs give no find,
// and a still marker is tracked at least as well as it was detected, without flicker.
#include "ar_test_helpers.h"

#include "platform/ar/image_tracker_core.h"
#include "platform/ar/synthetic_source.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// The photo cache of scripts/fetch-photos.sh (downloaded on first use), or $ORBISTO_PHOTO_DIR.
std::filesystem::path PhotoFolder() {
    if (const char* dir = std::getenv("ORBISTO_PHOTO_DIR"); dir && *dir) return dir;
    static const std::filesystem::path folder = [] {
        FILE* pipe = popen(("bash '" + std::string(ORBISTO_SOURCE_DIR) + "/scripts/fetch-photos.sh'").c_str(), "r");
        if (!pipe) return std::filesystem::path();
        char line[4096] = {};
        const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
        if (pclose(pipe) != 0 || !read) return std::filesystem::path();
        line[std::strcspn(line, "\r\n")] = '\0';
        return std::filesystem::path(line);
    }();
    return folder;
}

ar::Image Photo(const std::string& file) {
    const std::filesystem::path folder = PhotoFolder();
    EXPECT_FALSE(folder.empty()) << "scripts/fetch-photos.sh could not provide the photos";
    std::string error;
    std::optional<ar::Image> image = ar::LoadImage(folder / file, ar::PixelFormat::Rgb8, &error);
    EXPECT_TRUE(image) << error;
    return image.value_or(ar::Image{});
}

// A 4:3 marker cut from the middle of a photo, 480 px wide.
ar::Image MarkerFrom(const ar::Image& photo) {
    const int w = std::min(photo.width, photo.height * 4 / 3);
    const int h = w * 3 / 4;
    ar::Image crop = ar::Image::Make(w, h, ar::PixelFormat::Rgb8);
    const int x0 = (photo.width - w) / 2;
    const int y0 = (photo.height - h) / 2;
    for (int y = 0; y < h; ++y) std::memcpy(crop.Row(y), photo.Row(y0 + y) + x0 * 3, static_cast<std::size_t>(w) * 3);
    return ar::ResizeImage(crop, 480, 360);
}

// A hand-held 1280x720 clip over a photographed surface; the marker a quarter of the frame wide.
ar::SyntheticOptions PhotoClip(const std::string& surface, std::vector<ar::Image> markers, const std::string& script,
                               int frames) {
    ar::SyntheticOptions o;
    o.size = {1280, 720};
    o.markers = std::move(markers);
    o.backgroundFile = PhotoFolder() / surface;
    o.scale = 0.25 * 1280 / 720;  // longer side (the width) over the frame height
    o.speed = 5.0;
    o.frames = frames;
    std::string error;
    const auto spans = ar::ParseSyntheticScript(script, error);
    EXPECT_TRUE(spans) << error;
    if (spans) o.script = *spans;
    return o;
}

TEST(PhotoDetection, QuarterWidthMarkerOnABusySurfaceIsFoundInItsFirstFrame) {
    // Busy surfaces: photographed gravel, a painting full of detail, a meadow.
    const char* surfaces[] = {"gravel.png", "Elephants.jpg", "GreenMeadow.jpg"};
    const ar::Image marker = MarkerFrom(Photo("astronaut.png"));
    for (const char* surface : surfaces) {
        SCOPED_TRACE(surface);
        ar::TrackerSettings settings;
        settings.synchronous = true;
        const artest::ClipRun run = artest::RunClip(PhotoClip(surface, {marker}, "A:0-3", 3), {{"m", 0}}, settings);
        ASSERT_EQ(run.frames.size(), 3u);
        ASSERT_EQ(run.Found("m"), (std::vector<std::int64_t>{0}));
        for (const artest::FrameOutcome& f : run.frames) {
            ASSERT_TRUE(f.tracked.count("m"));
            EXPECT_LT(ar::MaxCornerDistance(f.tracked.at("m").measuredCorners, f.truth.corners), 3.0f);
        }
    }
}

TEST(PhotoDetection, MarkerFreePhotosGiveNoFind) {
    // Every frame is searched in full; the marker is a photo of a textured scene like the surfaces.
    const ar::Image marker = MarkerFrom(Photo("coffee.png"));
    const char* surfaces[] = {"gravel.png", "Elephants.jpg",       "astronaut.png",
                              "brick.png",  "motorcycle_left.png", "Garden.jpg"};
    for (const char* surface : surfaces) {
        SCOPED_TRACE(surface);
        ar::TrackerSettings settings;
        settings.track = false;
        const artest::ClipRun run = artest::RunClip(PhotoClip(surface, {marker}, "none:0-4", 4), {{"m", 0}}, settings);
        ASSERT_EQ(run.frames.size(), 4u);
        EXPECT_TRUE(run.Found("m").empty());
    }
}

TEST(PhotoDetection, AMarkerIsFoundAtEveryFrameWidth) {
    // One view of a small marker on a busy surface, scaled to 720 rows at a range of widths: a few
    // pixels of width must not decide between found and lost.
    struct Case {
        const char* marker;
        const char* surface;
        double widthShare;  // the marker's width on the 1280 px frame
    };
    const Case cases[] = {{"coffee.png", "Elephants.jpg", 0.27},
                          {"coffee.png", "Elephants.jpg", 0.28},
                          {"LadyBird.jpg", "Elephants.jpg", 0.28},
                          {"coffee.png", "gravel.png", 0.28}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.marker) + " on " + c.surface);
        const ar::Image marker = MarkerFrom(Photo(c.marker));
        ar::SyntheticOptions o = PhotoClip(c.surface, {marker}, "A:0-1", 1);
        o.scale = c.widthShare * 1280 / 720;
        ar::SyntheticSource source(o);
        std::string error;
        ASSERT_TRUE(source.Open(error)) << error;
        const std::optional<ar::CameraFrame> view = source.NextFrame();
        ASSERT_TRUE(view && view->truth);
        ar::TrackerSettings settings;
        settings.track = false;
        ar::ImageTrackerCore tracker(settings);
        ASSERT_TRUE(tracker.AddTarget("m", marker));
        ASSERT_TRUE(tracker.WaitForLoads(std::chrono::seconds(60)));
        tracker.PollEvents();
        std::string lost;
        for (int width = 1248; width <= 1400; width += 8) {
            const ar::Image frame = ar::ResizeImage(view->image, width, 720);
            ar::Corners truth = view->truth->corners;
            for (glm::vec2& corner : truth) corner.x *= static_cast<float>(width) / 1280.0f;
            const ar::FrameReport report = tracker.ProcessFrame(frame);
            const bool found = !report.tracked.empty() &&
                               ar::MaxCornerDistance(report.tracked.front().measuredCorners, truth) < 3.0f;
            if (!found) lost += " " + std::to_string(width);
        }
        EXPECT_EQ(lost, "") << "lost at these widths";
    }
}

TEST(PhotoTracking, AStillMarkerIsTrackedAtLeastAsWellAsItWasDetectedAndHoldsStill) {
    // Large on screen (a template pixel spans several frame pixels), soft pictures with two nearby
    // optima, a textured one; the camera holds still, only the sensor noise changes between frames.
    struct Case {
        const char* marker;
        const char* surface;
        double width;  // of the marker on screen, frame pixels
    };
    const Case cases[] = {
        {"FreshFlower.jpg", "gravel.png", 1000},
        {"rocket.jpg", "Wood.jpg", 1000},
        {"TwoWings.jpg", "Elephants.jpg", 640},
        {"astronaut.png", "GreenMeadow.jpg", 420},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.marker) + " on " + c.surface);
        ar::SyntheticOptions o = PhotoClip(c.surface, {MarkerFrom(Photo(c.marker))}, "A:0-12:still", 12);
        o.scale = c.width / 720.0;
        ar::TrackerSettings settings;
        settings.synchronous = true;
        const artest::ClipRun run = artest::RunClip(o, {{"m", 0}}, settings);
        ASSERT_EQ(run.Found("m"), (std::vector<std::int64_t>{0}));
        const float detected = ar::MeanCornerDistance(run.frames[0].tracked.at("m").measuredCorners,
                                                      run.frames[0].truth.corners);
        EXPECT_LT(detected, 2.0f);
        for (std::size_t i = 1; i < run.frames.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(run.frames[i].tracked.count("m"));
            const ar::TrackedTarget& now = run.frames[i].tracked.at("m");
            const ar::TrackedTarget& before = run.frames[i - 1].tracked.at("m");
            EXPECT_LE(ar::MeanCornerDistance(now.measuredCorners, run.frames[i].truth.corners), detected + 0.25f);
            // No second solution: consecutive measurements of a still marker agree.
            EXPECT_LT(ar::MaxCornerDistance(now.measuredCorners, before.measuredCorners), i == 1 ? 2.0f : 0.75f);
            EXPECT_LT(ar::MeanCornerDistance(now.corners, before.corners), 0.05f) << "the filtered corners shake";
        }
    }
}

}  // namespace

// Detection on real photographs: a small photographed marker on a busy photographed surface is found
// in the first frame after its load, and frames of marker-free photographs give no find.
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

}  // namespace

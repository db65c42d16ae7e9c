// Tests of the picture type's file helpers and of camera intrinsics (view angle, calibration files).
#include "platform/ar/camera_intrinsics.h"
#include "platform/ar/image.h"
#include "platform/ar/procedural_pictures.h"

#include "support/temp_dir.h"
#include "support/video_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using orbisto::testing::TempDir;

// Each channel behaves differently: red grows along x, green along y and blue stays at 200, so
// swapped channels or swapped axes change the picture. The factor 4 stays within a byte at the
// sizes used here: the last pixel of a 40 x 30 picture is (156, 116, 200). From 64 pixels per side
// on, the cast would wrap the values round to 0.
ar::Image Gradient(int w, int h) {
    ar::Image image = ar::Image::Make(w, h, ar::PixelFormat::Rgb8);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Three bytes per pixel, matching the Rgb8 format requested above; another format
            // would need another step.
            std::uint8_t* p = image.Row(y) + x * 3;
            p[0] = static_cast<std::uint8_t>(x * 4);
            p[1] = static_cast<std::uint8_t>(y * 4);
            p[2] = 200;
        }
    }
    return image;
}

// PNG is lossless, so the comparison can demand equality instead of a tolerance. Red reaches at
// most 156 here while blue is 200 everywhere, so exchanging the two would alter every pixel.
TEST(Image, PngRoundTripKeepsEveryPixelAndTheChannelOrder) {
    TempDir dir;
    const ar::Image original = Gradient(40, 30);
    std::string error;
    ASSERT_TRUE(ar::SaveImage(original, dir / "g.png", &error)) << error;
    const std::optional<ar::Image> back = ar::LoadImage(dir / "g.png", ar::PixelFormat::Rgb8, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(*back, original);  // red stays red: no BGR mix-up on either side
}

TEST(Image, LoadsIntoEveryFormat) {
    TempDir dir;
    ASSERT_TRUE(ar::SaveImage(Gradient(16, 8), dir / "g.png"));
    // The file on disk holds an RGB picture; the format argument decides the layout in memory, so
    // the loader has to convert for gray and for RGBA.
    for (ar::PixelFormat format : {ar::PixelFormat::Gray8, ar::PixelFormat::Rgb8, ar::PixelFormat::Rgba8}) {
        const std::optional<ar::Image> image = ar::LoadImage(dir / "g.png", format);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->format, format);
        EXPECT_TRUE(image->Consistent());
        EXPECT_EQ(image->width, 16);
        EXPECT_EQ(image->height, 8);
    }
}

// A failed load must return nothing and also leave a message that holds both the full path and the
// reason, so each row is checked for the two separately.
TEST(Image, UnreadablePicturesGiveAnErrorNamingTheFile) {
    TempDir dir;
    orbisto::testing::MakeGarbageFile(dir / "noise.png", 500);
    struct Case {
        std::string file;
        std::string because;
    };
    const Case cases[] = {{"missing.png", "no such file"}, {"noise.png", "not a picture"}, {"", "no such file"}};
    for (const Case& c : cases) {
        std::string error;
        // An empty name selects the temporary directory itself, a path that exists but is no
        // regular file.
        const std::filesystem::path path = c.file.empty() ? dir.path() : dir / c.file;
        EXPECT_FALSE(ar::LoadImage(path, ar::PixelFormat::Rgb8, &error)) << c.file;
        EXPECT_NE(error.find(path.string()), std::string::npos) << error;
        EXPECT_NE(error.find(c.because), std::string::npos) << error;
    }
}

TEST(Image, SavingRefusesEmptyOrInconsistentPicturesAndBadPaths) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(ar::SaveImage(ar::Image{}, dir / "a.png", &error));
    ar::Image broken = ar::Image::Make(4, 4, ar::PixelFormat::Rgb8);
    // A 4 x 4 Rgb8 picture needs 48 bytes; cutting the buffer to 10 while width and height stay
    // put makes the two disagree.
    broken.pixels.resize(10);
    EXPECT_FALSE(ar::SaveImage(broken, dir / "b.png", &error));
    EXPECT_FALSE(ar::SaveImage(Gradient(4, 4), dir / "c.unknownext", &error));
    EXPECT_FALSE(ar::SaveImage(Gradient(4, 4), dir / "no" / "such" / "dir.png", &error));
    EXPECT_FALSE(error.empty());
}

TEST(Image, ConversionAndResize) {
    const ar::Image rgb = Gradient(20, 10);
    const ar::Image gray = ar::ConvertImage(rgb, ar::PixelFormat::Gray8);
    EXPECT_EQ(gray.format, ar::PixelFormat::Gray8);
    // 20 x 10 pixels at one byte each.
    EXPECT_EQ(gray.pixels.size(), 200u);
    const ar::Image rgba = ar::ConvertImage(rgb, ar::PixelFormat::Rgba8);
    EXPECT_EQ(rgba.pixels[3], 255);  // opaque
    // Adding an opaque alpha channel and dropping it again must not touch the colours.
    EXPECT_EQ(ar::ConvertImage(rgba, ar::PixelFormat::Rgb8), rgb);
    const ar::Image half = ar::ResizeImage(rgb, 10, 5);
    EXPECT_EQ(half.width, 10);
    EXPECT_TRUE(half.Consistent());
    // A zero target width yields an empty picture, which callers can test for.
    EXPECT_TRUE(ar::ResizeImage(rgb, 0, 5).Empty());
    ar::Image broken = rgb;
    // One byte short of the 600 that 20 x 10 RGB pixels take is enough for the conversion to give
    // an empty result.
    broken.pixels.pop_back();
    EXPECT_TRUE(ar::ConvertImage(broken, ar::PixelFormat::Gray8).Empty());
}

TEST(ProceduralPictures, AreDeterministicAndDifferBySeed) {
    EXPECT_EQ(ar::MakeMarkerPicture(64, 48, 5), ar::MakeMarkerPicture(64, 48, 5));
    EXPECT_NE(ar::MakeMarkerPicture(64, 48, 5), ar::MakeMarkerPicture(64, 48, 6));
    EXPECT_EQ(ar::MakeBackgroundPicture(64, 48, 5), ar::MakeBackgroundPicture(64, 48, 5));
}

TEST(CameraIntrinsics, ViewAngleRoundTrip) {
    const ar::CameraIntrinsics k = ar::CameraIntrinsics::FromHorizontalFov(640, 480, 60.0);
    EXPECT_NEAR(k.HorizontalFovDegrees(), 60.0, 1e-9);
    // Focal length in pixels is half the width over the tangent of half the angle: 320 / tan(30°),
    // about 554.26.
    EXPECT_NEAR(k.fx, 320.0 / std::tan(M_PI / 6.0), 1e-9);
    // Pixel centres lie on whole coordinates, so the middle of columns 0 to 639 is 639 / 2 =
    // 319.5, not 320.
    EXPECT_DOUBLE_EQ(k.cx, 319.5);
    EXPECT_DOUBLE_EQ(k.cy, 239.5);
    EXPECT_NEAR(k.VerticalFovDegrees(), 2.0 * std::atan(240.0 / k.fy) * 180.0 / M_PI, 1e-9);
}

// The principal point can't simply be multiplied by the scale. With the centre at 639.5 for width
// 1280, plain halving gives 319.75; shifting by half a pixel first, (639.5 + 0.5) / 2 - 0.5, gives
// the expected 319.5.
TEST(CameraIntrinsics, ScalingKeepsTheViewAngleAndTheCentre) {
    const ar::CameraIntrinsics k = ar::CameraIntrinsics::FromHorizontalFov(1280, 720, 70.0);
    const ar::CameraIntrinsics half = k.ScaledTo(640, 360);
    EXPECT_NEAR(half.HorizontalFovDegrees(), 70.0, 1e-9);
    EXPECT_DOUBLE_EQ(half.cx, 319.5);
    EXPECT_DOUBLE_EQ(half.cy, 179.5);
}

TEST(CameraIntrinsics, CalibrationFileRoundTrip) {
    TempDir dir;
    ar::CameraIntrinsics k;
    k.fx = 812.5;
    k.fy = 810.25;
    k.cx = 641.0;
    k.cy = 359.5;
    // The five coefficients all differ, as do the focal lengths and the centre coordinates, so
    // values stored in the wrong order would fail the comparison below.
    k.distortion = {0.1, -0.05, 0.001, 0.002, 0.01};
    k.width = 1280;
    k.height = 720;
    std::string error;
    ASSERT_TRUE(ar::SaveCalibration(k, dir / "cam.yml", &error)) << error;
    const std::optional<ar::CameraIntrinsics> back = ar::LoadCalibration(dir / "cam.yml", &error);
    ASSERT_TRUE(back) << error;
    // Exact equality, so the file must carry enough digits to restore each double unchanged, along
    // with the picture size.
    EXPECT_EQ(*back, k);
}

TEST(CameraIntrinsics, HandWrittenCalibrationWithoutSizeOrDistortion) {
    TempDir dir;
    orbisto::testing::WriteFile(dir / "cam.yaml",
                                "%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                                "   data: [ 500., 0., 319.5, 0., 500., 239.5, 0., 0., 1. ]\n");
    std::string error;
    const std::optional<ar::CameraIntrinsics> k = ar::LoadCalibration(dir / "cam.yaml", &error);
    ASSERT_TRUE(k) << error;
    // Without a stored size it is derived by taking the principal point as the centre: 2 * 319.5 +
    // 1 = 640, and likewise 2 * 239.5 + 1 = 480.
    EXPECT_EQ(k->width, 640);  // from the principal point
    EXPECT_EQ(k->height, 480);
    // Absent distortion reads as five zeros, meaning no lens correction, and is not an error.
    EXPECT_EQ(k->distortion, (std::array<double, 5>{}));
}

// The files fail at different stages: one doesn't exist, one parses but lacks the matrix, one has
// a matrix whose focal lengths are zero, and two aren't calibration data at all.
TEST(CameraIntrinsics, BadCalibrationFilesAreRejectedWithAReason) {
    TempDir dir;
    orbisto::testing::WriteFile(dir / "empty.yml", "%YAML:1.0\n---\nimage_width: 640\n");
    orbisto::testing::WriteFile(dir / "zero.yml",
                                "%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                                "   data: [ 0., 0., 319.5, 0., 0., 239.5, 0., 0., 1. ]\n");
    orbisto::testing::WriteFile(dir / "text.yml", "this is not a calibration {{{");
    orbisto::testing::MakeGarbageFile(dir / "noise.yml", 300);
    struct Case {
        const char* file;
        const char* because;
    };
    const Case cases[] = {{"missing.yml", "no such file"},
                          {"empty.yml", "camera_matrix"},
                          {"zero.yml", "focal"},
                          {"text.yml", ""},
                          {"noise.yml", ""}};
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ar::LoadCalibration(dir / c.file, &error)) << c.file;
        EXPECT_NE(error.find(c.file), std::string::npos) << error;
        // An empty reason is found in any text, so a row without one checks only that the message
        // names the file.
        EXPECT_NE(error.find(c.because), std::string::npos) << error;
    }
}

}  // namespace

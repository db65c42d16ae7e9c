// Camera frames turned upright: the picture, the turn from the sensor's mounting and the screen, and the
// tracker's corners on turned frames.
#include "platform/ar/camera_source_rotation.h"
#include "platform/ar/image_tracker_core.h"
#include "platform/ar/synthetic_source.h"

#include "ar_test_helpers.h"

#include <gtest/gtest.h>

namespace {

// A 3x2 picture whose pixels are 1..6, row after row.
ar::Image Numbered() {
    ar::Image image = ar::Image::Make(3, 2, ar::PixelFormat::Gray8);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i + 1);
    return image;
}

TEST(CameraSourceRotation, QuarterTurnsMovePixelsWherePointsGo) {
    // Clockwise by 90: the left column (1 above 4) becomes the top row, read from the right.
    EXPECT_EQ(ar::RotateImage(Numbered(), 90).pixels, (std::vector<std::uint8_t>{4, 1, 5, 2, 6, 3}));
    for (int turn : {0, 90, 180, 270, -90, 450}) {
        SCOPED_TRACE(turn);
        const ar::Image turned = ar::RotateImage(Numbered(), turn);
        const bool sideways = ((turn % 360) + 360) % 360 % 180 != 0;
        ASSERT_EQ(turned.width, sideways ? 2 : 3);
        ASSERT_EQ(turned.height, sideways ? 3 : 2);
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                const glm::vec2 p = ar::RotatePoint({x + 0.5f, y + 0.5f}, {3, 2}, turn);
                const int tx = static_cast<int>(p.x), ty = static_cast<int>(p.y);
                EXPECT_EQ(turned.pixels[static_cast<std::size_t>(ty * turned.width + tx)], y * 3 + x + 1);
            }
        }
    }
    EXPECT_TRUE(ar::RotateImage(Numbered(), 45).Empty()) << "only quarter turns";
    EXPECT_TRUE(ar::RotateImage(ar::Image{}, 90).Empty());
}

TEST(CameraSourceRotation, TurnComesFromTheMountingLessTheScreensTurn) {
    struct Case {
        int mounting;
        ar::ScreenTurn screen;
        int turn;
    };
    for (const Case c : {Case{90, ar::ScreenTurn::Natural, 90}, Case{90, ar::ScreenTurn::Right, 0},
                         Case{90, ar::ScreenTurn::Left, 180}, Case{270, ar::ScreenTurn::Natural, 270},
                         Case{0, ar::ScreenTurn::Right, 270}, Case{-90, ar::ScreenTurn::UpsideDown, 90},
                         Case{100, ar::ScreenTurn::Natural, 90}}) {
        EXPECT_EQ(ar::UprightTurn(c.mounting, c.screen), c.turn) << c.mounting << " " << static_cast<int>(c.screen);
    }
}

// The compositor's orientation as the content's turn from the one the device started in, and a reported
// direction surviving the resize that comes with it.
TEST(CameraSourceRotation, ScreenTurnFollowsTheCompositorsOrientation) {
    using O = orbisto::rt::ScreenOrientation;
    struct Case {
        O natural, now;
        ar::ScreenTurn turn;
    };
    for (const Case c : {Case{O::Portrait, O::Portrait, ar::ScreenTurn::Natural},
                         Case{O::Portrait, O::LandscapeLeft, ar::ScreenTurn::Right},
                         Case{O::Portrait, O::LandscapeRight, ar::ScreenTurn::Left},
                         Case{O::Portrait, O::PortraitUpsideDown, ar::ScreenTurn::UpsideDown},
                         Case{O::LandscapeLeft, O::Portrait, ar::ScreenTurn::Left},
                         Case{O::LandscapeLeft, O::LandscapeRight, ar::ScreenTurn::UpsideDown},
                         Case{O::Portrait, O::Unknown, ar::ScreenTurn::Natural}}) {
        EXPECT_EQ(ar::ScreenTurnBetween(c.natural, c.now), c.turn)
            << orbisto::rt::ToString(c.natural) << " -> " << orbisto::rt::ToString(c.now);
    }
    // A phone whose sensor sits at 90: held upright the picture turns 90, turned counter-clockwise into
    // landscape-left it needs no turn, the other way round it turns upside down.
    EXPECT_EQ(ar::UprightTurn(90, ar::ScreenTurnBetween(O::Portrait, O::LandscapeLeft)), 0);
    EXPECT_EQ(ar::UprightTurn(90, ar::ScreenTurnBetween(O::Portrait, O::LandscapeRight)), 180);

    orbisto::rt::Screen screen;
    screen.SetSize(720, 1440);
    screen.BeginFrame();
    EXPECT_EQ(screen.orientation(), O::Portrait);
    screen.SetOrientation(O::LandscapeRight);  // the window system says which way, then the resize follows
    screen.SetSize(1440, 720);
    screen.BeginFrame();
    EXPECT_EQ(screen.orientation(), O::LandscapeRight);
    screen.SetSize(1400, 700);
    screen.BeginFrame();
    EXPECT_EQ(screen.orientation(), O::LandscapeRight) << "a resize of the same shape keeps the direction";
    screen.SetSize(700, 1400);
    screen.BeginFrame();
    EXPECT_EQ(screen.orientation(), O::Portrait) << "a resize of the other shape overrules it";
}

// A sensor mounted at 90 degrees on a phone held upright, then turned to the right while the clip runs:
// frames, sizes and ground truth turn together, and the tracker finds the marker at the turned truth.
TEST(CameraSourceRotation, TrackerFollowsTheMarkerOnTurnedFrames) {
    ar::RotatedCameraSource source(std::make_unique<ar::SyntheticSource>(artest::SmallClip("A:0-40:still", 0.0, 5)),
                                   90);
    std::string error;
    ASSERT_TRUE(source.Open(error)) << error;
    EXPECT_EQ(source.Size(), (ar::FrameSize{240, 320}));
    ar::SyntheticSource plain(artest::SmallClip("A:0-40:still", 0.0, 5));
    ASSERT_TRUE(plain.Open(error)) << error;
    ar::TrackerSettings settings;
    settings.synchronous = true;
    ar::ImageTrackerCore tracker(settings);
    ASSERT_TRUE(tracker.AddTarget("a", plain.MarkerPicture(0)));
    ASSERT_TRUE(tracker.WaitForLoads(std::chrono::seconds(60)));
    int tracked = 0;
    for (int i = 0; i < 40; ++i) {
        if (i == 20) source.SetScreenTurn(ar::ScreenTurn::Right);
        const auto frame = source.NextFrame();
        const auto reference = plain.NextFrame();
        ASSERT_TRUE(frame && reference && frame->truth && reference->truth);
        const int turn = i < 20 ? 90 : 0;
        SCOPED_TRACE("frame " + std::to_string(i) + ", turned " + std::to_string(turn));
        ASSERT_EQ(frame->image, ar::RotateImage(reference->image, turn));
        for (std::size_t c = 0; c < 4; ++c) {
            const glm::vec2 expected = ar::RotatePoint(reference->truth->corners[c], {320, 240}, turn);
            EXPECT_NEAR(frame->truth->corners[c].x, expected.x, 1e-3f);
            EXPECT_NEAR(frame->truth->corners[c].y, expected.y, 1e-3f);
        }
        const ar::FrameReport report = tracker.ProcessFrame(frame->image);
        if (i < 3 || i == 20 || i == 21 || i == 22) continue;  // finding it again after the size changed
        ASSERT_EQ(report.tracked.size(), 1u);
        ++tracked;
        EXPECT_LT(ar::MeanCornerDistance(report.tracked[0].corners, frame->truth->corners), 2.0f);
    }
    EXPECT_GE(tracked, 30);
}

}  // namespace

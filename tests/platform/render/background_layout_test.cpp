// Aspect-fill of the camera picture and the projection that lines content up with it.
#include "platform/render/background_layout.h"
#include "platform/runtime/graphics.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

namespace orbisto::render {
namespace {

struct FillCase {
    int pw, ph, sw, sh;
    VisibleWindow expected;
};

TEST(AspectFillTest, CropsTheAxisWhereTheAspectsDiffer) {
    const FillCase cases[] = {
        {1280, 720, 1280, 720, {0, 0, 1280, 720}},      // same aspect: all of it
        {640, 480, 1280, 720, {0, 60, 640, 360}},       // 4:3 on 16:9: top and bottom cut
        {1280, 720, 720, 1280, {437.5f, 0, 405, 720}},  // landscape picture on a portrait screen
        {100, 100, 200, 100, {0, 25, 100, 50}},
        {0, 480, 1280, 720, {0, 0, 0, 0}},  // no picture yet
        {640, 480, 1280, 0, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const VisibleWindow w = AspectFill(c.pw, c.ph, c.sw, c.sh);
        SCOPED_TRACE(std::to_string(c.pw) + "x" + std::to_string(c.ph) + " on " + std::to_string(c.sw) + "x" +
                     std::to_string(c.sh));
        EXPECT_NEAR(w.x, c.expected.x, 1e-3);
        EXPECT_NEAR(w.y, c.expected.y, 1e-3);
        EXPECT_NEAR(w.width, c.expected.width, 1e-3);
        EXPECT_NEAR(w.height, c.expected.height, 1e-3);
    }
}

class ProjectionFromIntrinsicsTest : public testing::SceneFixture {};

// A world point the camera's pinhole model puts on picture pixel (u, v) must land on the screen pixel
// where the aspect-filled background shows that picture pixel.
TEST_F(ProjectionFromIntrinsicsTest, ContentLandsOnThePicturePixelsItBelongsTo) {
    struct Case {
        int pw, ph, sw, sh;
        double fx, fy, cx, cy;
    };
    const Case cases[] = {
        {640, 480, 1280, 720, 600, 600, 319.5, 239.5},
        {640, 480, 1280, 720, 500, 520, 300.0, 250.0},  // off-centre principal point
        {1280, 720, 720, 1280, 1000, 1000, 639.5, 359.5},
        {1280, 720, 1280, 720, 900, 900, 639.5, 359.5},
    };
    auto& cameraObject = scene.CreateObject("Camera");
    auto& camera = cameraObject.AddComponent<rt::Camera>();
    for (const auto& c : cases) {
        scene.screen().SetSize(c.sw, c.sh);
        Step();
        camera.projectionOverride =
            ProjectionFromIntrinsics(c.fx, c.fy, c.cx, c.cy, c.pw, c.ph, c.sw, c.sh, 0.01f, 100.0f);
        const VisibleWindow win = AspectFill(c.pw, c.ph, c.sw, c.sh);
        for (const rt::Vec3 p : {rt::Vec3(0.1f, 0.05f, 1.0f), rt::Vec3(-0.2f, 0.1f, 2.0f), rt::Vec3(0, 0, 1)}) {
            // Camera frame: x right, y up, z forward; OpenCV's y points down.
            const double u = c.fx * p.x / p.z + c.cx;
            const double v = c.fy * -p.y / p.z + c.cy;
            const double sx = (u + 0.5 - win.x) * c.sw / win.width;
            const double syFromTop = (v + 0.5 - win.y) * c.sh / win.height;
            rt::Vec2 screen;
            ASSERT_TRUE(camera.WorldToScreenPoint(p, screen));
            EXPECT_NEAR(screen.x, sx, 0.05) << "u " << u;
            EXPECT_NEAR(screen.y, c.sh - syFromTop, 0.05) << "v " << v;
        }
    }
}

}  // namespace
}  // namespace orbisto::render

// The video root of the content object takes the size of the marker picture it belongs to.
#include "content/content_controller.h"
#include "content/content_template.h"
#include "platform/ar/image_target.h"
#include "platform/runtime/ui.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

namespace orbisto::content {
namespace {

using MarkerSizeTest = testing::SceneFixture;

TEST_F(MarkerSizeTest, VideoRootFollowsThePictureAspect) {
    struct Case {
        int width, height;
        float expectedHeight;
    };
    for (const Case c : {Case{640, 480, 0.75f}, Case{480, 640, 1.3333334f}, Case{500, 500, 1.0f}}) {
        auto& object = scene.Instantiate(MakeContentTemplate());
        auto* controller = object.GetComponent<ContentController>();
        controller->SetTargetSource(std::make_shared<ar::ImageTarget>(
            "uid", "name", ar::Image::Make(c.width, c.height, ar::PixelFormat::Rgb8)));
        // The size is read only after a frame has run with the new source.
        Step();
        auto* videoObject = object.FindInChildren(content_objects::kVideoObject);
        ASSERT_NE(videoObject, nullptr);
        const auto size = videoObject->GetComponent<rt::RectTransform>()->sizeDelta;
        EXPECT_FLOAT_EQ(size.x, 1.0f);
        EXPECT_FLOAT_EQ(size.y, c.expectedHeight) << c.width << "x" << c.height;
        // Each case gets a fresh object, so no size carries over from the previous picture.
        scene.Destroy(object);
        Step();
    }
}

}  // namespace
}  // namespace orbisto::content

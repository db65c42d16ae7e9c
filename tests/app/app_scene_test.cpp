// The app's scene as laid out: the corner controls on small and large windows, the first-launch panel's ways
// out, and the state line without a camera.
#include "app/scene/app_scene.h"
#include "app/scene/status_line.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/ui.h"
#include "platform/storage/settings.h"
#include "support/scene_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orbisto::app {
namespace {

struct Placed {
    std::string name;
    rt::Rect rect;
};

// The scene on a manual clock, built as the app builds it (no renderer: layout is read from the rectangles).
class AppSceneTest : public testing::SceneFixture {
protected:
    testing::TempDir dir;
    AppWorld world;

    void Build(bool cameraMissing = false) {
        AppSceneConfig config;
        config.dataDir = dir.path();
        config.settings = std::make_shared<storage::Settings>(dir / "settings.json");
        config.cameraMissing = cameraMissing;
        world = BuildAppScene(scene, config);
        Step(2);
    }
    void Resize(int width, int height) {
        scene.screen().SetSize(width, height);
        Step(2);
    }
    // The drawn controls of the corner group: the host field and the buttons.
    std::vector<Placed> Controls() const {
        std::vector<Placed> placed;
        for (const auto& child : world.controls->children()) {
            if (child->GetComponent<rt::Button>() == nullptr && child->GetComponent<rt::InputField>() == nullptr)
                continue;
            placed.push_back({child->name(), child->GetComponent<rt::RectTransform>()->ComputeRect()});
        }
        return placed;
    }
    static bool Overlap(const rt::Rect& a, const rt::Rect& b) {
        return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    }
};

TEST_F(AppSceneTest, CornerControlsShrinkClearOfTheCentreAndGrowBackAfterAResize) {
    Build();
    struct Size {
        int width, height;
        bool full;  // the controls keep the size they were laid out for
    };
    for (const Size size : {Size{800, 600, false}, Size{640, 480, false}, Size{1024, 768, false}, Size{1280, 720, true},
                            Size{1920, 1080, true}, Size{800, 600, false}, Size{1280, 720, true}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        Resize(size.width, size.height);
        const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
        const rt::Rect centre{w / 4, h / 4, w / 2, h / 2};
        const std::vector<Placed> controls = Controls();
        ASSERT_EQ(controls.size(), 5u);
        const rt::Rect panel = world.firstLaunchPanel->GetComponent<rt::RectTransform>()->ComputeRect();
        for (std::size_t i = 0; i < controls.size(); ++i) {
            const Placed& c = controls[i];
            SCOPED_TRACE(c.name);
            // At the size they were laid out for they keep today's place; below it they must clear the centre.
            if (!size.full) {
                EXPECT_FALSE(Overlap(c.rect, centre)) << "over the centre of the view";
            }
            EXPECT_GE(c.rect.x, 0.0f);
            EXPECT_LE(c.rect.x + c.rect.width, w);
            EXPECT_LE(c.rect.y + c.rect.height, h);
            EXPECT_GT(c.rect.x, w / 2) << "stays in the top-right corner";
            EXPECT_GT(c.rect.y, h / 2);
            EXPECT_GE(c.rect.height, 19.0f) << "still big enough to hit";
            EXPECT_FALSE(Overlap(c.rect, panel)) << "under the first-launch panel";
            for (std::size_t j = i + 1; j < controls.size(); ++j)
                EXPECT_FALSE(Overlap(c.rect, controls[j].rect)) << controls[j].name;
        }
        const auto save =
            std::find_if(controls.begin(), controls.end(), [](const Placed& c) { return c.name == "SaveHostButton"; });
        ASSERT_NE(save, controls.end());
        if (size.full) {
            EXPECT_FLOAT_EQ(save->rect.width, 190.0f);
            EXPECT_FLOAT_EQ(save->rect.height, 48.0f);
        } else {
            EXPECT_LT(save->rect.width, 190.0f);
        }
    }
}

TEST_F(AppSceneTest, FirstLaunchPanelClosesOnAClickOnIt) {
    Build();
    ASSERT_TRUE(world.firstLaunchPanel->activeSelf());
    auto* button = world.firstLaunchPanel->GetComponent<rt::Button>();
    ASSERT_NE(button, nullptr) << "the panel takes taps and clicks";
    button->Click();
    Step();
    EXPECT_FALSE(world.firstLaunchPanel->activeSelf());
    EXPECT_FALSE(scene.quitRequested());
}

TEST_F(AppSceneTest, FirstLaunchPanelClosesOnTheBackKey) {
    Build();
    ASSERT_TRUE(world.firstLaunchPanel->activeSelf());
    scene.input().PressKey("escape");
    Step();
    scene.input().ReleaseKey("escape");
    Step();
    EXPECT_FALSE(world.firstLaunchPanel->activeSelf());
    EXPECT_FALSE(scene.quitRequested());
}

TEST_F(AppSceneTest, WithoutACameraTheStateLineSaysSoFromTheFirstFrame) {
    Build(true);
    ASSERT_TRUE(world.statusLine.exists());
    EXPECT_EQ(world.statusLine->state(), AppState::NoCamera);
    const rt::GameObject* line = scene.Find("StatusLine");
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->activeInHierarchy());
    EXPECT_TRUE(log.sink().Contains("State: no camera «Камера не найдена»"));
}

}  // namespace
}  // namespace orbisto::app

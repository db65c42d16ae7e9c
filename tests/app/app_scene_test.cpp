// The app's scene as laid out: the corner controls on windows and phone screens, the first-launch panel's ways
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
        for (const auto& child : world.serverPanel->children()) {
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

// The corner controls on desktop windows and phone screens (density 2 and 3, both orientations), in the
// order a person could turn the phone or resize the window: every control inside the screen, in its upper
// part, apart from the others, and at least 48 dp high; a screen too narrow for the group narrows it.
TEST_F(AppSceneTest, CornerControlsKeepTouchSizeAndFitTheScreenAtEveryDensity) {
    Build();
    struct Screen {
        int width, height;
        float density;
    };
    for (const Screen size : {Screen{1280, 720, 1}, Screen{800, 600, 1}, Screen{640, 480, 1}, Screen{720, 1440, 2},
                              Screen{1440, 720, 2}, Screen{1080, 2160, 3}, Screen{1920, 1080, 1},
                              Screen{1280, 720, 1}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " at " +
                     std::to_string(size.density));
        scene.screen().SetDensity(size.density);
        Resize(size.width, size.height);
        const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
        const std::vector<Placed> controls = Controls();
        ASSERT_EQ(controls.size(), 5u);
        for (std::size_t i = 0; i < controls.size(); ++i) {
            const Placed& c = controls[i];
            SCOPED_TRACE(c.name);
            EXPECT_GE(c.rect.x, 0.0f);
            EXPECT_LE(c.rect.x + c.rect.width, w);
            EXPECT_LE(c.rect.y + c.rect.height, h);
            EXPECT_GT(c.rect.y, h / 3) << "stays at the top";  // a landscape phone is only 360 dp high
            EXPECT_GE(c.rect.height, 48.0f * size.density - 0.01f) << "a touch target of 48 dp";
            EXPECT_GE(c.rect.width, 48.0f * size.density);
            for (std::size_t j = i + 1; j < controls.size(); ++j)
                EXPECT_FALSE(Overlap(c.rect, controls[j].rect)) << controls[j].name;
        }
        const auto save =
            std::find_if(controls.begin(), controls.end(), [](const Placed& c) { return c.name == "SaveHostButton"; });
        ASSERT_NE(save, controls.end());
        const float groupWidthDp = world.controls->GetComponent<rt::RectTransform>()->ComputeRect().width / size.density;
        if (w / size.density >= 420.0f + 40.0f) {
            EXPECT_FLOAT_EQ(groupWidthDp, 420.0f) << "laid out as designed where it fits";
            EXPECT_FLOAT_EQ(save->rect.height, 48.0f * size.density);
        } else {
            EXPECT_NEAR(groupWidthDp, w / size.density - 40.0f, 0.01f) << "narrowed to the screen";
        }
    }
}

// A phone in portrait: the group spans the top edge, so the state line moves to the bottom corner.
TEST_F(AppSceneTest, OnAPortraitPhoneTheStateLineStaysClearOfTheCornerControls) {
    Build(true);
    scene.screen().SetDensity(2.0f);
    Resize(720, 1440);
    const rt::GameObject* line = scene.Find("StatusLine");
    ASSERT_NE(line, nullptr);
    ASSERT_TRUE(line->activeInHierarchy());
    const rt::Rect lineRect = line->GetComponent<rt::RectTransform>()->ComputeRect();
    for (const Placed& c : Controls()) EXPECT_FALSE(Overlap(lineRect, c.rect)) << c.name;
    EXPECT_LT(lineRect.y, 720.0f) << "in the lower half";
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

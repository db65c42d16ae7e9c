// Animator-driven UI alpha (fade, notice pulse, focus ring) and UI hit testing of fingers.
#include "platform/render/ui_hit_test.h"
#include "platform/render/ui_visibility.h"
#include "platform/runtime/animator.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/ui.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

namespace orbisto::render {
namespace {

// Checks how animator state turns into a UI alpha, and how that alpha and the draw order decide
// which widget a point hits. The first tests set an Animator's Visible bool or a trigger, step the
// scene by known times and read back UiAlpha or FocusRingProgress. The later tests use a second
// fixture that fixes the screen size and installs the hit test, then ask through stepped finger
// input, IsOverUi or TopmostUiTarget. A bool or trigger needs a Step before its effect is read
// here, while SetVisibleImmediately is read without one.
class UiVisibilityTest : public testing::SceneFixture {
protected:
    rt::GameObject& Panel(const std::string& name, rt::GameObject* parent = nullptr) {
        auto& o = scene.CreateObject(name, parent);
        o.AddComponent<rt::RectTransform>();
        return o;
    }
};

TEST_F(UiVisibilityTest, VisibleBoolFadesOverFadeSeconds) {
    auto& panel = Panel("Panel");
    auto& animator = panel.AddComponent<rt::Animator>();
    EXPECT_FLOAT_EQ(UiAlpha(panel), 1.0f) << "an animator without parameters leaves the UI alone";
    animator.SetBool("Visible", false);
    Step();
    EXPECT_FLOAT_EQ(UiAlpha(panel), 0.0f) << "the first value applies without a fade";
    animator.fadeSeconds = 0.5f;
    animator.SetBool("Visible", true);
    Step(3, 0.1);
    EXPECT_NEAR(UiAlpha(panel), 0.6f, 1e-4) << "0.3 s of a 0.5 s fade in";
    // That makes 0.8 s in total, past the 0.5 s fade, so alpha has to stop at 1 and not run on to
    // 1.6.
    Step(5, 0.1);
    EXPECT_FLOAT_EQ(UiAlpha(panel), 1.0f);
    animator.SetBool("Visible", false);
    // 0.1 s is a fifth of the 0.5 s fade, so alpha falls from 1 to 1 - 0.2 = 0.8.
    Step(1, 0.1);
    EXPECT_NEAR(UiAlpha(panel), 0.8f, 1e-4);
}

TEST_F(UiVisibilityTest, AlphaIsTheProductOverAncestors) {
    auto& outer = Panel("Outer");
    auto& inner = Panel("Inner", &outer);
    auto& label = Panel("Label", &inner);
    auto& outerAnimator = outer.AddComponent<rt::Animator>();
    auto& innerAnimator = inner.AddComponent<rt::Animator>();
    outerAnimator.fadeSeconds = innerAnimator.fadeSeconds = 1.0f;
    outerAnimator.SetVisibleImmediately(false);
    innerAnimator.SetVisibleImmediately(true);
    EXPECT_FLOAT_EQ(UiAlpha(label), 0.0f) << "a shown panel inside a hidden one stays hidden";
    outerAnimator.SetBool("Visible", true);
    innerAnimator.SetBool("Visible", false);
    // With one-second fades the outer panel rises from 0 to 0.5 while the inner one falls from 1
    // to 0.5. The label has no animator and counts as 1, so the product is 0.5 * 0.5 = 0.25;
    // taking the minimum instead would give 0.5.
    Step(1, 0.5);
    EXPECT_NEAR(UiAlpha(label), 0.25f, 1e-4);
}

TEST_F(UiVisibilityTest, FoundTriggerShowsTheNoticeForPulseSecondsThenHidesIt) {
    auto& notice = Panel("Notice");
    auto& animator = notice.AddComponent<rt::Animator>();
    animator.pulseSeconds = 2.0f;
    animator.fadeSeconds = 0.2f;
    // Visible stays false for the whole test, so any alpha above zero comes from a trigger's
    // pulse.
    animator.SetBool("Visible", false);
    Step();
    EXPECT_FLOAT_EQ(UiAlpha(notice), 0.0f);
    animator.SetTrigger("isFound");
    Step(1, 0.1);
    EXPECT_NEAR(UiAlpha(notice), 0.5f, 1e-3) << "half way through the fade in";
    // Now 0.6 s after the trigger: the 0.2 s fade in is over and the fade out does not begin until
    // 1.8 s.
    Step(5, 0.1);
    EXPECT_FLOAT_EQ(UiAlpha(notice), 1.0f);
    Step(13, 0.1);  // 1.9 s after the trigger
    // The fade out lies inside the pulse rather than after it: 0.1 s of the 2.0 s is left, and 0.1
    // / 0.2 = 0.5.
    EXPECT_NEAR(UiAlpha(notice), 0.5f, 1e-3) << "fading out at the end of the pulse";
    Step(2, 0.1);
    EXPECT_FLOAT_EQ(UiAlpha(notice), 0.0f);
    animator.SetTrigger("isFound");
    Step(10, 0.1);
    EXPECT_FLOAT_EQ(UiAlpha(notice), 1.0f) << "every trigger shows it again";
}

TEST_F(UiVisibilityTest, FocusTriggerPlaysARingOnce) {
    auto& indicator = Panel("Focus");
    auto& animator = indicator.AddComponent<rt::Animator>();
    animator.pulseSeconds = 0.5f;
    // Negative progress means that no ring is playing, both before the first trigger and after the
    // ring has run out.
    EXPECT_LT(FocusRingProgress(animator), 0.0f);
    animator.SetTrigger("focus");
    Step(1, 0.25);
    EXPECT_NEAR(FocusRingProgress(animator), 0.5f, 1e-4);
    EXPECT_FLOAT_EQ(UiAlpha(indicator), 1.0f) << "the indicator itself stays visible";
    // 0.75 s in total is past the 0.5 s pulse, and the ring must not start over by itself.
    Step(2, 0.25);
    EXPECT_LT(FocusRingProgress(animator), 0.0f);
}

class UiHitTestTest : public testing::SceneFixture {
protected:
    // Anchors and pivot all sit at zero, so r is the widget's corner and size measured from its
    // parent's origin corner. With coinciding anchors sizeDelta is the whole size, not an addition
    // to a stretched one.
    rt::GameObject& Widget(const std::string& name, rt::Rect r, rt::GameObject* parent = nullptr) {
        auto& o = scene.CreateObject(name, parent);
        auto& rect = o.AddComponent<rt::RectTransform>();
        rect.anchorMin = rect.anchorMax = {0, 0};
        rect.pivot = {0, 0};
        rect.anchoredPosition = {r.x, r.y};
        rect.sizeDelta = {r.width, r.height};
        return o;
    }
    // The screen size comes first because the widget rectangles and finger positions below are
    // written as pixels of an 800 x 600 screen.
    void SetUp() override {
        scene.screen().SetSize(800, 600);
        InstallUiHitTest(scene);
        Step();
    }
};

TEST_F(UiHitTestTest, FingersOverVisibleTargetsAreMarked) {
    auto& button = Widget("Button", {100, 100, 200, 80});
    button.AddComponent<rt::Button>();
    auto& label = Widget("Label", {400, 100, 200, 80});
    label.AddComponent<rt::Text>().text = "Проверьте";
    auto& video = Widget("Video", {400, 300, 200, 200});
    video.AddComponent<rt::RawImage>();
    auto& field = Widget("Field", {100, 300, 200, 50});
    field.AddComponent<rt::InputField>();

    // Each finger but the last is placed inside one widget: finger 0 at (150, 140), for example,
    // lies in the button's 100..300 by 100..180. The flags are read after a Step because the
    // installed hit test marks fingers as part of a frame.
    scene.input().SetFingers({{0, {150, 140}}, {1, {450, 140}}, {2, {500, 400}}, {3, {150, 320}}, {4, {700, 10}}});
    Step();
    const auto& f = scene.input().fingers();
    ASSERT_EQ(f.size(), 5u);
    EXPECT_TRUE(f[0].isOverGui && f[0].startedOverGui) << "button";
    EXPECT_FALSE(f[1].isOverGui) << "labels let touches through";
    EXPECT_FALSE(f[2].isOverGui) << "so do raw images (the video)";
    EXPECT_TRUE(f[3].isOverGui) << "text field";
    EXPECT_FALSE(f[4].isOverGui) << "empty screen";
}

TEST_F(UiHitTestTest, HiddenInactiveAndDisabledWidgetsAreNotHit) {
    auto& faded = Widget("Faded", {0, 0, 100, 100});
    faded.AddComponent<rt::Button>();
    faded.AddComponent<rt::Animator>().SetVisibleImmediately(false);
    auto& inactive = Widget("Inactive", {200, 0, 100, 100});
    inactive.AddComponent<rt::Image>();
    inactive.SetActive(false);
    auto& disabled = Widget("Disabled", {400, 0, 100, 100});
    disabled.AddComponent<rt::Slider>().SetEnabled(false);
    // This rectangle spans -0.5..0.5, so the point (0, 0) would hit it if its units were wrongly
    // taken for pixels.
    auto& world = Widget("World", {-0.5f, -0.5f, 1, 1});
    world.GetComponent<rt::RectTransform>()->worldSpace = true;
    world.AddComponent<rt::Image>();
    auto& blocker = Widget("Blocker", {600, 0, 100, 100});
    blocker.AddComponent<rt::Image>().color = {0, 0, 0, 0};

    EXPECT_FALSE(IsOverUi(scene, {50, 50}));
    EXPECT_FALSE(IsOverUi(scene, {250, 50}));
    EXPECT_FALSE(IsOverUi(scene, {450, 50}));
    EXPECT_FALSE(IsOverUi(scene, {0, 0})) << "world-space UI needs a camera to be hit";
    EXPECT_TRUE(IsOverUi(scene, {650, 50})) << "a transparent image still blocks touches";
    // Faded also covers (0, 0), so it may be shown only after the world-space check above.
    faded.GetComponent<rt::Animator>()->SetVisibleImmediately(true);
    EXPECT_TRUE(IsOverUi(scene, {50, 50}));
}

// The three points climb the stack: (120, 120) lies in the button alone, (250, 250) in button and
// dialog, and (160, 160) in all three.
TEST_F(UiHitTestTest, TheTopmostTargetIsTheLastDrawn) {
    auto& button = Widget("Button", {100, 100, 200, 200});
    button.AddComponent<rt::Button>();
    auto& dialog = Widget("Dialog", {150, 150, 300, 300});
    dialog.AddComponent<rt::Image>();
    auto& ok = Widget("Ok", {0, 0, 50, 50}, &dialog);
    ok.AddComponent<rt::Button>();
    // Children lay out in their parent's rectangle: Ok covers 150..200 on both axes.
    EXPECT_EQ(TopmostUiTarget(scene, {120, 120}), &button);
    EXPECT_EQ(TopmostUiTarget(scene, {250, 250}), &dialog) << "the dialog covers the button under it";
    EXPECT_EQ(TopmostUiTarget(scene, {160, 160}), &ok);
    EXPECT_EQ(TopmostUiTarget(scene, {700, 700}), nullptr);
}

// World-space widgets on content are hit through the main camera; the nearest wins, screen-space UI on top.
TEST_F(UiHitTestTest, WorldSpaceTargetsAreHitThroughTheCamera) {
    scene.CreateObject("Camera").AddComponent<rt::Camera>();
    auto& marker = scene.CreateObject("Marker");
    marker.SetLocalPosition({0, 0, 2});
    marker.SetLocalEulerAngles({0, 30, 0});
    // The explicit return type keeps the result a reference; plain deduction would try to return
    // the object by value.
    auto worldWidget = [&](const std::string& name, rt::GameObject& parent, rt::Vec2 size) -> rt::GameObject& {
        auto& o = scene.CreateObject(name, &parent);
        auto& rect = o.AddComponent<rt::RectTransform>();
        rect.worldSpace = true;
        rect.sizeDelta = size;
        return o;
    };
    auto& backdrop = worldWidget("Backdrop", marker, {1.0f, 1.0f});
    backdrop.AddComponent<rt::Image>();
    auto& nearer = scene.CreateObject("Nearer", &marker);
    nearer.SetLocalPosition({0, 0, -0.2f});  // towards the camera
    auto& play = worldWidget("Play", nearer, {0.2f, 0.2f});
    play.AddComponent<rt::Button>();
    auto& label = worldWidget("Label", marker, {1.0f, 0.2f});
    label.GetComponent<rt::RectTransform>()->anchoredPosition = {0, 0.8f};
    label.AddComponent<rt::Text>();

    const rt::Camera* camera = rt::Camera::Main(scene);
    // Projects a point in the object's local plane to screen pixels, so the test aims at a spot on
    // the turned marker without working out its perspective by hand. A failed projection is
    // reported with EXPECT because ASSERT cannot be used in a lambda that returns a value.
    auto screenOf = [&](const rt::GameObject& o, rt::Vec2 local) {
        rt::Vec2 s;
        EXPECT_TRUE(camera->WorldToScreenPoint(rt::Vec3(o.localToWorld() * rt::Vec4(local, 0, 1)), s));
        return s;
    };
    EXPECT_EQ(TopmostUiTarget(scene, screenOf(play, {0, 0})), &play) << "the nearer button over the backdrop";
    // The backdrop reaches 0.5 from its centre, so 0.4 is on it and clear of the small button,
    // while 0.55 is just outside.
    EXPECT_EQ(TopmostUiTarget(scene, screenOf(backdrop, {0.4f, -0.4f})), &backdrop);
    EXPECT_EQ(TopmostUiTarget(scene, screenOf(backdrop, {0.55f, 0.0f})), nullptr) << "just off the marker";
    // The label sits 0.8 up, beyond the backdrop's edge at 0.5, so a backdrop hit cannot hide a
    // wrong result for the label.
    EXPECT_EQ(TopmostUiTarget(scene, screenOf(label, {0, 0.8f})), nullptr) << "labels are not targets";

    auto& overlay = Widget("Overlay", {0, 0, 800, 600});
    overlay.AddComponent<rt::Image>();
    EXPECT_EQ(TopmostUiTarget(scene, screenOf(play, {0, 0})), &overlay) << "screen-space UI lies over content";
    // The overlay fills the screen and would take every hit, so it has to go before the hidden
    // button is tried.
    overlay.SetActive(false);
    play.AddComponent<rt::Animator>().SetVisibleImmediately(false);
    EXPECT_EQ(TopmostUiTarget(scene, screenOf(play, {0, 0})), &backdrop) << "a hidden button lets the tap through";
}

}  // namespace
}  // namespace orbisto::render

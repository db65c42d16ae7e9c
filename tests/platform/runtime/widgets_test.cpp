// Animator parameters, the aspect-ratio fitter's modes, key and finger edges, and the box ray test.
#include "platform/runtime/animator.h"
#include "platform/runtime/gestures.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/ui.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

namespace orbisto::rt {
namespace {

using WidgetsTest = testing::SceneFixture;

TEST_F(WidgetsTest, AnimatorBoolsAndTriggersByHashedName) {
    auto& animator = scene.CreateObject("panel").AddComponent<Animator>();
    // The hash distinguishes upper and lower case. Calls by name and by id reach the same
    // parameter, as the bool set by id and read by name shows.
    const int visible = Animator::StringToHash("Visible");
    EXPECT_EQ(visible, Animator::StringToHash("Visible")) << "ids are stable";
    EXPECT_NE(visible, Animator::StringToHash("visible"));
    EXPECT_FALSE(animator.GetBool(visible)) << "an unset bool reads false";
    animator.SetBool(visible, true);
    EXPECT_TRUE(animator.GetBool("Visible"));
    animator.SetTrigger("isFound");
    animator.SetTrigger("isFound");
    EXPECT_EQ(animator.TriggerCount("isFound"), 2) << "a trigger fires anew on every call";
    Step(3, 0.5);
    // Three frames of 0.5 s have passed since the last SetTrigger, hence an age of 1.5 s.
    EXPECT_NEAR(animator.TriggerAge("isFound"), 1.5, 1e-6);
}

TEST_F(WidgetsTest, VisibleFadesBothWays) {
    auto& animator = scene.CreateObject("panel").AddComponent<Animator>();
    animator.fadeSeconds = 0.5f;
    // Sets the starting point without a fade, so the steps below measure one full fade from 0.
    animator.SetVisibleImmediately(false);
    animator.SetBool("Visible", true);
    // A frame of 0.25 s is half of the 0.5 s fade. The next two would carry the value to 1.5 and
    // the four after the switch to -1, so both ends also test the clamping.
    Step(1, 0.25);
    EXPECT_NEAR(animator.visibility(), 0.5f, 1e-5);
    Step(2, 0.25);
    EXPECT_FLOAT_EQ(animator.visibility(), 1.0f);
    animator.SetBool("Visible", false);
    Step(4, 0.25);
    EXPECT_FLOAT_EQ(animator.visibility(), 0.0f);
}

TEST_F(WidgetsTest, AspectRatioFitterModes) {
    // The ratio is width over height. Width 50 at ratio 2 gives height 50 / 2 = 25, and height 50
    // gives width 50 * 2 = 100. At ratio 1, the largest fit inside 200 x 100 is 100 x 100, and the
    // smallest size covering it is 200 x 200.
    struct Case {
        int mode;
        float ratio;
        Vec2 expectedSize;
    };
    // Parent 200 x 100; the child starts at 50 x 50.
    const std::vector<Case> cases = {
        {0, 2.0f, {50, 50}},    // no fitting
        {1, 2.0f, {50, 25}},    // width controls height
        {2, 2.0f, {100, 50}},   // height controls width
        {3, 1.0f, {100, 100}},  // fit in parent
        {4, 1.0f, {200, 200}},  // envelope parent
        {7, 2.0f, {50, 50}},    // unknown modes leave the size alone
    };
    for (const auto& c : cases) {
        auto& parent = scene.CreateObject("parent");
        auto& parentRect = parent.AddComponent<RectTransform>();
        parentRect.sizeDelta = {200, 100};
        auto& child = scene.CreateObject("child", &parent);
        auto& rect = child.AddComponent<RectTransform>();
        rect.sizeDelta = {50, 50};
        auto& fitter = child.AddComponent<AspectRatioFitter>();
        fitter.SetAspectMode(c.mode);
        fitter.SetAspectRatio(c.ratio);
        // The rectangle is read without a frame in between, so the fitted size must be available
        // as soon as mode and ratio are set.
        const Rect r = rect.ComputeRect();
        EXPECT_NEAR(r.width, c.expectedSize.x, 1e-3) << "mode " << c.mode;
        EXPECT_NEAR(r.height, c.expectedSize.y, 1e-3) << "mode " << c.mode;
        // Each case builds its own pair. The Step completes the destruction before the next pair
        // is made.
        scene.Destroy(parent);
        Step();
    }
}

TEST_F(WidgetsTest, KeyEdgesLastOneFrame) {
    // Key changes are collected and become visible with the next Step. GetKeyDown and GetKeyUp
    // hold for that one frame, while GetKey stays true for as long as the key is held.
    scene.input().PressKey("escape");
    Step();
    EXPECT_TRUE(scene.input().GetKeyDown("escape"));
    Step();
    EXPECT_FALSE(scene.input().GetKeyDown("escape"));
    EXPECT_TRUE(scene.input().GetKey("escape"));
    scene.input().ReleaseKey("escape");
    Step();
    EXPECT_TRUE(scene.input().GetKeyUp("escape"));
    Step();
    EXPECT_FALSE(scene.input().GetKeyUp("escape"));
}

// Typing digits into a text field must not reach the number-key shortcuts; the back key still does.
TEST_F(WidgetsTest, KeysWhileATextFieldHasFocusBelongToTheField) {
    Input& input = scene.input();
    input.PressKey("5");  // held from before the field took the focus
    Step();
    ASSERT_TRUE(input.GetKeyDown("5"));
    input.SetTextFieldFocus(true);
    // The flag tells whether the rest of the app sees the key as pressed while the text field has
    // the focus. Escape is the one in this table that gets through.
    struct Press {
        const char* key;
        bool seen;
    };
    for (const Press& p : {Press{"1", false}, Press{"a", false}, Press{"escape", true}}) {
        input.PressKey(p.key);
        // Press and release both arrive before the next frame, yet the press must still show up as
        // a down edge in it, or quick typing would be lost.
        input.ReleaseKey(p.key);  // typed between two frames
        Step();
        EXPECT_EQ(input.GetKeyDown(p.key), p.seen) << p.key;
        EXPECT_TRUE(input.GetRawKey(p.key)) << p.key << ": the field itself still gets it";
        // A further frame lets this key's edges expire before the next one is pressed.
        Step();
    }
    EXPECT_FALSE(input.GetKey("5")) << "a held key is the field's too while it has the focus";

    input.PressKey("2");  // held while the focus goes
    Step();
    input.SetTextFieldFocus(false);
    // The key is physically still down here. It stays hidden until it has been released, because
    // otherwise the loss of focus would look like a press.
    Step();
    EXPECT_FALSE(input.GetKeyDown("2")) << "a key pressed for the field is not a shortcut afterwards";
    EXPECT_FALSE(input.GetKey("2"));
    input.ReleaseKey("2");
    Step();
    input.PressKey("2");
    Step();
    EXPECT_TRUE(input.GetKeyDown("2")) << "a fresh press after the focus is a key again";
}

TEST_F(WidgetsTest, LiftedFingerIsListedOnceAsUpAfterDown) {
    auto& input = scene.input();
    input.SetFingers({{0, {10, 10}}});
    Step();
    ASSERT_EQ(input.fingers().size(), 1u);
    EXPECT_TRUE(input.fingers()[0].down);
    EXPECT_FALSE(input.fingers()[0].wasDown);
    // The finger keeps its id 0, which links the two positions: the delta is 30 - 10 = 20.
    input.SetFingers({{0, {30, 10}}});
    Step();
    EXPECT_FLOAT_EQ(GetScreenDelta(GetFingers(input)).x, 20.0f);
    // An empty list means that the finger has been lifted. It is reported for one more frame with
    // down false and wasDown true, so that code looking for the end of a touch can see it.
    input.SetFingers({});
    Step();
    ASSERT_EQ(input.fingers().size(), 1u);
    EXPECT_FALSE(input.fingers()[0].down);
    EXPECT_TRUE(input.fingers()[0].wasDown);
    Step();
    EXPECT_TRUE(input.fingers().empty());
}

TEST_F(WidgetsTest, FingersOverGuiAreFilteredOut) {
    auto& input = scene.input();
    // Everything left of x = 100 counts as UI, so finger 0 starts over it and finger 1 does not.
    input.isOverGui = [](Vec2 p) { return p.x < 100; };
    input.SetFingers({{0, {50, 10}}, {1, {500, 10}}});
    Step();
    const auto fingers = GetFingers(input);
    ASSERT_EQ(fingers.size(), 1u);
    EXPECT_EQ(fingers[0].id, 1);
    // Finger 0 has now moved off the UI. Where a finger began decides whether it is listed, not
    // where it is now.
    input.SetFingers({{0, {500, 10}}, {1, {500, 10}}});
    Step();
    EXPECT_EQ(GetFingers(input).size(), 1u) << "a finger that started over the UI stays out";
}

TEST_F(WidgetsTest, PinchScaleIsTheSpreadRatio) {
    auto& input = scene.input();
    // The first frame sets the earlier positions, 100 apart. In the second the fingers are 200
    // apart, so the scale is 200 / 100 = 2.
    input.SetFingers({{0, {100, 100}}, {1, {200, 100}}});
    Step();
    input.SetFingers({{0, {50, 100}}, {1, {250, 100}}});
    Step();
    EXPECT_FLOAT_EQ(GetPinchScale(GetFingers(input)), 2.0f);
}

TEST_F(WidgetsTest, RayHitsAnOrientedBoxOnlyWhereItIs) {
    auto& box = scene.CreateObject("box");
    box.SetLocalPosition({0, 0, 5});
    box.SetLocalEulerAngles({0, 45, 0});
    box.AddComponent<BoxCollider>().size = {1, 1, 1};
    RaycastHit hit;
    EXPECT_TRUE(Raycast(scene, {0, 0, 0}, {0, 0, 1}, &hit));
    // The box's centre is 5 away. Turned by 45 degrees, it points an edge at the ray, half a
    // diagonal in front of the centre: sqrt(0.5) is about 0.707, so the hit lies at about 4.293.
    EXPECT_NEAR(hit.distance, 5.0f - std::sqrt(0.5f), 1e-4) << "the rotated box's corner faces the ray";
    EXPECT_FALSE(Raycast(scene, {0, 0, 0}, {0, 1, 0}));
    box.SetActive(false);
    EXPECT_FALSE(Raycast(scene, {0, 0, 0}, {0, 0, 1})) << "inactive objects do not block";
}

TEST_F(WidgetsTest, CameraRayThroughTheScreenCentreLooksForward) {
    auto& camera = scene.CreateObject("camera").AddComponent<Camera>();
    scene.screen().SetSize(640, 480);
    // A frame runs after the size change, before the camera is asked to convert anything.
    Step();
    Vec3 origin, direction;
    camera.ScreenPointToRay({320, 240}, origin, direction);
    EXPECT_NEAR(direction.z, 1.0f, 1e-5);
    Vec2 screen;
    // The reverse direction: a point straight ahead must land on the same centre pixel. The result
    // is asserted first, since the output is only worth reading when the call succeeds.
    ASSERT_TRUE(camera.WorldToScreenPoint({0, 0, 3}, screen));
    EXPECT_NEAR(screen.x, 320, 1e-3);
    EXPECT_NEAR(screen.y, 240, 1e-3);
}

}  // namespace
}  // namespace orbisto::rt

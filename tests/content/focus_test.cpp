// Camera focus: the periodic requests, the camera states that skip them, and the indicator's placement.
#include "focus_scene.h"

#include "content/autofocus.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orbisto::content::testing {
namespace {

class AutofocusTest : public FocusSceneFixture {};

TEST_F(AutofocusTest, AsksAtStartAndThenEveryFourAndAHalfSecondsWithoutTheIndicator) {
    Build();
    EXPECT_EQ(focusRequests(), 1) << "the first request is made in the frame Autofocus starts";
    const double started = scene.time();

    // Quarter-second frames land exactly on the period boundaries.
    StepUntil([&] { return scene.time() >= started + 4.25; }, 100, 0.25);
    // 17 frames of 0.25 s make 4.25 s; the 18th reaches 4.5 s. A quarter is exact in binary, so
    // the sums carry no rounding error that could shift a request by a frame.
    EXPECT_EQ(focusRequests(), 1) << "nothing before the period is over";
    Step(1, 0.25);
    EXPECT_EQ(focusRequests(), 2) << "the second request comes 4.5 s after the first";
    Step(18, 0.25);
    EXPECT_EQ(focusRequests(), 3);
    // 72 frames are 18 s, which is four periods, so the count goes from 3 to 7.
    Step(18 * 4, 0.25);
    EXPECT_EQ(focusRequests(), 7);
    EXPECT_EQ(indicatorPlays(), 0) << "the periodic requests never play the indicator";
}

TEST_F(AutofocusTest, PeriodFollowsScaledGameTime) {
    Build();
    // At double speed the request comes after 9 frames; a period measured in unscaled time would
    // need 18.
    scene.SetTimeScale(2.0f);
    Step(8, 0.25);  // 2 s of clock time, 4 s of game time
    EXPECT_EQ(focusRequests(), 1);
    Step(1, 0.25);  // 4.5 s of game time
    EXPECT_EQ(focusRequests(), 2);
}

TEST_F(AutofocusTest, RequestsStopWithTheComponentsObject) {
    Build();
    Step(18, 0.25);
    ASSERT_EQ(focusRequests(), 2);
    scene.Destroy(*focusObject);
    // 25 s hold more than five periods, so a cycle still running would show clearly.
    Step(100, 0.25);
    EXPECT_EQ(focusRequests(), 2) << "the cycle ends with its object";
    // The cycle has to be gone from the scene, not merely idle, or routines would pile up with
    // every destroyed object.
    EXPECT_EQ(scene.routineCount(), 0u);
}

TEST_F(AutofocusTest, DeactivatedObjectStopsTheCycle) {
    Build();
    focusObject->SetActive(false);
    Step(100, 0.25);
    EXPECT_EQ(focusRequests(), 1);
}

// Only an opened camera device is asked to focus; in every other state the request is skipped without a
// word and a tap still plays the indicator.
class CameraStateTest : public FocusSceneFixture, public ::testing::WithParamInterface<CameraSetup> {};

TEST_P(CameraStateTest, OnlyAnOpenDeviceIsAskedAndTheIndicatorPlaysRegardless) {
    const bool reachesCamera = GetParam() == CameraSetup::OpenDevice;
    Build(GetParam());
    EXPECT_EQ(focusRequests(), reachesCamera ? 1 : 0) << "the request at start";

    // The point lies on neither the content box nor the button, so the tap is left for focusing.
    Tap(kBarePoint);
    EXPECT_EQ(focusRequests(), reachesCamera ? 2 : 0) << "the tap's request";
    EXPECT_EQ(indicatorPlays(), 1) << "the indicator plays whether or not the camera could be asked";

    Step(18, 0.25);
    EXPECT_EQ(focusRequests(), reachesCamera ? 3 : 0) << "the next periodic request";
    EXPECT_FALSE(log->ContainsSubstring("Autofocus")) << "a missing camera is not an error of the focus component";
}

// Lists all values of CameraSetup; a new one has to be added here and in ToString, whose result
// becomes part of the test's name.
INSTANTIATE_TEST_SUITE_P(Focus, CameraStateTest,
                         ::testing::Values(CameraSetup::OpenDevice, CameraSetup::NoSessionReference,
                                           CameraSetup::SessionDestroyed, CameraSetup::NoSource,
                                           CameraSetup::DeviceFailedToOpen, CameraSetup::NotADevice,
                                           CameraSetup::DeviceDisconnected),
                         [](const auto& p) { return std::string(ToString(p.param)); });

TEST_F(AutofocusTest, AskingWithTheIndicatorFiresTheFocusTriggerOnce) {
    Build();
    autofocus->AutoFocus(true);
    EXPECT_EQ(focusRequests(), 2);
    EXPECT_EQ(indicatorPlays(), 1);
    autofocus->AutoFocus(false);
    EXPECT_EQ(focusRequests(), 3);
    EXPECT_EQ(indicatorPlays(), 1) << "without isAnim the indicator stays still";
}

// The indicator holder P is placed at the touch point expressed in G's local coordinates (origin at G's
// pivot), whatever P's own anchors and pivot are.
struct IndicatorLayout {
    const char* name;
    rt::Vec2 anchor;
    rt::Vec2 pivot;
};

// GoogleTest finds this overload by its argument type and prints the layout's name in messages
// instead of raw bytes.
void PrintTo(const IndicatorLayout& layout, std::ostream* os) {
    *os << layout.name;
}

class IndicatorPlacementTest : public FocusSceneFixture, public ::testing::WithParamInterface<IndicatorLayout> {};

TEST_P(IndicatorPlacementTest, HolderMovesToTheTapInTheAreasLocalCoordinates) {
    Build();
    indicatorHolder->anchorMin = indicatorHolder->anchorMax = GetParam().anchor;
    indicatorHolder->pivot = GetParam().pivot;
    indicatorHolder->anchoredPosition = {37.0f, -12.0f};  // wherever the scene left it

    // Relative to the area's pivot at (500, 400) these taps are (350, -150), (-290, 190) and (500,
    // 100), so both signs occur on both axes.
    for (const rt::Vec2 tap : {kBarePoint2, rt::Vec2(210.0f, 590.0f), kBarePoint}) {
        SCOPED_TRACE(::testing::Message() << "tap at " << tap.x << ", " << tap.y);
        Tap(tap);
        const rt::Vec2 local = tap - kAreaPivot;  // G's pivot sits at kAreaPivot on the screen
        EXPECT_FLOAT_EQ(indicatorHolder->gameObject().localPosition().x, local.x);
        EXPECT_FLOAT_EQ(indicatorHolder->gameObject().localPosition().y, local.y);
        EXPECT_FLOAT_EQ(indicatorHolder->gameObject().localPosition().z, 0.0f);
        // Worked out from the drawn rectangle rather than from localPosition, so it also catches a
        // local position that is right while anchors or pivot shift the picture.
        const rt::Vec2 drawn = indicatorScreenPoint();
        EXPECT_NEAR(drawn.x, tap.x, 1e-3) << "the indicator is drawn where the user tapped";
        EXPECT_NEAR(drawn.y, tap.y, 1e-3);
    }
    EXPECT_EQ(indicatorPlays(), 3);
}

// The second layout anchors the holder to a corner, where a position counted from the anchor
// differs from one counted from the area's pivot.
INSTANTIATE_TEST_SUITE_P(Focus, IndicatorPlacementTest,
                         ::testing::Values(IndicatorLayout{"CentredInArea", {0.5f, 0.5f}, {0.5f, 0.5f}},
                                           IndicatorLayout{"TopLeftAnchorOffCentrePivot", {0.0f, 1.0f}, {0.2f, 0.8f}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(AutofocusTest, IndicatorGoesToThePointerPosition) {
    Build();
    // No finger is down: the placement reads the pointer, and (700, 300) minus the pivot (500,
    // 400) gives (200, -100).
    scene.input().SetPointer({700.0f, 300.0f});
    autofocus->AutoFocus(true);
    EXPECT_FLOAT_EQ(indicatorHolder->gameObject().localPosition().x, 200.0f);
    EXPECT_FLOAT_EQ(indicatorHolder->gameObject().localPosition().y, -100.0f);
}

TEST_F(AutofocusTest, IndicatorWithoutItsTwoRectanglesIsLoggedAndTheRequestStillMade) {
    Build();
    rt::GameObject& loose = scene.CreateObject("Loose Indicator");
    autofocus->focusAnimator = rt::RefOf(loose.AddComponent<rt::Animator>());
    autofocus->AutoFocus(true);
    EXPECT_EQ(focusRequests(), 2);
    EXPECT_EQ(autofocus->focusAnimator->TriggerCount("focus"), 1) << "the trigger fires before the placement";
    EXPECT_TRUE(
        log->Contains("Autofocus: the focus indicator needs a rectangle parent inside a rectangle; it is not moved"));

    // A holder rectangle directly under the screen, without an area rectangle around it.
    rt::GameObject& holder = scene.CreateObject("Holder");
    holder.AddComponent<rt::RectTransform>();
    rt::GameObject& inner = scene.CreateObject("Inner", &holder);
    autofocus->focusAnimator = rt::RefOf(inner.AddComponent<rt::Animator>());
    // A position other than zero, so that a holder wrongly moved to the origin would be noticed.
    holder.SetLocalPosition({5.0f, 6.0f, 0.0f});
    autofocus->AutoFocus(true);
    EXPECT_EQ(holder.localPosition(), rt::Vec3(5.0f, 6.0f, 0.0f)) << "left where it was";
    EXPECT_EQ(log->Count("Autofocus: the focus indicator needs a rectangle parent inside a rectangle; it is not moved"),
              2u);
}

TEST_F(AutofocusTest, MissingAnimatorIsLoggedAndTheRequestStillMade) {
    Build();
    // The animator is destroyed after it was set, so the reference must count as missing although
    // it was once assigned.
    scene.Destroy(indicator->gameObject());
    Step();
    autofocus->AutoFocus(true);
    EXPECT_EQ(focusRequests(), 2);
    EXPECT_TRUE(log->Contains("Autofocus: no focus indicator animator is set; the indicator is not shown"));
}

}  // namespace
}  // namespace orbisto::content::testing

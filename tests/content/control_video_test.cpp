// The touch rules: which finger sequences on the camera view turn into a focus request, and when.
#include "focus_scene.h"

#include "content/control_video.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace orbisto::content::testing {
namespace {

// Plays scripted finger sequences frame by frame into a scene with bare picture, content and a
// button, and checks in which frames a focus request comes. Small builders make pieces of a
// sequence, which operator+ joins in time order; the parameterised test replays the result and
// compares counts before and after each frame. The tests at the end check the two-finger flag and
// scenes lacking a camera, visible content or a focus component. The constant turns a sequence's
// length into seconds: the longest, 90 + 20 + 1 = 111 frames, takes 3.7 s and so stays under the
// limit of 4.3 s.
constexpr double kFrameSeconds = 1.0 / 30.0;

// One frame of touch input: the fingers down in it, and whether a focus request belongs to this frame.
struct TouchFrame {
    FingersDown down;
    bool focus = false;
};
using Sequence = std::vector<TouchFrame>;

// The left operand is taken by value, so it can be extended and returned while the caller's
// sequence stays unchanged.
Sequence operator+(Sequence a, const Sequence& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The frames keep the default focus = false, so a request while the fingers rest fails the test.
Sequence Hold(const FingersDown& down, int frames) {
    return Sequence(static_cast<size_t>(frames), TouchFrame{down});
}
Sequence Hold(rt::Vec2 point, int frames) {
    return Hold(FingersDown{{0, point}}, frames);
}

// Finger 0 moves in a straight line from `from` to `to`.
Sequence Drag(rt::Vec2 from, rt::Vec2 to, int frames) {
    Sequence out;
    // Counting from 1 leaves out the starting point and ends on the target: with 10 frames t runs
    // from 0.1 to 1.0. A case that needs a touch to begin exactly at `from` puts a Hold in front.
    for (int i = 1; i <= frames; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(frames);
        out.push_back({{{0, from + (to - from) * t}}});
    }
    return out;
}

// Every finger lifted; `focus` says whether this lift is a tap. The lift frame still lists the lifted
// fingers, so the screen reads as free only in the frame after it.
Sequence LiftAll(bool focus) {
    return {TouchFrame{{}, focus}};
}
constexpr bool kTap = true;
constexpr bool kNoTap = false;

// Two fingers around `centre` spreading apart over `frames`.
Sequence Pinch(rt::Vec2 centre, int frames) {
    Sequence out;
    for (int i = 0; i < frames; ++i) {
        // Each finger moves 10 units outwards per frame, so over 10 frames the gap grows from 80
        // to 260.
        const float r = 40.0f + 10.0f * static_cast<float>(i);
        out.push_back({{{0, centre - rt::Vec2(r, 0.0f)}, {1, centre + rt::Vec2(r, 0.0f)}}});
    }
    return out;
}

// The name also becomes part of the gtest name, so it must be unique and made of letters, digits
// or underscores.
struct TouchCase {
    const char* name;
    Sequence frames;
};

// gtest finds this by argument-dependent lookup; without it a failure would print the parameter as
// raw bytes.
void PrintTo(const TouchCase& touchCase, std::ostream* os) {
    *os << touchCase.name;
}

class TouchRulesTest : public FocusSceneFixture, public ::testing::WithParamInterface<TouchCase> {};

TEST_P(TouchRulesTest, FocusRequestsComeExactlyInTheFramesOfTaps) {
    Build();
    ASSERT_TRUE(ContentUnder(kContentPoint)) << "the content box must lie under the content point";
    ASSERT_FALSE(ContentUnder(kBarePoint));
    ASSERT_FALSE(ContentUnder(kBarePoint2));
    // The periodic request at 4.5 s would be mistaken for a tap's.
    ASSERT_LT(static_cast<double>(GetParam().frames.size()) * kFrameSeconds, 4.3);
    const int startRequests = focusRequests();

    int frameIndex = 0;
    for (const TouchFrame& frame : GetParam().frames) {
        SCOPED_TRACE(::testing::Message() << "frame " << frameIndex++);
        // Both counts are taken anew for each frame, so a request that comes one frame early or
        // late fails, even if the total is right.
        const int requestsBefore = focusRequests();
        const int playsBefore = indicatorPlays();
        Touch(frame.down);
        EXPECT_EQ(focusRequests() - requestsBefore, frame.focus ? 1 : 0);
        EXPECT_EQ(indicatorPlays() - playsBefore, frame.focus ? 1 : 0) << "a tap's request plays the indicator";
    }
    // The scene makes one request of its own at the start, before any touch.
    EXPECT_EQ(startRequests, 1);
}

const FingersDown kTwoFingers{{0, kBarePoint}, {1, kBarePoint2}};
// Fingers 0 and 1 match kTwoFingers, so going from this set to that one lifts finger 2 alone.
const FingersDown kThreeFingers{{0, kBarePoint}, {1, kBarePoint2}, {2, kContentPoint}};

// The place of the lift decides between content and bare picture, so a drag off the content still
// taps. A touch that starts or ends on the UI does not. After two fingers, no lift counts until
// the screen has been free, which is why PinchThenFreeScreenThenTap has two LiftAll frames: the
// first still lists the fingers, the second is the free one. A finger resting on the button does
// not stop another from tapping.
INSTANTIATE_TEST_SUITE_P(
    Focus, TouchRulesTest,
    ::testing::Values(
        TouchCase{"TapOnBarePicture", Hold(kBarePoint, 1) + LiftAll(kTap)},
        TouchCase{"TapRightAfterTheStartRequest", LiftAll(kNoTap) + Hold(kBarePoint, 1) + LiftAll(kTap)},
        TouchCase{"TwoTapsTwoRequests", Hold(kBarePoint, 2) + LiftAll(kTap) + Hold(kBarePoint2, 2) + LiftAll(kTap)},
        TouchCase{"TapOnContent", Hold(kContentPoint, 1) + LiftAll(kNoTap)},
        TouchCase{"DragFromContentLiftedOnBarePicture", Drag(kContentPoint, kBarePoint, 10) + LiftAll(kTap)},
        TouchCase{"DragFromBarePictureLiftedOnContent", Drag(kBarePoint, kContentPoint, 10) + LiftAll(kNoTap)},
        TouchCase{"TapOnUi", Hold(kButtonPoint, 1) + LiftAll(kNoTap)},
        TouchCase{"StartedOnUiLiftedOnBarePicture",
                  Hold(kButtonPoint, 1) + Drag(kButtonPoint, kBarePoint, 10) + LiftAll(kNoTap)},
        TouchCase{"StartedOnBarePictureLiftedOnUi", Drag(kBarePoint, kButtonPoint, 10) + LiftAll(kNoTap)},
        TouchCase{"LongHoldDraggedThenLiftedOnBarePicture",
                  Hold(kBarePoint, 90) + Drag(kBarePoint, kBarePoint2, 20) + LiftAll(kTap)},
        TouchCase{"PinchThenOneFingerThenTheOther",
                  Pinch(kBarePoint, 10) + Hold(FingersDown{{1, kBarePoint2}}, 10) + LiftAll(kNoTap)},
        TouchCase{"PinchBothLiftedTogether", Pinch(kBarePoint, 10) + LiftAll(kNoTap)},
        TouchCase{"PinchThenFreeScreenThenTap",
                  Pinch(kBarePoint, 5) + LiftAll(kNoTap) + LiftAll(kNoTap) + Hold(kBarePoint, 2) + LiftAll(kTap)},
        TouchCase{"SecondFingerJoinsATouch",
                  Hold(kBarePoint, 5) + Hold(kTwoFingers, 5) + Hold(kBarePoint, 5) + LiftAll(kNoTap)},
        TouchCase{"ThreeFingers", Hold(kThreeFingers, 10) + LiftAll(kNoTap)},
        TouchCase{"ThreeFingersLiftedOneByOne",
                  Hold(kThreeFingers, 5) + Hold(kTwoFingers, 5) + Hold(kBarePoint, 5) + LiftAll(kNoTap)},
        TouchCase{"FingerHeldOnUiWhileAnotherTapsThePicture",
                  Hold(FingersDown{{0, kButtonPoint}}, 3) + Hold(FingersDown{{0, kButtonPoint}, {1, kBarePoint}}, 3) +
                      Sequence{TouchFrame{{{0, kButtonPoint}}, kTap}} + LiftAll(kNoTap)}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(FocusSceneFixture, TwoFingerFlagIsSetByTwoFingersAndClearedOnlyByAFreeScreen) {
    Build();
    EXPECT_FALSE(controlVideo->moreThanOneFingers);
    Touch({{0, kBarePoint}});
    EXPECT_FALSE(controlVideo->moreThanOneFingers) << "one finger does not set it";
    Touch(kTwoFingers);
    EXPECT_TRUE(controlVideo->moreThanOneFingers);
    Touch(kThreeFingers);
    EXPECT_TRUE(controlVideo->moreThanOneFingers) << "three fingers leave it as it was";
    Touch({{0, kBarePoint}});
    EXPECT_TRUE(controlVideo->moreThanOneFingers) << "the lift of two fingers still lists three";
    Touch({{0, kBarePoint}});
    EXPECT_TRUE(controlVideo->moreThanOneFingers) << "one finger after a two-finger touch keeps it";
    // Two fingers are down, yet the flag clears.
    Touch({{0, kButtonPoint}, {1, kButtonPoint}});
    EXPECT_FALSE(controlVideo->moreThanOneFingers) << "fingers over the UI are not counted: the screen reads as free";
}

TEST_F(FocusSceneFixture, WithoutAMainCameraATapLandsOnTheBarePicture) {
    Build();
    scene.Destroy(*scene.Find("Main Camera"));
    // A frame passes so that the tap meets a scene already without its camera.
    Step();
    Tap(kContentPoint);
    EXPECT_EQ(focusRequests(), 2) << "nothing of the augmented scene is drawn without a camera";
}

TEST_F(FocusSceneFixture, InactiveContentDoesNotBlockATap) {
    Build();
    contentObject->SetActive(false);
    // The same point gives no request while the content is active; here the total is the start
    // request plus this tap.
    Tap(kContentPoint);
    EXPECT_EQ(focusRequests(), 2) << "hidden content on a lost marker leaves the picture bare";
}

TEST_F(FocusSceneFixture, TapWithoutAFocusComponentIsLogged) {
    Build();
    // Only ControlVideo's reference is cleared, so the count below stays at the one start request.
    controlVideo->focus.reset();
    Tap(kBarePoint);
    EXPECT_EQ(focusRequests(), 1);
    EXPECT_EQ(indicatorPlays(), 0);
    EXPECT_TRUE(log->Contains("ControlVideo: no Autofocus is set; the tap does not focus"));
}

}  // namespace
}  // namespace orbisto::content::testing

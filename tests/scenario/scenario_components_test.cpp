// The scenario's small components: gestures, hand attachment, colour blend, particle alpha, pose toggle.
#include "platform/runtime/game_object.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/particle_system.h"
#include "platform/runtime/playable_director.h"
#include "scenario/items_animation_controller.h"
#include "scenario/kesta_interactivnoe_vzaimodeistvie.h"
#include "scenario/material_color_lerp.h"
#include "scenario/movement_item.h"
#include "scenario/particles_color_animator.h"
#include "scenario/rotate.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

namespace orbisto::scenario {
namespace {

// Runs the scenario's small components in a fixture scene and checks the poses, colours and log
// lines they leave behind. Gestures, colour blends and animation events take effect during Step,
// so those tests set the input first and then advance frames; ResetValues, RotateItem and the hand
// calls act at once and are checked without a step. Later expectations in a test often build on
// the state left by earlier ones, so the order of its steps matters. Rotations are compared
// through the absolute dot product, because q and -q describe the same turn.
bool SameRotation(const rt::Quat& a, const rt::Quat& b, float tolerance = 1e-5f) {
    return std::abs(std::abs(glm::dot(a, b)) - 1.0f) < tolerance;
}

class GesturesTest : public orbisto::testing::SceneFixture {
protected:
    // The pose is set before the component is added, because ResetValues goes back to the pose the
    // object had at creation.
    rt::GameObject& MakeObject(float startYaw, rt::Vec3 startScale = rt::Vec3(1.0f)) {
        auto& object = scene.CreateObject("Turnable");
        object.SetLocalEulerAngles({0.0f, startYaw, 0.0f});
        object.SetLocalScale(startScale);
        object.AddComponent<KestaInteractivnoeVzaimodeistvie>();
        return object;
    }
    // Two fingers about the screen's centre, `spread` pixels apart, then `ratio` times as far apart.
    void Pinch(float spread, float ratio) {
        const rt::Vec2 c(640.0f, 360.0f);
        // The first frame puts the fingers down and gives the pinch its starting distance, the
        // second supplies the new one. With spread 200 and ratio 2 the fingers go from x 540 and
        // 740 to 440 and 840: the distance doubles and the centre stays at 640.
        scene.input().SetFingers({{0, c - rt::Vec2(spread / 2, 0)}, {1, c + rt::Vec2(spread / 2, 0)}});
        Step();
        scene.input().SetFingers({{0, c - rt::Vec2(spread * ratio / 2, 0)}, {1, c + rt::Vec2(spread * ratio / 2, 0)}});
        Step();
    }
};

// A yaw of 0 lies below the lower limit of 120, and the limit applies even in a frame without
// fingers.
TEST_F(GesturesTest, StartRotationZeroIsPulledToTheLowerLimitOnTheFirstFrame) {
    auto& object = MakeObject(0.0f);
    Step();
    EXPECT_NEAR(object.localEulerAngles().y, 120.0f, 1e-3f);
}

// A drag across the full 1280 pixels is worth 90 degrees: 128 pixels to the right give 150 - 9 =
// 141, then 384 pixels to the left give 141 + 27 = 168.
TEST_F(GesturesTest, HorizontalDragTurnsOppositeToTheDragWithinTheLimits) {
    auto& object = MakeObject(150.0f);
    scene.input().SetFingers({{0, {640.0f, 300.0f}}});
    Step();
    EXPECT_NEAR(object.localEulerAngles().y, 150.0f, 1e-3f) << "a finger that just came down has not moved";
    scene.input().SetFingers({{0, {768.0f, 300.0f}}});  // a tenth of the width to the right
    Step();
    EXPECT_NEAR(object.localEulerAngles().y, 141.0f, 1e-3f);
    scene.input().SetFingers({{0, {384.0f, 300.0f}}});  // three tenths to the left: +27 degrees
    Step();
    EXPECT_NEAR(object.localEulerAngles().y, 168.0f, 1e-3f);
    scene.input().SetFingers({});
    Step(3);
    EXPECT_NEAR(object.localEulerAngles().y, 168.0f, 1e-3f) << "no fingers: the turn stays";
    // The finger comes down anew here, so this frame only sets the point from which the next move
    // is measured.
    scene.input().SetFingers({{0, {384.0f, 300.0f}}});
    Step();
    scene.input().SetFingers({{0, {0.0f, 300.0f}}});  // +27 more would be 195, read as -165: below the limit
    Step();
    // Because the angle is wrapped before it is compared, a turn past 180 lands on the lower limit
    // and does not stop at an upper one.
    EXPECT_NEAR(object.localEulerAngles().y, 120.0f, 1e-3f);
}

// From a start scale of 1 the ratio is also the wanted scale: 2.0 is cut to the upper limit 1.5,
// 0.5 is raised to the lower limit 0.7, and 1.2 passes unchanged.
TEST_F(GesturesTest, PinchScalesUniformlyWithinTheLimits) {
    struct Case {
        float ratio;
        float expected;
    };
    for (const Case c : {Case{2.0f, 1.5f}, Case{0.5f, 0.7f}, Case{1.2f, 1.2f}}) {
        auto& object = MakeObject(150.0f);
        Pinch(200.0f, c.ratio);
        const rt::Vec3 s = object.localScale();
        EXPECT_NEAR(s.x, c.expected, 1e-4f) << c.ratio;
        EXPECT_EQ(s.x, s.y) << c.ratio;
        EXPECT_EQ(s.x, s.z) << c.ratio;
        // Lifting the fingers and stepping once ends this pinch, so the next case starts with a
        // new touch and not with a continued movement.
        scene.input().SetFingers({});
        scene.Destroy(object);
        Step();
    }
}

// 1.2 lies inside the scale limits, so clamping cannot explain the result: y and z are overwritten
// with x even when no finger is down.
TEST_F(GesturesTest, TheUniformScaleIsTakenFromX) {
    auto& object = MakeObject(150.0f, {1.2f, 2.0f, 3.0f});
    Step();
    EXPECT_EQ(object.localScale(), rt::Vec3(1.2f));
}

TEST_F(GesturesTest, ResetValuesRestoresThePoseAtCreation) {
    auto& object = MakeObject(150.0f, rt::Vec3(0.9f));
    const rt::Quat startRotation = object.localRotation();
    auto& gestures = *object.GetComponent<KestaInteractivnoeVzaimodeistvie>();
    // 0.9 times 1.4 is 1.26, inside the limits, so the pinch really changes the scale before the
    // drag changes the yaw.
    Pinch(200.0f, 1.4f);
    scene.input().SetFingers({{0, {640.0f, 300.0f}}});
    Step();
    scene.input().SetFingers({{0, {700.0f, 300.0f}}});
    Step();
    // If the gestures had changed nothing, the checks after the reset would pass without proving
    // anything.
    ASSERT_FALSE(SameRotation(object.localRotation(), startRotation));
    ASSERT_NE(object.localScale(), rt::Vec3(0.9f));
    gestures.ResetValues();
    EXPECT_EQ(object.localRotation(), startRotation);
    EXPECT_EQ(object.localScale(), rt::Vec3(0.9f));
}

class ColourComponentsTest : public orbisto::testing::SceneFixture {};

TEST_F(ColourComponentsTest, MaterialColorLerpWritesOnlyWhenSomethingChanged) {
    auto& bowl = scene.CreateObject("Bowl");
    auto shared = std::make_shared<rt::Material>();
    // The renderer and its shared material come first, because the blend must already hold its
    // material when AddComponent returns.
    bowl.AddComponent<rt::MeshRenderer>().sharedMaterial = shared;
    auto& blend = bowl.AddComponent<MaterialColorLerp>();
    ASSERT_TRUE(blend.mat);
    EXPECT_NE(blend.mat, shared) << "the object's own material instance";

    Step(3);
    EXPECT_EQ(blend.writeCount(), 0) << "weight 0 and transparent black colours equal the last applied";

    blend.startColor = {1, 0, 0, 1};
    blend.endColor = {0, 0, 1, 1};
    Step();
    EXPECT_EQ(blend.writeCount(), 1) << "new colours with an unchanged weight";
    EXPECT_EQ(blend.mat->color, (rt::Color{1, 0, 0, 1}));
    // The colour would look the same if it were rewritten every frame; only the write count shows
    // that idle frames are skipped.
    Step(5);
    EXPECT_EQ(blend.writeCount(), 1);

    blend.lerp = 0.00005f;  // below the threshold
    Step();
    EXPECT_EQ(blend.writeCount(), 1);
    // Halfway between red and blue leaves 0.5 in both channels, and alpha stays 1 because both
    // ends have it.
    blend.lerp = 0.5f;
    Step();
    EXPECT_EQ(blend.writeCount(), 2);
    EXPECT_EQ(blend.mat->color, (rt::Color{0.5f, 0, 0.5f, 1}));
    blend.lerp = 1.7f;
    Step();
    EXPECT_EQ(blend.mat->color, (rt::Color{0, 0, 1, 1})) << "the weight is clamped";
    EXPECT_EQ(shared->color, (rt::Color{1, 1, 1, 1})) << "the shared material is never touched";
}

TEST_F(ColourComponentsTest, ParticlesColorAnimatorSetsTheStartAlphaOnChange) {
    auto& flour = scene.CreateObject("Flour");
    auto& ps = flour.AddComponent<rt::ParticleSystem>();
    ps.startColor = {0.9f, 0.8f, 0.7f, 1.0f};
    // The animator finds the particle system on its own object and reads its alpha at creation, so
    // the system and its start colour must be in place before this line.
    auto& animator = flour.AddComponent<ParticlesColorAnimator>();
    EXPECT_TRUE(animator.ps.Is(&ps));
    EXPECT_EQ(animator._alpha, 1.0f) << "taken from the start colour at creation";

    animator.alpha = 1.00005f;
    Step();
    EXPECT_EQ(ps.startColor.a, 1.0f) << "below the threshold";
    animator.alpha = 0.25f;
    Step();
    EXPECT_EQ(ps.startColor, (rt::Color{0.9f, 0.8f, 0.7f, 0.25f}));
    EXPECT_EQ(animator._alpha, 0.25f);
    // The animator compares alpha with _alpha, both 0.25 here, and not with the particle system. A
    // colour assigned from outside therefore keeps its own alpha until the alpha field changes.
    ps.startColor = {0.1f, 0.2f, 0.3f, 0.9f};  // a new variant's colour
    Step();
    EXPECT_EQ(ps.startColor.a, 0.9f) << "an unchanged alpha writes nothing";
}

class ItemsTest : public orbisto::testing::SceneFixture {};

TEST_F(ItemsTest, RotateItemTogglesBetweenTheTwoPoses) {
    auto& holder = scene.CreateObject("Holder");
    auto& rotate = holder.AddComponent<Rotate>();
    auto& item = scene.CreateObject("Item", &holder);
    // A start position away from both poses makes the first call's move to zero visible.
    item.SetLocalPosition({1, 2, 3});

    rotate.RotateItem(item.ref());
    EXPECT_EQ(item.localPosition(), rt::Vec3(0.0f));
    EXPECT_TRUE(SameRotation(item.localRotation(), rt::EulerDegrees({90, 180, 0})));
    rotate.RotateItem(item.ref());
    EXPECT_EQ(item.localPosition(), rt::Vec3(0.0f, -0.5f, -0.33f));
    EXPECT_TRUE(SameRotation(item.localRotation(), rt::EulerDegrees({0, 180, 0})));
    EXPECT_EQ(log->texts(), (std::vector<std::string>{"state 0", "state 1"}));
    rotate.RotateItem(item.ref());
    EXPECT_EQ(item.localPosition(), rt::Vec3(0.0f)) << "the third call is pose 0 again";
}

// Pack starts without a parent, so its local position is its world position. In the right hand, at
// world (1.1, 0.5, 0) and turned by 40 degrees, its local pose must be recomputed for the world
// position to hold.
TEST_F(ItemsTest, HandsTakeAndReleaseItemsKeepingTheirWorldPose) {
    auto& girl = scene.CreateObject("Girl");
    girl.SetLocalPosition({1, 0, 0});
    auto& items = girl.AddComponent<ItemsAnimationController>();
    auto& right = scene.CreateObject("RightHand", &girl);
    right.SetLocalPosition({0.1f, 0.5f, 0});
    right.SetLocalEulerAngles({0, 0, 40});
    auto& left = scene.CreateObject("LeftHand", &girl);
    items.rightHand = right.ref();
    items.leftHand = left.ref();
    auto& pack = scene.CreateObject("Pack");
    pack.SetLocalPosition({2, 1, 0});
    const rt::Vec3 world = pack.position();

    items.RightHandConnect(pack.ref());
    EXPECT_EQ(pack.parent(), &right);
    EXPECT_NEAR(glm::length(pack.position() - world), 0.0f, 1e-5f);
    EXPECT_TRUE(log->Contains("Pack in right hand"));

    items.LeftHandConnect(pack.ref());
    EXPECT_EQ(pack.parent(), &left);

    // The pack now hangs on the left hand, so moving the right one must not matter to it; the
    // position is read afterwards as the reference for the release.
    right.SetLocalPosition({0.3f, 0.5f, 0});
    const rt::Vec3 held = pack.position();
    items.LeftHandDisconnect(pack.ref());
    EXPECT_EQ(pack.parent(), nullptr);
    EXPECT_NEAR(glm::length(pack.position() - held), 0.0f, 1e-5f);
    EXPECT_TRUE(log->Contains("Pack is free"));

    // An empty reference is reported in the log under the method's name.
    items.RightHandConnect(rt::Ref<rt::GameObject>());
    EXPECT_TRUE(log->ContainsSubstring("RightHandConnect: the item is missing"));
}

// Clip events call component methods by name on the object bound to the track: the girl's reach
// the hand controller, the pack's reach MovementItem.
TEST_F(ItemsTest, AnimationEventsReachTheHandsAndTheMovementEntryPoints) {
    auto& root = scene.CreateObject("Scenario");
    auto& director = root.AddComponent<rt::PlayableDirector>();
    auto& girl = scene.CreateObject("Girl", &root);
    auto& items = girl.AddComponent<ItemsAnimationController>();
    auto& hand = scene.CreateObject("RightHand", &girl);
    items.rightHand = hand.ref();
    auto& whisk = scene.CreateObject("Whisk", &girl);
    auto& pack = scene.CreateObject("Pack", &root);
    pack.SetLocalPosition({0.2f, 0.1f, 0.0f});
    pack.AddComponent<MovementItem>();

    auto girlClip = std::make_shared<rt::AnimationClip>();
    rt::AnimationEventArgument argument;
    argument.objectPath = "Whisk";
    girlClip->AddEvent(0.5f, "RightHandConnect", argument);
    girlClip->length = 1.0f;
    auto packClip = std::make_shared<rt::AnimationClip>();
    packClip->AddEvent(0.2f, "MoveTo").AddEvent(0.4f, "DissAppear");
    packClip->length = 1.0f;
    auto sequence = std::make_shared<rt::Sequence>();
    sequence->AddTrack<rt::AnimationTrack>("GirlAnim").AddClip(0.0, girlClip).binding = girl.ref();
    sequence->AddTrack<rt::AnimationTrack>("PackAnim").AddClip(0.0, packClip).binding = pack.ref();
    director.playableAsset = sequence;
    director.Play();
    // These frames must carry the director to 0.5 s, the time of the latest event.
    Step(30);
    EXPECT_EQ(whisk.parent(), &hand);
    EXPECT_TRUE(log->Contains("Whisk in right hand"));
    EXPECT_EQ(pack.localPosition(), rt::Vec3(0.2f, 0.1f, 0.0f)) << "MoveTo and DissAppear change nothing";
    // MoveTo and DissAppear leave no trace in the pose, so the absence of this message is what
    // shows that they found a receiver.
    EXPECT_FALSE(log->ContainsSubstring("has no receiver"));
}

}  // namespace
}  // namespace orbisto::scenario

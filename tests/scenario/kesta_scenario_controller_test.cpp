// The scenario controller through the real runtime: creation, selection, appear phase, placement, playback.
#include "scenario/kesta_scenario_controller.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/playable_director.h"
#include "scenario/kesta_interactivnoe_vzaimodeistvie.h"
#include "scenario_world.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <string>

namespace orbisto::scenario {
namespace {

using testing::BuildScenarioScene;
using testing::LiveGirl;
using testing::MakeTestScenarioTemplate;
using testing::ScenarioScene;
using testing::SpawnScenario;
using testing::TestScenarioOptions;

// Drives the scenario controller through a real scene, frame by frame, and checks what it leaves
// on its holder, director, tracks and log. SetUp builds the world and a test template, Spawn
// creates a controller and selects a variant at once, and StepUntilAppeared runs frames until the
// grow phase is over. The order matters: the follow towards a placement point begins only after
// that phase, and PlayClip is refused until three seconds after the application's start or the
// controller's last pause. Distances and scales are worked out here from geometry and easing, so
// they do not lean on the controller's own results.
constexpr double kPi = 3.14159265358979323846;

// Smoothstep, flat at both ends: 0 gives 0, 1 gives 1, and 0.125 gives 3 * 0.015625 - 2 *
// 0.001953125 = 0.04296875. The appear phase is expected to follow this curve.
float Ease(float s) {
    return 3.0f * s * s - 2.0f * s * s * s;
}

// Compares axis by axis, so a failure shows which one is off. A tolerance of 0 demands exact
// equality, which some appear phase checks use.
void ExpectNear(const rt::Vec3& actual, const rt::Vec3& expected, float tolerance, const std::string& what) {
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}

// A quaternion and its negative are the same rotation, so the outer check uses the size of the dot
// product: 1 and -1 both pass. Both inputs must have unit length. The default tolerance lets
// through a difference of about 1.6 degrees.
bool SameRotation(const rt::Quat& a, const rt::Quat& b, float tolerance = 1e-4f) {
    return std::abs(std::abs(glm::dot(a, b)) - 1.0f) < tolerance;
}

rt::TrackAsset& Track(const KestaScenarioController& c, const std::string& name) {
    rt::TrackAsset* t = c.playableDirector->playableAsset->FindTrack(name);
    EXPECT_NE(t, nullptr) << name;
    return *t;
}

class KestaScenarioControllerTest : public orbisto::testing::SceneFixture {
protected:
    ScenarioScene world;
    rt::TemplatePtr tmpl;

    void SetUp() override {
        world = BuildScenarioScene(scene);
        tmpl = MakeTestScenarioTemplate();
    }
    // Has to be called before Spawn, which instantiates whatever template is held at that moment.
    void UseTemplate(const TestScenarioOptions& options) { tmpl = MakeTestScenarioTemplate(options); }

    // As the content controller does it: create under the content object, then select at once.
    KestaScenarioController& Spawn(int clip) {
        auto& c = SpawnScenario(scene, *tmpl, world.content);
        c.SelectScenario(clip);
        return c;
    }
    // Gives up after 600 frames, 20 s at the default step, so a phase that never ends fails the
    // test and does not hang it.
    void StepUntilAppeared(const KestaScenarioController& c, double dt = 1.0 / 30.0) {
        ASSERT_TRUE(StepUntil([&] { return c.appeared; }, 600, dt));
    }
    // The follow aims at the point's first child, while the distance calculation moves the point
    // itself; the child travels with its parent.
    rt::GameObject& PortraitTarget() { return *scene.Find("KestaPointPortrait")->child(0); }
    rt::GameObject& LandscapeTarget() { return *scene.Find("KestaPointLandscape")->child(0); }
};

TEST_F(KestaScenarioControllerTest, CreationPutsTheHolderBetweenTheContentAndTheController) {
    // What the controller's world pose is before the holder goes in.
    const rt::Vec3 worldPosition = world.content->localToWorld() * rt::Vec4(0.0f, 0.1f, 0.0f, 1.0f);
    // No selection and no frame here: the holder must already exist when the creation returns.
    auto& c = SpawnScenario(scene, *tmpl, world.content);

    ASSERT_TRUE(c.holder().exists());
    rt::GameObject& holder = *c.holder();
    EXPECT_EQ(holder.name(), "KestaDummy");
    EXPECT_EQ(holder.parent(), world.content);
    EXPECT_EQ(c.gameObject().parent(), &holder);
    ExpectNear(holder.position(), worldPosition, 1e-5f, "holder at the controller's world position");
    EXPECT_TRUE(SameRotation(holder.localRotation(), world.content->rotation()))
        << "the controller's world rotation, written as the holder's local one";
    ExpectNear(holder.localScale(), rt::Vec3(1.0f), 1e-6f, "holder scale");
    // The arguments are w, x, y, z, so this is the identity. The holder has taken over the
    // rotation; if the controller kept its own as well, it would be applied twice.
    EXPECT_TRUE(SameRotation(c.gameObject().localRotation(), rt::Quat(1, 0, 0, 0)));
    ExpectNear(c.gameObject().position(), worldPosition, 1e-5f, "the controller keeps its world position");
}

TEST_F(KestaScenarioControllerTest, SelectionBeforeStartAppliesEveryVariantField) {
    auto& c = Spawn(1);
    const KestaScenario& b = *c.scenarios[1];

    EXPECT_FALSE(c.appeared) << "no frame has run yet";
    EXPECT_TRUE(log->Contains("Selected scenario B"));
    EXPECT_EQ(c.curScenario, c.scenarios[1]);
    EXPECT_EQ(c.flourParticles->startColor, b.flourColor);
    EXPECT_EQ(c.mixParticles->startColor, b.mixColor);
    EXPECT_EQ(c.packRenderer->sharedMaterial, b.packMat);
    // The bowl blends from flour to mix, so a selection has to set both ends of the blend.
    EXPECT_EQ(c.bowlFlourColors->startColor, b.flourColor);
    EXPECT_EQ(c.bowlFlourColors->endColor, b.mixColor);
    ASSERT_TRUE(c.cakeTinMixRenderer->drawnMaterial());
    EXPECT_EQ(c.cakeTinMixRenderer->drawnMaterial()->color, b.mixColor) << "the renderer's own material instance";
    EXPECT_EQ(c.cakeMeshFilter->mesh, b.cakeMesh);

    ASSERT_EQ(c.girlRoot->childCount(), 1u);
    rt::GameObject* girl = LiveGirl(c);
    EXPECT_EQ(girl->name(), "GirlB");
    EXPECT_TRUE(Track(c, "GirlAnim").binding.Is(girl)) << "the girl copy drives the GirlAnim track";

    EXPECT_TRUE(Track(c, "SoundA").muted);
    EXPECT_FALSE(Track(c, "SoundB").muted);
    EXPECT_TRUE(Track(c, "SoundC").muted);
    // Muting is checked twice, on the track's flag and in the built graph, which has a mute state
    // of its own. Flags set without a rebuild would pass the three checks above and fail here.
    EXPECT_TRUE(c.playableDirector->graphBuilt());
    EXPECT_FALSE(c.playableDirector->IsMutedInGraph(Track(c, "SoundB"))) << "the graph was rebuilt";
    EXPECT_TRUE(c.playableDirector->IsMutedInGraph(Track(c, "SoundA")));
}

TEST_F(KestaScenarioControllerTest, IndexOutsideScenariosIsAnErrorAndAppliesNothing) {
    // The valid indices are 0 to 2, so -1 and 3 are the nearest ones outside on either side.
    for (int index : {-1, 3, 1000}) {
        auto& c = SpawnScenario(scene, *tmpl, world.content);
        // Each round ends with a valid selection that logs "Selected scenario". Without the
        // clearing, that line would break the next round's check that none was logged, and an old
        // error could satisfy the other check.
        log.sink().Clear();
        c.SelectScenario(index);
        EXPECT_TRUE(log->ContainsSubstring("no scenario at index " + std::to_string(index))) << index;
        EXPECT_FALSE(log->ContainsSubstring("Selected scenario")) << index;
        EXPECT_EQ(c.curScenario, nullptr) << index;
        EXPECT_EQ(c.girlRoot->childCount(), 0u) << index;
        EXPECT_EQ(c.cakeMeshFilter->mesh, nullptr) << index;
        for (const char* name : {"SoundA", "SoundB", "SoundC"}) {
            EXPECT_TRUE(Track(c, name).muted) << name << ": no variant is selected, so none is heard";
        }

        c.SelectScenario(0);
        c.SelectScenario(index);
        EXPECT_EQ(c.curScenario, c.scenarios[0]) << "a bad index leaves the last selection in place";
        EXPECT_FALSE(Track(c, "SoundA").muted);
        EXPECT_TRUE(Track(c, "SoundB").muted);
    }
}

TEST_F(KestaScenarioControllerTest, AppearPhaseGrowsTheOwnScaleFrameByFrame) {
    constexpr double dt = 0.125;  // exact in binary, so the phase's frames are exact
    auto& c = Spawn(0);
    rt::GameObject& self = c.gameObject();
    rt::GameObject& holder = *c.holder();

    Step(1, dt);  // start routine: holder to zero, then a 0.1 s wait
    ExpectNear(holder.localScale(), rt::Vec3(0.0f), 0.0f, "the holder is at zero size from the start routine on");
    ExpectNear(self.localScale(), rt::Vec3(1.0f), 0.0f, "the phase has not begun");

    // Phase frames: t = 0, 0.125, ..., 0.875 (frames 2 to 9).
    for (int frame = 2; frame <= 9; ++frame) {
        Step(1, dt);
        // The 0.1 s wait is shorter than one frame, so frame 2 already shows t = 0. Frame 3 has t
        // = 0.125 and scale 0.04296875; frame 9 has t = 0.875 and scale 0.95703125.
        const float t = static_cast<float>(frame - 2) * 0.125f;
        ExpectNear(self.localScale(), rt::Vec3(Ease(t)), 1e-6f, "frame " + std::to_string(frame));
        // Scales multiply down the hierarchy, so with the holder at zero the scenario has no
        // visible size, however far its own scale has grown.
        ExpectNear(holder.localScale(), rt::Vec3(0.0f), 0.0f, "holder, frame " + std::to_string(frame));
        EXPECT_FALSE(c.appeared);
        EXPECT_EQ(holder.parent(), world.content);
    }
    // Has to be read before the next step, which detaches the holder from the content; the world
    // position must survive the change of parent.
    const rt::Vec3 holderWorld = holder.position();
    Step(1, dt);  // t reaches 1: the loop ends without a last assignment
    EXPECT_TRUE(c.appeared);
    ExpectNear(self.localScale(), rt::Vec3(Ease(0.875f)), 1e-6f, "keeps the last frame's value");
    EXPECT_EQ(holder.parent(), nullptr) << "detached from the marker";
    ExpectNear(holder.position(), holderWorld, 1e-5f, "keeping its world pose");
    // The distances are calculated once, as the phase ends. On a 16:9 screen the horizontal angle
    // is 2 * atan(tan(30°) * 16 / 9), about 91.49 degrees.
    EXPECT_EQ(log->Count("Recalculating points distances, fovH: 91.49285 fovV: 60"), 1u);

    Step(1, dt);  // the follow grows the holder: k = 0.125 * 2
    // The step covers the share k of the way from 0 to full size: 0 + (1 - 0) * 0.25 = 0.25.
    ExpectNear(holder.localScale(), rt::Vec3(0.25f), 1e-6f, "first follow step");
}

struct DistanceCase {
    int width, height;
    // The box width that must exactly fill the view at the placement distance.
    float colliderWidth;
    const char* fovH;  // the log line's text
};

class PointDistanceTest : public KestaScenarioControllerTest, public ::testing::WithParamInterface<DistanceCase> {};

TEST_P(PointDistanceTest, WidthFillsTheNarrowerViewAngle) {
    const DistanceCase p = GetParam();
    TestScenarioOptions options;
    options.colliderWidth = p.colliderWidth;
    UseTemplate(options);
    // Set before Spawn, so the first calculation at the end of the appear phase already uses this
    // screen.
    scene.screen().SetSize(p.width, p.height);
    auto& c = Spawn(0);
    StepUntilAppeared(c);

    // Independent of the controller's formula: the half width over the tangent of the narrower half-angle.
    const double tanHalfV = std::tan(30.0 * kPi / 180.0);
    const double tanHalfH = tanHalfV * p.width / p.height;
    // For 1280 x 720 and width 0.8 the tangents are 0.57735 vertical and 1.0264 horizontal, so the
    // distance is 0.4 / 0.57735 = 0.6928. For 720 x 1280 the horizontal one falls to 0.32476 and
    // the distance grows to 1.2317.
    const double expected = p.colliderWidth * 0.5 / std::min(tanHalfV, tanHalfH);
    // Both points get the same distance, whatever the current orientation, and stay on the
    // camera's axis with x and y at exactly 0.
    for (const char* name : {"KestaPointPortrait", "KestaPointLandscape"}) {
        const rt::Vec3 local = scene.Find(name)->localPosition();
        EXPECT_NEAR(local.z, expected, 1e-4) << name;
        EXPECT_EQ(local.x, 0.0f) << name;
        EXPECT_EQ(local.y, 0.0f) << name;
    }
    EXPECT_TRUE(log->Contains(std::string("Recalculating points distances, fovH: ") + p.fovH + " fovV: 60"))
        << ::testing::PrintToString(log->texts());
}

// The wider box changes the distance but not the angles, which is why the expected texts repeat:
// in landscape, width 1.5 gives 0.75 / 0.57735 = 1.299.
INSTANTIATE_TEST_SUITE_P(Orientations, PointDistanceTest,
                         ::testing::Values(DistanceCase{1280, 720, 0.8f, "91.49285"},  // landscape: vertical angle
                                           DistanceCase{720, 1280, 0.8f, "35.9834"},   // portrait: horizontal angle
                                           DistanceCase{1280, 720, 1.5f, "91.49285"},
                                           DistanceCase{720, 1280, 1.5f, "35.9834"}));

TEST_F(KestaScenarioControllerTest, OrientationChangeRecomputesBothPointsAndSwitchesTheTarget) {
    auto& c = Spawn(0);
    StepUntilAppeared(c);
    Step(5);
    EXPECT_TRUE(c.followTarget().Is(&LandscapeTarget()));
    const float landscapeZ = scene.Find("KestaPointLandscape")->localPosition().z;

    scene.screen().SetSize(720, 1280);
    Step();
    EXPECT_EQ(log->Count("Recalculating points distances, fovH: 35.9834 fovV: 60"), 1u);
    const float portraitZ = scene.Find("KestaPointPortrait")->localPosition().z;
    EXPECT_GT(portraitZ, landscapeZ) << "the narrower horizontal angle needs a longer distance";
    EXPECT_EQ(scene.Find("KestaPointLandscape")->localPosition().z, portraitZ) << "both points move";
    EXPECT_TRUE(c.followTarget().Is(&PortraitTarget()));

    // Measured after the switch, so the ten frames that follow must bring the holder closer to the
    // new target, not the old one.
    const float before = glm::length(c.holder()->position() - PortraitTarget().position());
    Step(10);
    EXPECT_LT(glm::length(c.holder()->position() - PortraitTarget().position()), before);

    // Any change runs the handler, also between the two landscape orientations.
    scene.screen().SetOrientation(rt::ScreenOrientation::LandscapeRight);
    Step();
    // Size and orientation disagree on purpose here: the target follows the orientation, while the
    // angles still come from the portrait size.
    EXPECT_TRUE(c.followTarget().Is(&LandscapeTarget()));
    EXPECT_EQ(log->Count("Recalculating points distances, fovH: 35.9834 fovV: 60"), 2u)
        << "the size is still portrait, so the angles are the same";
}

// In the app the AR step sets the camera's projection for the current screen, after the input stage that
// raises the orientation change: the distances must come from the new projection, not the old one.
TEST_F(KestaScenarioControllerTest, OrientationChangeUsesTheProjectionOfTheNewOrientation) {
    rt::Camera* camera = world.camera->GetComponent<rt::Camera>();
    ASSERT_NE(camera, nullptr);
    // The override is rewritten each frame after the update stage, so a calculation made directly
    // when the orientation change is raised would still read the previous frame's projection.
    scene.AddStageHook(rt::Scene::Stage::AfterUpdate, [&] {
        // Both sides are cast before dividing, since whole numbers would give 1 for 1280 / 720 and
        // 0 for 720 / 1280.
        const float aspect = static_cast<float>(scene.screen().width()) / static_cast<float>(scene.screen().height());
        camera->projectionOverride = glm::perspective(glm::radians(60.0f), aspect, camera->nearClip, camera->farClip);
    });
    auto& c = Spawn(0);
    StepUntilAppeared(c);
    Step();
    scene.screen().SetSize(720, 1280);
    // A single step: the calculation has to wait for the hook above and still be done within the
    // same frame.
    Step();
    EXPECT_TRUE(log->Contains("Recalculating points distances, fovH: 35.9834 fovV: 60"))
        << "portrait angles; got " << ::testing::PrintToString(log->texts());
    // The scenario fills the width of the portrait view at the placement distance.
    const float d = scene.Find("KestaPointPortrait")->localPosition().z;
    // The width seen at distance d is 2 * d * tan(fovH / 2), so the ratio below is 1 when the box
    // just fills the view. A distance left over from the landscape projection would give 16 / 9,
    // about 1.78.
    const float visibleWidth = 2.0f * d * std::tan(glm::radians(35.9834f) * 0.5f);
    EXPECT_NEAR(c._boxCollider->size.x / visibleWidth, 1.0f, 1e-3f);
}

TEST_F(KestaScenarioControllerTest, FollowWithoutAPlacementPointForTheOrientationKeepsTheLastTarget) {
    auto& c = Spawn(0);
    StepUntilAppeared(c);
    // Only a few frames, so the holder is still on its way and there is distance left to shrink
    // after the orientation becomes Unknown.
    Step(3);
    scene.screen().SetOrientation(rt::ScreenOrientation::Unknown);
    Step();
    const float before = glm::length(c.holder()->position() - LandscapeTarget().position());
    Step(10);
    EXPECT_TRUE(c.followTarget().Is(&LandscapeTarget()));
    EXPECT_LT(glm::length(c.holder()->position() - LandscapeTarget().position()), before);
}

TEST_F(KestaScenarioControllerTest, FollowGlidesToThePointAndGrowsBackToFullSize) {
    auto& c = Spawn(0);
    StepUntilAppeared(c);
    // If each frame closes 1/15 of the remaining gap, 14/15 to the power 400 leaves about 1e-12 of
    // it, far below the tolerances used here.
    Step(400);  // about 13 s at k = 2/30 per frame
    rt::GameObject& holder = *c.holder();
    ExpectNear(holder.position(), LandscapeTarget().position(), 1e-4f, "position");
    EXPECT_TRUE(SameRotation(holder.rotation(), LandscapeTarget().rotation(), 1e-5f));
    ExpectNear(holder.localScale(), rt::Vec3(1.0f), 1e-4f, "scale");
}

TEST_F(KestaScenarioControllerTest, StartResetsEveryGestureComponentInTheScene) {
    auto& object = scene.CreateObject("Turnable");
    object.SetLocalEulerAngles({0.0f, 150.0f, 0.0f});
    // The pose at this moment, 150 degrees and scale 1, is the one the reset must return to. The
    // 170 degrees and 1.3 set afterwards are what it has to undo.
    auto& gestures = object.AddComponent<KestaInteractivnoeVzaimodeistvie>();
    object.SetLocalEulerAngles({0.0f, 170.0f, 0.0f});
    object.SetLocalScale(rt::Vec3(1.3f));

    auto& c = Spawn(0);
    // One frame is enough, because the reset belongs to the controller's start.
    Step();
    ASSERT_EQ(c._kestaInteractivnoeVzaimodeistvie.size(), 1u);
    EXPECT_TRUE(c._kestaInteractivnoeVzaimodeistvie[0].Is(&gestures));
    EXPECT_NEAR(object.localEulerAngles().y, 150.0f, 1e-3f);
    EXPECT_NEAR(object.localScale().x, 1.0f, 1e-6f);
}

TEST_F(KestaScenarioControllerTest, TheDrivenControllerPausesTheOtherEveryFrameWithoutRecreatingItsGirl) {
    auto& a = Spawn(0);
    auto& b = Spawn(1);
    Step(100);  // past the first 3 s
    a.PlayClip();
    Step();
    // Taken after the first pause, so the check below shows that the repeated pauses leave this
    // very girl alive. A Ref can still be asked whether its object exists after a destruction.
    const rt::Ref<rt::GameObject> girl = LiveGirl(b)->ref();
    for (int frame = 0; frame < 5; ++frame) {
        a.PlayClip();
        // Every PlayClip on a renews b's pause time, so b's three seconds do not start to run down
        // while a is driven. It is compared before Step, which moves the clock on.
        EXPECT_EQ(b.pausedAtTime, scene.time());
        Step();
    }
    EXPECT_EQ(log->Count("Selected scenario B"), 1u) << "re-applying the applied variant does nothing";
    EXPECT_TRUE(girl.exists()) << "the paused scenario keeps its girl";
    EXPECT_EQ(b.girlRoot->childCount(), 1u);
    EXPECT_TRUE(Track(b, "GirlAnim").binding.Is(girl.get()));
    EXPECT_TRUE(a.playableDirector->isPlaying());
    EXPECT_FALSE(b.playableDirector->isPlaying());
    EXPECT_TRUE(a.objectsInScenes[0]->activeSelf());
    EXPECT_FALSE(b.objectsInScenes[0]->activeSelf());
    EXPECT_EQ(log->Count("Selected scenario A"), 1u) << "the driven one is never paused";
}

TEST_F(KestaScenarioControllerTest, PlayClipEveryFrameKeepsPlayingWithoutRestart) {
    auto& a = Spawn(0);
    Step(100);
    // Below any playback time, so the first frame's comparison can pass too.
    double last = -1.0;
    for (int frame = 0; frame < 60; ++frame) {
        a.PlayClip();
        Step();
        EXPECT_TRUE(a.playableDirector->isPlaying());
        EXPECT_GT(a.playableDirector->time(), last) << "frame " << frame;
        last = a.playableDirector->time();
    }
    // 60 frames of 1/30 s make 2 s. Time counted twice per frame would end near 4, and a restart
    // on each call would hold it near 0.
    EXPECT_NEAR(last, 60.0 / 30.0, 1e-4) << "every frame's duration counted once";
}

TEST_F(KestaScenarioControllerTest, PlayClipDoesNothingForThreeSecondsAfterAPause) {
    constexpr double dt = 0.125;
    // 2.875 is the last whole frame before the limit and 3.0 is the limit itself, which already
    // counts as elapsed. With frames of 0.125 s these sums are exact, so rounding cannot blur the
    // edge.
    for (const double wait : {0.0, 2.875, 3.0, 3.5}) {
        auto& a = Spawn(0);
        auto& b = Spawn(1);
        // 3.75 s, past both the appear phase and the three seconds after the application's start,
        // so the pause below is the one thing that can hold a back.
        Step(30, dt);
        b.PlayClip();  // pauses a
        const double pausedAt = a.pausedAtTime;
        EXPECT_EQ(pausedAt, scene.time());
        // The quotients are whole: 0, 23, 24 and 28 frames.
        Step(static_cast<int>(wait / dt), dt);
        a.PlayClip();
        const bool plays = wait >= 3.0;
        EXPECT_EQ(a.playableDirector->isPlaying(), plays) << "wait " << wait;
        // A refused call must leave the other scenario alone: b goes on playing unless a really
        // starts, and then b is paused.
        EXPECT_EQ(b.playableDirector->isPlaying(), !plays) << "wait " << wait;
        EXPECT_EQ(a.objectsInScenes[0]->activeSelf(), plays) << "wait " << wait;
        // Destroying a holder takes its controller along. The step after it lets the removal take
        // effect, so the next round's PlayClip finds only its own pair.
        scene.Destroy(*a.holder());
        scene.Destroy(*b.holder());
        Step(1, dt);
    }
}

TEST_F(KestaScenarioControllerTest, PlayClipInTheFirstThreeSecondsOfTheAppHasNoEffect) {
    // pausedAtTime starts at 0, the application's start.
    auto& a = Spawn(0);
    // 80 frames are about 2.67 s, so the call is refused. The 11 further frames reach about 3.03
    // s, one frame past the limit, where rounding of 1/30 no longer matters.
    Step(80);
    a.PlayClip();
    EXPECT_FALSE(a.playableDirector->isPlaying());
    Step(11);
    a.PlayClip();
    EXPECT_TRUE(a.playableDirector->isPlaying());
}

TEST_F(KestaScenarioControllerTest, DestroyChildrenRemovesAllThree) {
    auto& c = Spawn(0);
    auto& parent = scene.CreateObject("Three");
    std::vector<rt::Ref<rt::GameObject>> children;
    for (int i = 0; i < 3; ++i) {
        children.push_back(scene.CreateObject("child" + std::to_string(i), &parent).ref());
    }
    // Three neighbours reveal a loop that skips a child when the list shrinks under it. The result
    // is checked after a step, once the destruction has taken effect.
    c.DestroyChildren(parent.ref());
    Step();
    EXPECT_EQ(parent.childCount(), 0u);
    for (const auto& child : children) {
        EXPECT_FALSE(child.exists());
    }
}

TEST_F(KestaScenarioControllerTest, SelectingTheSameVariantAgainGivesTheSameResult) {
    auto& c = Spawn(2);
    Step();
    const std::string girlName = LiveGirl(c)->name();
    const auto flour = c.flourParticles->startColor;
    const auto tinColour = c.cakeTinMixRenderer->drawnMaterial()->color;
    c.SelectScenario(2);
    Step();
    EXPECT_EQ(c.girlRoot->childCount(), 1u);
    // Compared by name, so the girl may be the same copy or a fresh one, as long as exactly one
    // remains.
    EXPECT_EQ(LiveGirl(c)->name(), girlName);
    EXPECT_EQ(c.flourParticles->startColor, flour);
    EXPECT_EQ(c.cakeTinMixRenderer->drawnMaterial()->color, tinColour);
    EXPECT_FALSE(Track(c, "SoundC").muted);
    EXPECT_TRUE(Track(c, "SoundA").muted);
    EXPECT_TRUE(Track(c, "SoundB").muted);
}

TEST_F(KestaScenarioControllerTest, ARecordOutsideTheArrayIsAppliedWithEverySoundMuted) {
    auto& c = Spawn(0);
    const KestaScenario copy = *c.scenarios[0];  // equal names, another record
    c.SelectScenario(copy);
    // One line from Spawn and one from the copy: a different record counts as a new selection even
    // when its fields are equal.
    EXPECT_EQ(log->Count("Selected scenario A"), 2u);
    for (const char* name : {"SoundA", "SoundB", "SoundC"}) {
        // Tracks are matched to the selection by record, not by name. The copy names SoundA as
        // well, but no element of the array is this record, so none is unmuted.
        EXPECT_TRUE(Track(c, name).muted) << name;
    }
    c.PauseClip();  // the kept copy is the applied one: nothing to apply again
    EXPECT_EQ(log->Count("Selected scenario A"), 2u);
    EXPECT_EQ(c.curScenario->name, "A");
}

TEST_F(KestaScenarioControllerTest, DuplicateTrackNamesAreAnErrorAndTheDirectorStaysUsable) {
    TestScenarioOptions options;
    // Behind GirlAnim at index 0 the sounds take indices 1 to 4, so the repeated SoundA sits at 2,
    // and SoundB, the one variant 1 uses, at 3.
    options.soundTrackNames = {"SoundA", "SoundA", "SoundB", "SoundC"};
    UseTemplate(options);
    auto& c = Spawn(1);
    EXPECT_TRUE(log->ContainsSubstring("more than one track is named \"SoundA\""));
    const auto& tracks = c.playableDirector->playableAsset->GetOutputTracks();  // GirlAnim, SoundA, SoundA, ...
    EXPECT_TRUE(tracks[1]->muted) << "the first SoundA is the one the variants use";
    EXPECT_FALSE(tracks[2]->muted) << "the second one is left alone";
    EXPECT_FALSE(tracks[3]->muted);
    EXPECT_TRUE(tracks[4]->muted);
    Step(100);
    c.PlayClip();
    Step();
    EXPECT_TRUE(c.playableDirector->isPlaying());
    const auto audible = c.playableDirector->AudibleNow();
    // The second SoundA keeps its unmuted state and is therefore heard beside the selected SoundB,
    // in track order.
    ASSERT_EQ(audible.size(), 2u);
    EXPECT_EQ(audible[0].trackName, "SoundA");
    EXPECT_EQ(audible[1].trackName, "SoundB");
}

TEST_F(KestaScenarioControllerTest, ASoundTrackNameWithoutATrackIsAnErrorAndTheOthersAreStillSet) {
    TestScenarioOptions options;
    options.variantSounds = {"SoundA", "SoundX", "SoundC"};
    UseTemplate(options);
    auto& c = Spawn(0);
    // Reported although variant A is the selected one, so the muting pass goes through all
    // variants and continues after a name it cannot find.
    EXPECT_TRUE(log->ContainsSubstring("no track named \"SoundX\" for scenario B"));
    EXPECT_FALSE(Track(c, "SoundA").muted);
    EXPECT_TRUE(Track(c, "SoundC").muted);
    EXPECT_TRUE(c.playableDirector->IsMutedInGraph(Track(c, "SoundC"))) << "the graph was still rebuilt";
    Step(100);
    c.PlayClip();
    Step();
    const auto audible = c.playableDirector->AudibleNow();
    ASSERT_EQ(audible.size(), 2u);  // SoundA and SoundB (no variant uses B)
    EXPECT_EQ(audible[0].trackName, "SoundA");
}

TEST_F(KestaScenarioControllerTest, PauseBeforeAnySelectionIsAnErrorAndStillPauses) {
    auto& c = SpawnScenario(scene, *tmpl, world.content);
    // A pause also applies the current variant again, and here there is none. The error must not
    // cut the pause short: the director stays stopped and the scene objects are still hidden.
    c.PauseClip();
    EXPECT_TRUE(log->ContainsSubstring("PauseClip: no scenario has been selected yet"));
    EXPECT_FALSE(c.playableDirector->isPlaying());
    EXPECT_FALSE(c.objectsInScenes[0]->activeSelf());
}

TEST_F(KestaScenarioControllerTest, ADestroyedControllerNoLongerHearsOrientationChanges) {
    // Taken before the spawn, so the test counts only the controller's own subscription, whatever
    // else listens.
    const size_t before = scene.screen().orientationChanged.size();
    Spawn(0);
    Step();
    EXPECT_EQ(scene.screen().orientationChanged.size(), before + 1);
    scene.Destroy(*world.content);  // the content object takes the holder and the controller with it
    Step();
    EXPECT_EQ(scene.screen().orientationChanged.size(), before);
    scene.screen().SetSize(720, 1280);
    Step();
    // Just one frame ran before the destruction, too few to end the appear phase and log its first
    // calculation, so a line here could only come from a handler that outlived its controller.
    EXPECT_FALSE(log->ContainsSubstring("Recalculating points distances"));
}

TEST_F(KestaScenarioControllerTest, MissingPlacementPointsAreLoggedAndTheFollowWaits) {
    scene.Destroy(*world.camera);
    Step();
    auto& camera = scene.CreateObject("BareCamera");
    // A camera is put back so that the placement points are what is missing, not the camera as
    // well. The appear phase must still finish without them.
    camera.AddComponent<rt::Camera>();
    auto& c = Spawn(0);
    StepUntilAppeared(c);
    Step(5);
    EXPECT_TRUE(log->ContainsSubstring("no active scene object named KestaPointPortrait"));
    EXPECT_TRUE(c.holder().exists());
    EXPECT_FALSE(c.followTarget().exists());
}

// The keyboard shortcuts need a scene with the demo's name.
TEST(KestaScenarioShortcutsTest, KeysSelectVariantsOnlyInTheKestaScene) {
    for (const char* sceneName : {"KestaScene", "Main"}) {
        rt::ScopedLogCapture log;
        rt::ManualClock clock;
        // The name is given at construction, so each round builds its own clock and scene and does
        // without the fixture. The log capture is new as well, so the counts below start from
        // zero.
        rt::Scene scene(clock, sceneName);
        const ScenarioScene world = BuildScenarioScene(scene);
        const auto tmpl = MakeTestScenarioTemplate();
        auto& c = SpawnScenario(scene, *tmpl, world.content);
        c.SelectScenario(0);
        auto step = [&] {
            clock.Advance(1.0 / 30.0);
            scene.Tick();
        };
        for (int i = 0; i < 60 && !c.appeared; ++i) {
            step();
        }
        ASSERT_TRUE(c.appeared);
        const bool active = std::string(sceneName) == "KestaScene";

        scene.input().PressKey("2");
        step();
        scene.input().ReleaseKey("2");
        step();
        // Keys count from 1 and indices from 0, so "2" picks scenarios[1]. In the other scene the
        // selection made at the start must remain.
        EXPECT_EQ(c.curScenario, active ? c.scenarios[1] : c.scenarios[0]) << sceneName;

        scene.input().PressKey("3");
        step();
        step();  // held: selects once
        scene.input().ReleaseKey("3");
        step();
        EXPECT_EQ(log->Count("Selected scenario C"), active ? 1u : 0u) << sceneName;

        // Counts log lines of any kind. Key 4 must not even reach SelectScenario, because index 3
        // would add an error line there.
        const size_t selections = log.sink().texts().size();
        scene.input().PressKey("4");  // beyond the three variants
        step();
        scene.input().ReleaseKey("4");
        step();
        EXPECT_EQ(log.sink().texts().size(), selections) << sceneName;
    }
}

}  // namespace
}  // namespace orbisto::scenario

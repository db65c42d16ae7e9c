// The cake scenario content: registration, variants that differ, sounds, and a full run of its sequence.
#include "scenario/content/kesta_cake_scenario.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/playable_director.h"
#include "scenario/content/kesta_placement_points.h"
#include "scenario/items_animation_controller.h"
#include "scenario/kesta_scenario_controller.h"
#include "scenario/material_color_lerp.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace orbisto::scenario {
namespace {

// Runs the cake content in a real scene and judges it by the controller's public fields and the
// captured log. SetUp registers the content and builds a camera with placement points and a
// content object in front of it; Spawn then loads the template, creates it under that object and
// selects a variant. Registration has to come first, because Spawn asks the scene's resources for
// the template by name. The tests go from static content (variants that differ, references,
// tracks, samples) to a played run in which one variant must show, sound and settle.
class KestaCakeScenarioTest : public orbisto::testing::SceneFixture {
protected:
    rt::GameObject* camera = nullptr;
    rt::GameObject* content = nullptr;

    void SetUp() override {
        content::RegisterKestaCakeScenario(scene.resources());
        camera = &scene.CreateObject("MainCamera");
        camera->AddComponent<rt::Camera>();
        content::CreateKestaPlacementPoints(*camera);
        content = &scene.CreateObject("Content");
        content->SetLocalPosition({0.0f, 0.0f, 1.5f});
    }
    // Loads the template as the content controller does (asynchronously) and creates it under the content.
    KestaScenarioController& Spawn(int clip) {
        auto request = scene.resources().LoadAsync(content::kKestaCakeScenario);
        EXPECT_TRUE(PumpUntil([&] { return request->isDone(); }));
        EXPECT_TRUE(request->asset());
        auto& instance = scene.Instantiate(*request->asset(), content);
        auto* controller = instance.GetComponent<KestaScenarioController>();
        EXPECT_NE(controller, nullptr);
        // Selects in the same call as the creation, before a frame has run, so the first Step
        // already sees the variant applied.
        controller->SelectScenario(clip);
        return *controller;
    }
    // Counts Error lines over the whole captured log, so a zero covers loading, creation and
    // selection as well as playback.
    size_t ErrorCount() const {
        size_t n = 0;
        for (const auto& line : log->lines()) {
            n += line.level == rt::LogLevel::Error ? 1 : 0;
        }
        return n;
    }
};

// Loudness regardless of sign: samples 0.5 and -0.5 give sqrt(0.5 / 2) = 0.5, where a plain mean
// would give 0. An empty clip gives 0, which avoids a division by zero.
double Rms(const rt::AudioClip& clip) {
    double sum = 0.0;
    for (float s : clip.samples) {
        sum += static_cast<double>(s) * s;
    }
    return clip.samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(clip.samples.size()));
}

TEST_F(KestaCakeScenarioTest, VariantsDifferInEveryVisibleField) {
    auto& c = Spawn(0);
    // Three is the least that works here, since the playback test selects index 2.
    ASSERT_GE(c.scenarios.size(), 3u);
    // Sets drop repeats, so a size equal to the number of variants proves that no two share the
    // value.
    std::set<std::string> names, sounds, girls;
    // Materials and meshes go in by address: two variants must point at different objects,
    // whatever those hold.
    std::set<const void*> packs, cakes;
    for (const auto& s : c.scenarios) {
        names.insert(s->name);
        sounds.insert(s->soundTrackName);
        ASSERT_TRUE(s->girlPrefab);
        girls.insert(s->girlPrefab->name);
        packs.insert(s->packMat.get());
        cakes.insert(s->cakeMesh.get());
        EXPECT_FALSE(s->cakeMesh->positions.empty()) << s->name;
        ASSERT_TRUE(s->packMat->texture) << s->name;
    }
    const size_t n = c.scenarios.size();
    EXPECT_EQ(names.size(), n);
    EXPECT_EQ(sounds.size(), n);
    EXPECT_EQ(girls.size(), n);
    EXPECT_EQ(packs.size(), n);
    EXPECT_EQ(cakes.size(), n);
    // Colours are compared pair by pair; with three variants the pairs are (0,1), (0,2) and (1,2).
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            EXPECT_NE(c.scenarios[i]->mixColor, c.scenarios[j]->mixColor);
            EXPECT_NE(c.scenarios[i]->flourColor, c.scenarios[j]->flourColor);
        }
    }
}

TEST_F(KestaCakeScenarioTest, TheTemplateCarriesWhatTheControllerNeeds) {
    auto& c = Spawn(1);
    EXPECT_EQ(ErrorCount(), 0u) << ::testing::PrintToString(log->texts());
    const auto* collider = c.gameObject().GetComponent<rt::BoxCollider>();
    ASSERT_NE(collider, nullptr);
    EXPECT_EQ(collider->size.x, 1.0f);
    // Casting to const void* lets one loop check references of different types.
    for (const auto* ref :
         {static_cast<const void*>(c.girlRoot.get()), static_cast<const void*>(c.packRenderer.get()),
          static_cast<const void*>(c.playableDirector.get()), static_cast<const void*>(c.flourParticles.get()),
          static_cast<const void*>(c.mixParticles.get()), static_cast<const void*>(c.bowlFlourColors.get()),
          static_cast<const void*>(c.cakeTinMixRenderer.get()), static_cast<const void*>(c.cakeMeshFilter.get())}) {
        EXPECT_NE(ref, nullptr);
    }
    EXPECT_FALSE(c.objectsInScenes.empty());

    const auto& sequence = *c.playableDirector->playableAsset;
    std::set<std::string> trackNames;
    for (const auto& t : sequence.GetOutputTracks()) {
        // The second member is false for a name already in the set. Tracks are looked up by name,
        // so a repeated name would make the lookup ambiguous.
        EXPECT_TRUE(trackNames.insert(t->name()).second) << "track names are unique: " << t->name();
    }
    ASSERT_NE(sequence.FindTrack("GirlAnim"), nullptr);
    rt::GameObject* girl = c.girlRoot->child(0);
    ASSERT_NE(girl, nullptr);
    // The girl under the root is the copy made by the selection, so the track must be bound to
    // that live object and not to the prefab.
    EXPECT_TRUE(sequence.FindTrack("GirlAnim")->binding.Is(girl));
    const auto* hands = girl->GetComponent<ItemsAnimationController>();
    ASSERT_NE(hands, nullptr);
    EXPECT_TRUE(hands->leftHand.exists());
    EXPECT_TRUE(hands->rightHand.exists());

    for (const auto& s : c.scenarios) {
        // The cast gives null for a missing track and also for a track of another kind, so one
        // assert covers both.
        const auto* track = dynamic_cast<const rt::AudioTrack*>(sequence.FindTrack(s->soundTrackName));
        ASSERT_NE(track, nullptr) << s->soundTrackName;
        ASSERT_FALSE(track->clips.empty());
        for (const auto& clip : track->clips) {
            EXPECT_GT(clip.clip->length(), 0.5) << s->soundTrackName;
            EXPECT_GT(Rms(*clip.clip), 0.01) << "a real sound, not silence";
            for (float sample : clip.clip->samples) {
                // An assert, not an expectation: it stops at the first sample outside -1 to 1 and
                // does not report thousands of them.
                ASSERT_LE(std::abs(sample), 1.0f);
            }
        }
        // Spawn selected variant 1, so its track must be the unmuted one among the variants'
        // tracks.
        EXPECT_EQ(track->muted, s != c.scenarios[1]) << s->soundTrackName;
    }
}

TEST_F(KestaCakeScenarioTest, APlayedScenarioRunsItsSequenceAndSettlesAtThePlacementPoint) {
    auto& c = Spawn(2);
    const KestaScenario& variant = *c.scenarios[2];
    rt::GameObject* cake =
        c.cakeMeshFilter->gameObject().parent() != nullptr ? &c.cakeMeshFilter->gameObject() : nullptr;
    ASSERT_NE(cake, nullptr);
    bool sawFlour = false, sawCake = false, bowlReachedMix = false, heardOnlyTheVariant = true, heardSomething = false;
    // 480 frames, 16 s at 30 frames a second. What the test looks for happens at different times,
    // so the flags are sampled every frame and keep what they have seen. PlayClip has no effect in
    // the first three seconds.
    for (int frame = 0; frame < 30 * 16; ++frame) {
        c.PlayClip();  // every tracked frame
        Step();
        sawFlour = sawFlour || c.flourParticles->particleCount() > 0;
        sawCake = sawCake || cake->activeInHierarchy();
        const auto& bowl = *c.bowlFlourColors;
        // The null test comes first, so a bowl without a material counts as not there yet. The
        // channels are compared with a tolerance because the colour is the result of a float
        // blend.
        bowlReachedMix = bowlReachedMix || (bowl.mat && std::abs(bowl.mat->color.r - variant.mixColor.r) < 1e-5f &&
                                            std::abs(bowl.mat->color.g - variant.mixColor.g) < 1e-5f &&
                                            std::abs(bowl.mat->color.b - variant.mixColor.b) < 1e-5f);
        for (const auto& audible : c.playableDirector->AudibleNow()) {
            // This flag matters because heardOnlyTheVariant starts as true and would stay so in
            // complete silence.
            heardSomething = true;
            heardOnlyTheVariant = heardOnlyTheVariant && audible.trackName == variant.soundTrackName;
        }
    }
    EXPECT_EQ(ErrorCount(), 0u) << ::testing::PrintToString(log->texts());
    EXPECT_TRUE(c.playableDirector->isPlaying());
    EXPECT_TRUE(sawFlour);
    EXPECT_TRUE(sawCake);
    EXPECT_TRUE(bowlReachedMix);
    EXPECT_TRUE(heardSomething);
    EXPECT_TRUE(heardOnlyTheVariant);
    EXPECT_TRUE(log->Contains("Whisk in right hand"));
    EXPECT_TRUE(log->Contains("state 0"));
    EXPECT_TRUE(log->Contains("state 1"));
    EXPECT_EQ(c.cakeMeshFilter->mesh, variant.cakeMesh);

    rt::GameObject* turntable = c.gameObject().FindInChildren("Turntable");
    ASSERT_NE(turntable, nullptr);
    EXPECT_NEAR(turntable->localEulerAngles().y, 170.0f, 1e-2f) << "the gesture limits leave the start pose alone";

    // The holder begins its glide at zero size, so a matching place and a scale of 1 together show
    // that the follow has finished.
    rt::GameObject& target = *scene.Find("KestaPointLandscape")->child(0);
    EXPECT_NEAR(glm::length(c.holder()->position() - target.position()), 0.0f, 1e-3f);
    EXPECT_NEAR(c.holder()->localScale().x, 1.0f, 1e-3f);
}

}  // namespace
}  // namespace orbisto::scenario

// The scenario tests' template and scene.
#include "scenario_world.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/particle_system.h"
#include "platform/runtime/playable_director.h"
#include "scenario/content/kesta_placement_points.h"
#include "scenario/material_color_lerp.h"

namespace orbisto::scenario::testing {

// Builds the scene and the scenario template on which scenario tests run, and gives access to what
// an instance contains. A test first gets the camera and content object, then makes a template,
// spawns it under a parent and works through the returned controller. The template's build
// function creates the object tree and its looping sequence and wires both into the controller,
// while the variants are made once and shared by all instances of that template. The content
// object is moved, turned and halved in size, so code that confuses local with world space gives
// visibly different results.
ScenarioScene BuildScenarioScene(rt::Scene& scene) {
    ScenarioScene out;
    out.camera = &scene.CreateObject("MainCamera");
    out.camera->AddComponent<rt::Camera>().fieldOfView = 60.0f;
    content::CreateKestaPlacementPoints(*out.camera);
    out.content = &scene.CreateObject("Content");
    out.content->SetLocalPosition({0.3f, -0.2f, 2.0f});
    out.content->SetLocalEulerAngles({0.0f, 30.0f, 0.0f});
    out.content->SetLocalScale(rt::Vec3(0.5f));
    return out;
}

rt::TemplatePtr MakeTestScenarioTemplate(const TestScenarioOptions& options) {
    std::vector<KestaScenarioPtr> variants;
    const rt::Color colours[3][2] = {{{1, 1, 1, 1}, {1, 0.8f, 0.3f, 1}},
                                     {{1, 0.9f, 0.9f, 1}, {0.8f, 0.2f, 0.4f, 1}},
                                     {{0.9f, 0.85f, 0.8f, 1}, {0.4f, 0.2f, 0.1f, 1}}};
    // One variant is made per sound entry, named by letter from its index: 0 gives "A", 2 gives
    // "C". The colour rows repeat after three, so a fourth variant "D" would have the colours of
    // "A".
    for (size_t i = 0; i < options.variantSounds.size(); ++i) {
        auto s = std::make_shared<KestaScenario>();
        s->name = std::string(1, static_cast<char>('A' + i));
        auto girl = std::make_shared<rt::Template>();
        girl->name = "Girl" + s->name;
        girl->build = [](rt::GameObject& root) { root.scene().CreateObject("Face", &root); };
        s->girlPrefab = girl;
        s->flourColor = colours[i % 3][0];
        s->mixColor = colours[i % 3][1];
        auto pack = std::make_shared<rt::Material>();
        pack->name = "Pack" + s->name;
        s->packMat = pack;
        auto cake = std::make_shared<rt::Mesh>();
        cake->name = "Cake" + s->name;
        s->cakeMesh = cake;
        s->soundTrackName = options.variantSounds[i];
        variants.push_back(s);
    }

    auto t = std::make_shared<rt::Template>();
    t->name = "TestScenario";
    // Options and variants are captured by value because the build function runs at instantiation,
    // after this call has returned and its locals are gone.
    t->build = [options, variants](rt::GameObject& root) {
        rt::Scene& scene = root.scene();
        root.SetLocalPosition({0.0f, 0.1f, 0.0f});
        auto& controller = root.AddComponent<KestaScenarioController>();
        auto& director = root.AddComponent<rt::PlayableDirector>();
        root.AddComponent<rt::BoxCollider>().size = {options.colliderWidth, 0.5f, 0.5f};

        auto& girlRoot = scene.CreateObject("GirlRoot", &root);
        auto& pack = scene.CreateObject("Pack", &root);
        pack.AddComponent<rt::MeshRenderer>();
        auto& flour = scene.CreateObject("Flour", &root);
        flour.AddComponent<rt::ParticleSystem>();
        auto& mix = scene.CreateObject("Mix", &root);
        mix.AddComponent<rt::ParticleSystem>();
        auto& bowl = scene.CreateObject("Bowl", &root);
        bowl.AddComponent<rt::MeshRenderer>();
        bowl.AddComponent<MaterialColorLerp>();
        auto& tinMix = scene.CreateObject("TinMix", &root);
        tinMix.AddComponent<rt::MeshRenderer>();
        auto& cake = scene.CreateObject("Cake", &root);
        cake.AddComponent<rt::MeshFilter>();
        auto& shown = scene.CreateObject("Shown", &root);

        auto sequence = std::make_shared<rt::Sequence>();
        sequence->fixedDuration = 5.0;
        sequence->AddTrack<rt::AnimationTrack>("GirlAnim");
        auto sound = std::make_shared<rt::AudioClip>();
        sound->samples.assign(44100, 0.1f);
        // Tracks come from soundTrackNames while variants take their names from variantSounds, so
        // a test can give a variant a sound that has no track.
        for (const auto& name : options.soundTrackNames) {
            sequence->AddTrack<rt::AudioTrack>(name).AddClip(0.0, sound);
        }
        director.playableAsset = sequence;
        director.wrapMode = rt::PlayableDirector::WrapMode::Loop;

        // The controller was added before its children existed, so its references are filled in
        // only now. Each points into this instance's own tree, which keeps two instances of one
        // template apart.
        controller.objectsInScenes = {shown.ref()};
        controller.girlRoot = girlRoot.ref();
        controller.packRenderer = pack.GetComponentRef<rt::MeshRenderer>();
        controller.playableDirector = rt::RefOf(director);
        controller.flourParticles = flour.GetComponentRef<rt::ParticleSystem>();
        controller.mixParticles = mix.GetComponentRef<rt::ParticleSystem>();
        controller.bowlFlourColors = bowl.GetComponentRef<MaterialColorLerp>();
        controller.cakeTinMixRenderer = tinMix.GetComponentRef<rt::MeshRenderer>();
        controller.cakeMeshFilter = cake.GetComponentRef<rt::MeshFilter>();
        controller.scenarios = variants;
    };
    return t;
}

// The template's root must carry a KestaScenarioController, since the result of GetComponent is
// dereferenced directly. The returned reference is usable only as long as the instance exists.
KestaScenarioController& SpawnScenario(rt::Scene& scene, const rt::Template& tmpl, rt::GameObject* parent) {
    rt::GameObject& instance = scene.Instantiate(tmpl, parent);
    return *instance.GetComponent<KestaScenarioController>();
}

// Takes the last child, which relies on new girls being appended: with two children it returns
// index 1. The reference is tested before it is followed, so a missing girlRoot also gives null.
rt::GameObject* LiveGirl(const KestaScenarioController& controller) {
    if (!controller.girlRoot.exists() || controller.girlRoot->childCount() == 0) {
        return nullptr;
    }
    return controller.girlRoot->child(controller.girlRoot->childCount() - 1);
}

}  // namespace orbisto::scenario::testing

// A small scenario template and scene (camera, placement points, marker content) for the scenario tests.
#pragma once

#include "platform/runtime/scene.h"
#include "scenario/kesta_scenario_controller.h"

#include <string>
#include <vector>

namespace orbisto::scenario::testing {

// Options of the test template.
struct TestScenarioOptions {
    float colliderWidth = 0.8f;
    std::vector<std::string> soundTrackNames{"SoundA", "SoundB", "SoundC"};  // tracks, in sequence order
    std::vector<std::string> variantSounds{"SoundA", "SoundB", "SoundC"};    // one variant per entry
};

// The camera ("MainCamera", vertical view angle 60) with the placement points, and a content object
// ("Content") standing in for the marker's content object, away from the origin and turned.
struct ScenarioScene {
    rt::GameObject* camera = nullptr;
    rt::GameObject* content = nullptr;
};
ScenarioScene BuildScenarioScene(rt::Scene& scene);

// A template whose root carries the controller, a director with the sequence ("GirlAnim" + one audio track
// per sound track name), and a box collider; variants "A", "B", "C" have distinct colours, material, mesh
// and girl templates ("GirlA" ...), each girl with one child "Face".
rt::TemplatePtr MakeTestScenarioTemplate(const TestScenarioOptions& options = {});

// Instantiates the template under `parent` and returns its controller (as the content controller does).
KestaScenarioController& SpawnScenario(rt::Scene& scene, const rt::Template& tmpl, rt::GameObject* parent);

// The newest child of girlRoot (the girl copy of the last selection), null when none.
rt::GameObject* LiveGirl(const KestaScenarioController& controller);

}  // namespace orbisto::scenario::testing

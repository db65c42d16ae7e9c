// The cake-baking branded scenario: its template, registered with the application's resources by name.
#pragma once

#include "platform/runtime/resources.h"
#include "wire/special_templates.h"

namespace orbisto::scenario::content {

// The template's resource name (the content server names it in the "special" answer).
inline constexpr const char* kKestaCakeScenario = wire::kSpecialTemplates[0].name.data();

// Registers the template "KestaCakeScenario". Its root carries a KestaScenarioController, the
// PlayableDirector playing a looping 10-second sequence and the BoxCollider whose x size (1 unit) is the
// scenario's width. Three variants ("Classic", "Berry", "Chocolate") differ in the girl, the flour and mix
// colours, the pack's material, the cake's mesh and their sound track ("SoundClassic", "SoundBerry",
// "SoundChoco"). The girl is bound to the animation track "GirlAnim". Shared assets (meshes, materials,
// clips, sounds) are made once here; every instance gets its own objects and sequence.
void RegisterKestaCakeScenario(rt::Resources& resources);

}  // namespace orbisto::scenario::content

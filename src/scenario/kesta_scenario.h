// One variant of the branded scenario: girl, colours, pack material, cake mesh and sound track.
#pragma once

#include "platform/runtime/graphics.h"
#include "platform/runtime/math.h"
#include "platform/runtime/resources.h"

#include <memory>
#include <string>

namespace orbisto::scenario {

// Values come from the scenario template. Variants are compared by identity (the record's address), never by
// name, so the controller shares them through KestaScenarioPtr.
struct KestaScenario {
    std::string name;
    rt::TemplatePtr girlPrefab;
    rt::Color flourColor{1, 1, 1, 1};
    rt::Color mixColor{1, 1, 1, 1};
    rt::MaterialPtr packMat;
    rt::MeshPtr cakeMesh;
    std::string soundTrackName;
};
using KestaScenarioPtr = std::shared_ptr<const KestaScenario>;

}  // namespace orbisto::scenario

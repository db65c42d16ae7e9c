// The model content "Dodge": a low-poly car mesh built in code and the resource template that shows it.
#pragma once

#include "platform/runtime/graphics.h"
#include "platform/runtime/resources.h"

#include <string_view>

namespace orbisto::content {

inline constexpr std::string_view kDodgeTemplateName = "Dodge";

// A flat-shaded low-poly car: body with a sloped hood and boot, a cabin with slanted windscreens and four
// octagonal wheels. Model space: +z forward, +y up, the wheels standing on y = 0, about 1 unit long and
// centred on x and z. Normals point outwards; triangles wind counter-clockwise seen from outside.
// Each call builds a new mesh.
rt::MeshPtr MakeDodgeMesh();

// The template "Dodge": a root with a MeshFilter (the car), a MeshRenderer (a red paint material) and a
// BoxCollider around the mesh's bounds. The mesh is shared by every instance.
rt::Template MakeDodgeTemplate();
// Registers MakeDodgeTemplate() under "Dodge" (replacing an earlier registration).
void RegisterDodgeTemplate(rt::Resources& resources);

}  // namespace orbisto::content

// Simple meshes built in code for the scenario content: boxes, frustums, spheres, rings, and their unions.
#pragma once

#include "platform/runtime/graphics.h"
#include "platform/runtime/math.h"

#include <string>
#include <vector>

namespace orbisto::scenario::content {

// All meshes have normals, texture coordinates and bounds; triangles wind counter-clockwise seen from
// outside. Sizes are full extents in local units.
rt::MeshPtr MakeBox(std::string name, rt::Vec3 size, rt::Vec3 center = rt::Vec3(0.0f));
// A cylinder or cone frustum standing on y = 0 (bottom radius, top radius, height), capped at both ends.
rt::MeshPtr MakeFrustum(std::string name, float bottomRadius, float topRadius, float height, int segments = 24,
                        float baseY = 0.0f);
rt::MeshPtr MakeSphere(std::string name, float radius, int rings = 12, int segments = 18,
                       rt::Vec3 center = rt::Vec3(0.0f));
// A ring about the y axis (major radius to the tube's centre, tube radius), centred on y = centerY.
rt::MeshPtr MakeTorus(std::string name, float majorRadius, float tubeRadius, int segments = 28, int sides = 12,
                      float centerY = 0.0f, float yScale = 1.0f);
// The parts in one mesh.
rt::MeshPtr Merge(std::string name, const std::vector<rt::MeshPtr>& parts);

}  // namespace orbisto::scenario::content

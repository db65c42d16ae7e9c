// Vertex and index generation for the scenario's meshes.
#include "scenario/content/primitive_meshes.h"

#include <cmath>
#include <numbers>

namespace orbisto::scenario::content {
namespace {

// Builds indexed triangle meshes for boxes, frustums, spheres and tori, and joins finished meshes
// into one. The shape builders append positions, normals and uvs in step, so one index addresses
// all three, then add index triples. With positive dimensions the triangles are wound so that the
// right-hand rule gives the outward direction, matching the stored normals. Curved surfaces repeat
// their first column of vertices at the seam, where u must be both 0 and 1. Bounds are computed
// last, once the positions are complete.
constexpr float kPi = std::numbers::pi_v<float>;

// Has to run after the last position is added, since later vertices would not be covered by the
// bounds.
rt::MeshPtr Finish(rt::MeshPtr mesh) {
    mesh->RecalculateBounds();
    return mesh;
}

// Corners go counter-clockwise as seen from the side the normal points to; another order would
// turn the face inside out. The four vertices are not shared with neighbouring quads, which keeps
// edges hard.
void AddQuad(rt::Mesh& m, rt::Vec3 a, rt::Vec3 b, rt::Vec3 c, rt::Vec3 d, rt::Vec3 normal) {
    // Taken before the pushes, so it is the index of corner a.
    const auto base = static_cast<uint32_t>(m.positions.size());
    for (const auto& p : {a, b, c, d}) {
        m.positions.push_back(p);
        m.normals.push_back(normal);
    }
    m.uvs.insert(m.uvs.end(), {rt::Vec2(0, 0), rt::Vec2(1, 0), rt::Vec2(1, 1), rt::Vec2(0, 1)});
    m.indices.insert(m.indices.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
}

}  // namespace

// Six separate quads give 24 vertices and 36 indices. The size is the full extent: a width of 2
// around centre x = 0 spans -1 to 1.
rt::MeshPtr MakeBox(std::string name, rt::Vec3 size, rt::Vec3 center) {
    auto mesh = std::make_shared<rt::Mesh>();
    mesh->name = std::move(name);
    const rt::Vec3 h = size * 0.5f;
    // Maps corner signs of -1 or 1 to a position, scaling them by the half size around the centre.
    auto P = [&](float x, float y, float z) { return center + rt::Vec3(x * h.x, y * h.y, z * h.z); };
    AddQuad(*mesh, P(-1, -1, 1), P(1, -1, 1), P(1, 1, 1), P(-1, 1, 1), {0, 0, 1});
    AddQuad(*mesh, P(1, -1, -1), P(-1, -1, -1), P(-1, 1, -1), P(1, 1, -1), {0, 0, -1});
    AddQuad(*mesh, P(1, -1, 1), P(1, -1, -1), P(1, 1, -1), P(1, 1, 1), {1, 0, 0});
    AddQuad(*mesh, P(-1, -1, -1), P(-1, -1, 1), P(-1, 1, 1), P(-1, 1, -1), {-1, 0, 0});
    AddQuad(*mesh, P(-1, 1, 1), P(1, 1, 1), P(1, 1, -1), P(-1, 1, -1), {0, 1, 0});
    AddQuad(*mesh, P(-1, -1, -1), P(1, -1, -1), P(1, -1, 1), P(-1, -1, 1), {0, -1, 0});
    return Finish(mesh);
}

// Stands on baseY and grows upwards by height, centred on the y axis. Equal radii make a cylinder
// and a zero top radius a cone. The side and the two caps keep their own vertices because their
// normals differ at the rim.
rt::MeshPtr MakeFrustum(std::string name, float bottomRadius, float topRadius, float height, int segments,
                        float baseY) {
    auto mesh = std::make_shared<rt::Mesh>();
    mesh->name = std::move(name);
    segments = std::max(3, segments);
    auto& m = *mesh;
    // The side normal's y part for a horizontal part of length 1. With radii 2 and 1 and height 1
    // it is 1, so the normal leans up by 45 degrees, perpendicular to the side. The lower limit
    // avoids dividing by a zero height.
    const float slope = (bottomRadius - topRadius) / std::max(1e-6f, height);
    // Side: one ring of vertices at the bottom and one at the top (the seam is duplicated for the uvs).
    const auto sideBase = static_cast<uint32_t>(m.positions.size());
    for (int i = 0; i <= segments; ++i) {
        const float a = 2.0f * kPi * static_cast<float>(i) / static_cast<float>(segments);
        const float c = std::cos(a), s = std::sin(a);
        const rt::Vec3 n = glm::normalize(rt::Vec3(c, slope, s));
        m.positions.push_back({bottomRadius * c, baseY, bottomRadius * s});
        m.positions.push_back({topRadius * c, baseY + height, topRadius * s});
        m.normals.push_back(n);
        m.normals.push_back(n);
        const float u = static_cast<float>(i) / static_cast<float>(segments);
        m.uvs.push_back({u, 0.0f});
        m.uvs.push_back({u, 1.0f});
    }
    // Bottom and top vertices alternate, so column i starts at sideBase + 2 * i and the next
    // column is two further on. The duplicated last column makes wrapping unnecessary here.
    for (uint32_t i = 0; i < static_cast<uint32_t>(segments); ++i) {
        const uint32_t b0 = sideBase + 2 * i, t0 = b0 + 1, b1 = b0 + 2, t1 = b0 + 3;
        m.indices.insert(m.indices.end(), {b0, t0, t1, b0, t1, b1});
    }
    // Caps.
    for (int cap = 0; cap < 2; ++cap) {
        const float y = cap == 0 ? baseY : baseY + height;
        const float r = cap == 0 ? bottomRadius : topRadius;
        const rt::Vec3 n(0.0f, cap == 0 ? -1.0f : 1.0f, 0.0f);
        const auto center = static_cast<uint32_t>(m.positions.size());
        m.positions.push_back({0.0f, y, 0.0f});
        m.normals.push_back(n);
        m.uvs.push_back({0.5f, 0.5f});
        for (int i = 0; i < segments; ++i) {
            const float a = 2.0f * kPi * static_cast<float>(i) / static_cast<float>(segments);
            m.positions.push_back({r * std::cos(a), y, r * std::sin(a)});
            m.normals.push_back(n);
            m.uvs.push_back({0.5f + 0.5f * std::cos(a), 0.5f + 0.5f * std::sin(a)});
        }
        for (uint32_t i = 0; i < static_cast<uint32_t>(segments); ++i) {
            const uint32_t a = center + 1 + i;
            // The cap's rim has no duplicated vertex, so the last triangle wraps to the first one:
            // with 8 segments, i = 7 gives rim vertex 0.
            const uint32_t b = center + 1 + (i + 1) % static_cast<uint32_t>(segments);
            // The caps face opposite ways, so the top one swaps a and b to keep its winding
            // outward.
            if (cap == 0) {
                m.indices.insert(m.indices.end(), {center, a, b});
            } else {
                m.indices.insert(m.indices.end(), {center, b, a});
            }
        }
    }
    return Finish(mesh);
}

// Rows run from the top pole (v = 1) to the bottom pole (v = 0). Each pole is a full row of
// coinciding vertices with different u values, so the triangles with two corners at a pole have no
// area.
rt::MeshPtr MakeSphere(std::string name, float radius, int rings, int segments, rt::Vec3 center) {
    auto mesh = std::make_shared<rt::Mesh>();
    mesh->name = std::move(name);
    rings = std::max(2, rings);
    segments = std::max(3, segments);
    auto& m = *mesh;
    for (int r = 0; r <= rings; ++r) {
        const float v = static_cast<float>(r) / static_cast<float>(rings);
        const float polar = v * kPi;
        for (int s = 0; s <= segments; ++s) {
            const float u = static_cast<float>(s) / static_cast<float>(segments);
            const float az = u * 2.0f * kPi;
            const rt::Vec3 n(std::sin(polar) * std::cos(az), std::cos(polar), std::sin(polar) * std::sin(az));
            m.positions.push_back(center + n * radius);
            m.normals.push_back(n);
            m.uvs.push_back({u, 1.0f - v});
        }
    }
    // Vertices per ring including the seam copy; using segments alone would shift the indices
    // further with each ring.
    const auto row = static_cast<uint32_t>(segments + 1);
    for (uint32_t r = 0; r < static_cast<uint32_t>(rings); ++r) {
        for (uint32_t s = 0; s < static_cast<uint32_t>(segments); ++s) {
            // Here a and d lie on the upper ring, b and c directly below them.
            const uint32_t a = r * row + s, b = a + row, c = b + 1, d = a + 1;
            m.indices.insert(m.indices.end(), {a, d, c, a, c, b});
        }
    }
    return Finish(mesh);
}

// The ring lies flat around the y axis at height centerY. yScale squashes only the tube's vertical
// extent: a tube radius of 0.2 with yScale 0.5 reaches 0.1 above and below the centre.
rt::MeshPtr MakeTorus(std::string name, float majorRadius, float tubeRadius, int segments, int sides, float centerY,
                      float yScale) {
    auto mesh = std::make_shared<rt::Mesh>();
    mesh->name = std::move(name);
    segments = std::max(3, segments);
    sides = std::max(3, sides);
    auto& m = *mesh;
    for (int i = 0; i <= segments; ++i) {
        const float u = static_cast<float>(i) / static_cast<float>(segments);
        const float a = u * 2.0f * kPi;
        const rt::Vec3 radial(std::cos(a), 0.0f, std::sin(a));
        for (int j = 0; j <= sides; ++j) {
            const float v = static_cast<float>(j) / static_cast<float>(sides);
            const float b = v * 2.0f * kPi;
            // Normals of a squashed tube scale inversely to its height, hence the division: at
            // yScale 0.5 and b = 45 degrees the vertical part is twice the radial one. The limit
            // guards only this division, while the positions use yScale as given.
            const rt::Vec3 n =
                glm::normalize(radial * std::cos(b) + rt::Vec3(0.0f, std::sin(b) / std::max(1e-3f, yScale), 0.0f));
            const rt::Vec3 p = radial * (majorRadius + tubeRadius * std::cos(b)) +
                               rt::Vec3(0.0f, centerY + tubeRadius * yScale * std::sin(b), 0.0f);
            m.positions.push_back(p);
            m.normals.push_back(n);
            m.uvs.push_back({u, v});
        }
    }
    const auto row = static_cast<uint32_t>(sides + 1);
    for (uint32_t i = 0; i < static_cast<uint32_t>(segments); ++i) {
        for (uint32_t j = 0; j < static_cast<uint32_t>(sides); ++j) {
            const uint32_t a = i * row + j, b = a + row, c = b + 1, d = a + 1;
            m.indices.insert(m.indices.end(), {a, d, c, a, c, b});
        }
    }
    return Finish(mesh);
}

// Copies the parts in order and leaves them unchanged. Null entries are skipped, and with nothing
// to copy the result is an empty mesh. Parts need as many normals and uvs as positions, or the
// attributes of later parts would slip out of step.
rt::MeshPtr Merge(std::string name, const std::vector<rt::MeshPtr>& parts) {
    auto mesh = std::make_shared<rt::Mesh>();
    mesh->name = std::move(name);
    for (const auto& part : parts) {
        if (!part) {
            continue;
        }
        // Indices of a part count from its own first vertex, so they are shifted by what is
        // already merged: after a 24-vertex box, index 0 of the next part becomes 24.
        const auto base = static_cast<uint32_t>(mesh->positions.size());
        mesh->positions.insert(mesh->positions.end(), part->positions.begin(), part->positions.end());
        mesh->normals.insert(mesh->normals.end(), part->normals.begin(), part->normals.end());
        mesh->uvs.insert(mesh->uvs.end(), part->uvs.begin(), part->uvs.end());
        for (uint32_t index : part->indices) {
            mesh->indices.push_back(base + index);
        }
    }
    return Finish(mesh);
}

}  // namespace orbisto::scenario::content

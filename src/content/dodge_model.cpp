// The car mesh of the model content, built from convex parts, and its resource template.
#include "content/dodge_model.h"

#include "platform/runtime/game_object.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace orbisto::content {
namespace {

// Appends flat-shaded convex parts to a mesh. Every face of a part is turned to face away from the part's
// centre, so each part needs only its corner points.
class MeshBuilder {
public:
    explicit MeshBuilder(rt::Mesh& mesh) : mesh_(mesh) {}

    void AddFace(std::vector<rt::Vec3> corners, const rt::Vec3& partCentre) {
        rt::Vec3 centroid(0.0f);
        for (const auto& c : corners) {
            centroid += c;
        }
        centroid /= static_cast<float>(corners.size());
        rt::Vec3 normal = glm::normalize(glm::cross(corners[1] - corners[0], corners[2] - corners[0]));
        if (glm::dot(normal, centroid - partCentre) < 0.0f) {
            std::reverse(corners.begin(), corners.end());
            normal = -normal;
        }
        const auto first = static_cast<uint32_t>(mesh_.positions.size());
        for (const auto& c : corners) {
            mesh_.positions.push_back(c);
            mesh_.normals.push_back(normal);
            mesh_.uvs.push_back(PlanarUv(c, normal));
        }
        for (uint32_t i = 1; i + 1 < corners.size(); ++i) {
            mesh_.indices.insert(mesh_.indices.end(), {first, first + i, first + i + 1});
        }
    }

    // A convex side profile, given as (z, y) points in order around it, extruded across x0..x1.
    void AddExtrudedProfile(const std::vector<rt::Vec2>& profileZY, float x0, float x1) {
        rt::Vec3 centre(0.0f);
        for (const auto& p : profileZY) {
            centre += rt::Vec3(0.5f * (x0 + x1), p.y, p.x);
        }
        centre /= static_cast<float>(profileZY.size());
        std::vector<rt::Vec3> left, right;
        for (const auto& p : profileZY) {
            left.emplace_back(x0, p.y, p.x);
            right.emplace_back(x1, p.y, p.x);
        }
        AddFace(left, centre);
        AddFace(right, centre);
        for (size_t i = 0; i < profileZY.size(); ++i) {
            const size_t j = (i + 1) % profileZY.size();
            AddFace({left[i], left[j], right[j], right[i]}, centre);
        }
    }

    // A wheel: a prism with a regular polygon as section, its axis along x.
    void AddWheel(const rt::Vec3& centre, float radius, float width, int segments) {
        std::vector<rt::Vec2> ring;
        for (int i = 0; i < segments; ++i) {
            // A corner at the bottom: the wheel stands on y = centre.y - radius.
            const float angle = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(segments);
            ring.emplace_back(centre.z + radius * std::cos(angle), centre.y + radius * std::sin(angle));
        }
        AddExtrudedProfile(ring, centre.x - 0.5f * width, centre.x + 0.5f * width);
    }

private:
    static rt::Vec2 PlanarUv(const rt::Vec3& p, const rt::Vec3& n) {
        const rt::Vec3 a = glm::abs(n);
        if (a.x >= a.y && a.x >= a.z) {
            return {p.z + 0.5f, p.y};
        }
        if (a.y >= a.z) {
            return {p.x + 0.5f, p.z + 0.5f};
        }
        return {p.x + 0.5f, p.y};
    }

    rt::Mesh& mesh_;
};

}  // namespace

rt::MeshPtr MakeDodgeMesh() {
    auto mesh = std::make_shared<rt::Mesh>();
    mesh->name = "Dodge";
    MeshBuilder builder(*mesh);

    // Body: flat underside, upright bumpers, a sloped hood in front and a shorter slope over the boot.
    builder.AddExtrudedProfile(
        {{-0.50f, 0.06f}, {0.50f, 0.06f}, {0.50f, 0.14f}, {0.40f, 0.20f}, {-0.42f, 0.20f}, {-0.50f, 0.15f}}, -0.22f,
        0.22f);
    // Cabin: raked windscreen and rear window, a little narrower than the body.
    builder.AddExtrudedProfile({{0.12f, 0.20f}, {0.02f, 0.32f}, {-0.22f, 0.32f}, {-0.30f, 0.20f}}, -0.19f, 0.19f);
    // Wheels, standing on y = 0.
    constexpr float kRadius = 0.09f;
    for (const float x : {-0.20f, 0.20f}) {
        for (const float z : {-0.31f, 0.31f}) {
            builder.AddWheel({x, kRadius, z}, kRadius, 0.07f, 8);
        }
    }
    mesh->RecalculateBounds();
    return mesh;
}

rt::Template MakeDodgeTemplate() {
    auto mesh = MakeDodgeMesh();
    auto paint = std::make_shared<rt::Material>();
    paint->name = "Dodge paint";
    paint->color = rt::Color{0.78f, 0.08f, 0.08f, 1.0f};

    rt::Template t;
    t.name = std::string(kDodgeTemplateName);
    t.build = [mesh, paint](rt::GameObject& root) {
        root.AddComponent<rt::MeshFilter>().mesh = mesh;
        root.AddComponent<rt::MeshRenderer>().sharedMaterial = paint;
        auto& collider = root.AddComponent<rt::BoxCollider>();
        collider.center = 0.5f * (mesh->boundsMin + mesh->boundsMax);
        collider.size = mesh->boundsMax - mesh->boundsMin;
    };
    return t;
}

void RegisterDodgeTemplate(rt::Resources& resources) {
    resources.Register(MakeDodgeTemplate());
}

}  // namespace orbisto::content

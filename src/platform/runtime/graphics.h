// 3D scene data the renderer draws: camera, meshes, materials, mesh holders and renderers.
#pragma once

#include "platform/runtime/component.h"
#include "platform/runtime/math.h"
#include "platform/runtime/texture.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbisto::rt {

class Scene;

// Looks along its local +z with +y up. The projection is a perspective from the vertical view angle and
// the screen's aspect, unless an override is set (the AR camera sets one from the camera intrinsics).
class Camera : public Component {
public:
    float fieldOfView = 60.0f;  // vertical, degrees
    float nearClip = 0.01f;
    float farClip = 100.0f;
    std::optional<Mat4> projectionOverride;
    bool isMain = true;

    // OpenGL-style clip matrix for a camera looking along +z (P[0][0] and P[1][1] are the focal terms).
    Mat4 projectionMatrix() const;
    // World to camera-eye space (eye looks along -z, as the projection expects).
    Mat4 viewMatrix() const;
    // A ray through a screen point (pixels, origin bottom-left) in world space.
    void ScreenPointToRay(Vec2 screenPoint, Vec3& origin, Vec3& direction) const;
    // World point to screen pixels (origin bottom-left); false when behind the camera.
    bool WorldToScreenPoint(const Vec3& world, Vec2& screen) const;

    static Camera* Main(const Scene& scene);

private:
    float aspect() const;
};

struct Mesh {
    std::string name;
    std::vector<Vec3> positions;
    std::vector<Vec3> normals;
    std::vector<Vec2> uvs;
    std::vector<uint32_t> indices;  // triangles
    Vec3 boundsMin{0.0f}, boundsMax{0.0f};
    void RecalculateBounds();
    void RecalculateNormals();
};
using MeshPtr = std::shared_ptr<Mesh>;

struct Material {
    std::string name;
    Color color{1, 1, 1, 1};  // main colour
    TexturePtr texture;
    bool unlit = false;
};
using MaterialPtr = std::shared_ptr<Material>;

class MeshFilter : public Component {
public:
    MeshPtr mesh;
};

// Draws its object's MeshFilter with a material. `material()` is the object's own copy, made on first use.
class MeshRenderer : public Component {
public:
    MaterialPtr sharedMaterial;
    void SetMaterial(MaterialPtr material);
    Material& material();
    const MaterialPtr& drawnMaterial() const { return instance_ ? instance_ : sharedMaterial; }

private:
    MaterialPtr instance_;
};

// An oriented box in the object's local space, for ray tests.
class BoxCollider : public Component {
public:
    Vec3 center{0.0f};
    Vec3 size{1.0f};
};

struct RaycastHit {
    BoxCollider* collider = nullptr;
    float distance = 0.0f;
    Vec3 point{0.0f};
};

// Tests a world-space ray against every enabled box collider on an active object; the nearest hit wins.
bool Raycast(const Scene& scene, const Vec3& origin, const Vec3& direction, RaycastHit* hit = nullptr,
             float maxDistance = 1e30f);

}  // namespace orbisto::rt

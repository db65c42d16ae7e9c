// Camera projection, mesh helpers, material instances and the ray test.
#include "platform/runtime/graphics.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/scene.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orbisto::rt {

// Projects between world and screen for cameras, derives mesh bounds and normals, gives renderers
// their own material copies and tests rays against box colliders. A camera looks along its local
// +z, while the projection expects -z; viewMatrix flips the axis, and ScreenPointToRay works
// directly in the unflipped space. Poses come from the owning game object at each call, so moving
// it needs no further update.
float Camera::aspect() const {
    const auto& screen = const_cast<Camera*>(this)->scene().screen();
    return screen.height() > 0 ? static_cast<float>(screen.width()) / static_cast<float>(screen.height()) : 1.0f;
}

Mat4 Camera::projectionMatrix() const {
    // An override replaces the field of view, aspect and clip planes together.
    if (projectionOverride) {
        return *projectionOverride;
    }
    return glm::perspective(glm::radians(fieldOfView), aspect(), nearClip, farClip);
}

Mat4 Camera::viewMatrix() const {
    // Built from position and rotation alone, so scale on the object or its parents does not
    // distort the view.
    const Mat4 world = glm::translate(Mat4(1.0f), gameObject().position()) * glm::mat4_cast(gameObject().rotation());
    return glm::scale(Mat4(1.0f), Vec3(1, 1, -1)) * glm::inverse(world);
}

void Camera::ScreenPointToRay(Vec2 screenPoint, Vec3& origin, Vec3& direction) const {
    const auto& screen = const_cast<Camera*>(this)->scene().screen();
    const Mat4 p = projectionMatrix();
    // Maps 0 to -1 and the full width to 1: pixel 600 of 800 gives 0.5. The lower bound of 1
    // avoids dividing by zero on an empty screen.
    const float nx = 2.0f * screenPoint.x / std::max(1, screen.width()) - 1.0f;
    const float ny = 2.0f * screenPoint.y / std::max(1, screen.height()) - 1.0f;
    // Off-centre principal points live in p[2][0], p[2][1] (GL convention, eye looks along -z).
    const Vec3 local((nx + p[2][0]) / p[0][0], (ny + p[2][1]) / p[1][1], 1.0f);
    origin = gameObject().position();
    direction = glm::normalize(gameObject().rotation() * local);
}

bool Camera::WorldToScreenPoint(const Vec3& world, Vec2& screenPoint) const {
    const auto& screen = const_cast<Camera*>(this)->scene().screen();
    const Vec4 clip = projectionMatrix() * viewMatrix() * Vec4(world, 1.0f);
    // Points at or behind the camera plane have no usable projection, and screenPoint is left
    // untouched. Points in front but outside the screen still succeed.
    if (clip.w <= 1e-6f) {
        return false;
    }
    screenPoint = {(clip.x / clip.w * 0.5f + 0.5f) * screen.width(), (clip.y / clip.w * 0.5f + 0.5f) * screen.height()};
    return true;
}

Camera* Camera::Main(const Scene& scene) {
    for (Camera* c : scene.FindObjectsOfType<Camera>()) {
        if (c->isMain && c->enabled()) {
            return c;
        }
    }
    return nullptr;
}

void Mesh::RecalculateBounds() {
    if (positions.empty()) {
        boundsMin = boundsMax = Vec3(0.0f);
        return;
    }
    // Starting from a real vertex keeps the origin out of the bounds of a mesh that lies away from
    // it.
    boundsMin = boundsMax = positions.front();
    for (const auto& p : positions) {
        boundsMin = glm::min(boundsMin, p);
        boundsMax = glm::max(boundsMax, p);
    }
}

void Mesh::RecalculateNormals() {
    normals.assign(positions.size(), Vec3(0.0f));
    // An incomplete triangle at the end of the index list is ignored.
    for (size_t i = 0; i + 2 < indices.size(); i += 3) {
        const uint32_t a = indices[i], b = indices[i + 1], c = indices[i + 2];
        if (a >= positions.size() || b >= positions.size() || c >= positions.size()) {
            continue;
        }
        // The cross product's length is twice the triangle's area, so larger triangles weigh more
        // in a shared vertex's normal. Its direction follows the winding order.
        const Vec3 n = glm::cross(positions[b] - positions[a], positions[c] - positions[a]);
        normals[a] += n;
        normals[b] += n;
        normals[c] += n;
    }
    for (auto& n : normals) {
        const float len = glm::length(n);
        // Vertices without triangles, or whose contributions cancel out, get an upward normal
        // instead of a division by zero.
        n = len > 0.0f ? n / len : Vec3(0, 1, 0);
    }
}

void MeshRenderer::SetMaterial(MaterialPtr material) {
    sharedMaterial = std::move(material);
    // Dropping the instance makes the next material() call copy the new shared material.
    instance_.reset();
}

Material& MeshRenderer::material() {
    if (!instance_) {
        // Copied on first use, so edits through the returned reference stay with this renderer.
        instance_ = std::make_shared<Material>(sharedMaterial ? *sharedMaterial : Material{});
        instance_->name += " (Instance)";
    }
    return *instance_;
}

bool Raycast(const Scene& scene, const Vec3& origin, const Vec3& direction, RaycastHit* hit, float maxDistance) {
    bool found = false;
    float best = maxDistance;
    for (BoxCollider* box : scene.FindObjectsOfType<BoxCollider>()) {
        if (!box->enabled()) {
            continue;
        }
        // In the collider's local space the box is aligned to the axes, whatever its rotation.
        const Mat4 toLocal = glm::inverse(box->gameObject().localToWorld());
        const Vec3 o = Vec3(toLocal * Vec4(origin, 1.0f));
        // The zero w drops the translation. The direction is not normalized again, so tMin means
        // the same along the local and the world ray.
        const Vec3 d = Vec3(toLocal * Vec4(direction, 0.0f));
        const Vec3 lo = box->center - box->size * 0.5f;
        const Vec3 hi = box->center + box->size * 0.5f;
        // Starting at 0 excludes boxes behind the origin; an origin inside a box yields a hit at
        // distance 0.
        float tMin = 0.0f, tMax = std::numeric_limits<float>::max();
        bool miss = false;
        for (int axis = 0; axis < 3 && !miss; ++axis) {
            // A ray parallel to these two faces can hit only if it starts between them, and
            // dividing by its direction would be unusable.
            if (std::abs(d[axis]) < 1e-9f) {
                miss = o[axis] < lo[axis] || o[axis] > hi[axis];
                continue;
            }
            float t0 = (lo[axis] - o[axis]) / d[axis];
            float t1 = (hi[axis] - o[axis]) / d[axis];
            if (t0 > t1) std::swap(t0, t1);
            tMin = std::max(tMin, t0);
            tMax = std::min(tMax, t1);
            // The ray must be inside all three slabs at once. Spans of 2 to 4 on x and 5 to 6 on y
            // leave tMin 5 above tMax 4, a miss.
            miss = tMin > tMax;
        }
        if (miss) {
            continue;
        }
        // Distances are measured in world units along the world direction.
        const Vec3 worldPoint = Vec3(box->gameObject().localToWorld() * Vec4(o + d * tMin, 1.0f));
        const float distance = glm::length(worldPoint - origin);
        // Each hit lowers the limit for the boxes that follow; at equal distance the later box
        // wins.
        if (distance <= best) {
            best = distance;
            found = true;
            if (hit != nullptr) {
                *hit = RaycastHit{box, distance, worldPoint};
            }
        }
    }
    return found;
}

}  // namespace orbisto::rt

// Euler-angle convention and blends.
#include "platform/runtime/math.h"

#include <glm/gtx/euler_angles.hpp>

#include <algorithm>
#include <cmath>

namespace orbisto::rt {

// Blends colours, vectors and rotations by a weight clamped to 0..1, and converts between Euler
// degrees and quaternions. EulerDegrees() and ToEulerDegrees() must keep the same Y-X-Z matrix
// order, or one no longer undoes the other.
Color Lerp(const Color& a, const Color& b, float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

Quat EulerDegrees(const Vec3& degrees) {
    const Vec3 r = glm::radians(degrees);
    // Extrinsic z, then x, then y: R = Ry * Rx * Rz.
    const Quat qz = glm::angleAxis(r.z, Vec3(0, 0, 1));
    const Quat qx = glm::angleAxis(r.x, Vec3(1, 0, 0));
    const Quat qy = glm::angleAxis(r.y, Vec3(0, 1, 0));
    return glm::normalize(qy * qx * qz);
}

Vec3 ToEulerDegrees(const Quat& q) {
    const glm::mat4 m = glm::mat4_cast(glm::normalize(q));
    float y = 0, x = 0, z = 0;
    glm::extractEulerAngleYXZ(m, y, x, z);
    auto wrap = [](float deg) {
        float w = std::fmod(deg, 360.0f);
        if (w < 0) w += 360.0f;
        // In float, -0.00001 + 360 rounds to 360, which is outside the range, so values this close
        // to a full turn become 0.
        if (w >= 360.0f - 1e-4f) w = 0.0f;
        return w;
    };
    return {wrap(glm::degrees(x)), wrap(glm::degrees(y)), wrap(glm::degrees(z))};
}

Vec3 LerpClamped(const Vec3& a, const Vec3& b, float t) {
    return glm::mix(a, b, std::clamp(t, 0.0f, 1.0f));
}

Quat NlerpClamped(const Quat& a, const Quat& b, float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    // q and -q are the same rotation; flipping the sign blends along the shorter way.
    Quat bb = glm::dot(a, b) < 0 ? -b : b;
    return glm::normalize(
        Quat(a.w + (bb.w - a.w) * t, a.x + (bb.x - a.x) * t, a.y + (bb.y - a.y) * t, a.z + (bb.z - a.z) * t));
}

}  // namespace orbisto::rt

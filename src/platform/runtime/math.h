// Math vocabulary of the runtime (glm) and the scene's Euler-angle convention.
#pragma once

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace orbisto::rt {

using Vec2 = glm::vec2;
using Vec3 = glm::vec3;
using Vec4 = glm::vec4;
using Quat = glm::quat;
using Mat4 = glm::mat4;

// Colour as four floats (r, g, b, a) in 0..1.
struct Color {
    float r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Color&, const Color&) = default;
};

Color Lerp(const Color& a, const Color& b, float t);  // t clamped to [0, 1]

// Rotation from Euler angles in degrees, applied about z, then x, then y.
Quat EulerDegrees(const Vec3& degrees);
// Euler angles in degrees (each in [0, 360)) of a rotation, in the same convention.
Vec3 ToEulerDegrees(const Quat& q);

// Linear blend clamped to [0, 1]; normalised linear blend of rotations.
Vec3 LerpClamped(const Vec3& a, const Vec3& b, float t);
Quat NlerpClamped(const Quat& a, const Quat& b, float t);

}  // namespace orbisto::rt

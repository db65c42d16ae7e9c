// Pose of a flat rectangular target from its corners in the frame and the camera intrinsics.
#pragma once

// Conventions: the camera looks along +z with x right and y down (OpenCV's camera frame); the target
// lies in its z = 0 plane with its origin at the picture's centre, x to the picture's right, y
// towards its bottom, so z points into the picture. Units: the target's width is `targetWidth`.
// Threads: reentrant.

#include "platform/ar/camera_intrinsics.h"
#include "platform/ar/geometry.h"

#include <glm/glm.hpp>

#include <optional>

namespace ar {

// camera-from-target transform (column-major glm); nullopt when no plausible pose fits (a degenerate
// quad, the target behind the camera).
std::optional<glm::mat4> PoseFromCorners(const Corners& corners, double aspect, const CameraIntrinsics& intrinsics,
                                         double targetWidth = 1.0);

}  // namespace ar

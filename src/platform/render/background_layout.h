// How the camera picture fills the screen, and the camera projection that matches it.
#pragma once

// The background is aspect-filled: scaled uniformly until it covers the whole screen and centred, so
// the picture is cropped on the axis where its aspect differs from the screen's. Content drawn with the
// projection from ProjectionFromIntrinsics() lands on the pixels of the picture it belongs to.
// Pure functions; any thread.

#include "platform/runtime/math.h"

namespace orbisto::render {

// The part of the picture that is visible, in picture pixels (origin top-left, continuous coordinates:
// the first pixel spans 0..1).
struct VisibleWindow {
    float x = 0, y = 0, width = 0, height = 0;
};

// Empty (zero) window when either size is not positive.
VisibleWindow AspectFill(int pictureWidth, int pictureHeight, int screenWidth, int screenHeight);

// A GL clip matrix for rt::Camera::projectionOverride from pinhole intrinsics in OpenCV's convention
// (pixel centres at integer coordinates, y down) of a picture of pictureWidth x pictureHeight, shown
// aspect-filled on a screen of screenWidth x screenHeight. The camera's local frame is x right, y up,
// looking along +z, as rt::Camera expects.
rt::Mat4 ProjectionFromIntrinsics(double fx, double fy, double cx, double cy, int pictureWidth, int pictureHeight,
                                  int screenWidth, int screenHeight, float nearClip, float farClip);

}  // namespace orbisto::render

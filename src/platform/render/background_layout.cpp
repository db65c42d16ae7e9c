// Aspect-fill crop of the camera picture and the matching projection.
#include "platform/render/background_layout.h"

namespace orbisto::render {

VisibleWindow AspectFill(int pictureWidth, int pictureHeight, int screenWidth, int screenHeight) {
    if (pictureWidth <= 0 || pictureHeight <= 0 || screenWidth <= 0 || screenHeight <= 0) return {};
    const double pictureAspect = static_cast<double>(pictureWidth) / pictureHeight;
    const double screenAspect = static_cast<double>(screenWidth) / screenHeight;
    VisibleWindow w{0, 0, static_cast<float>(pictureWidth), static_cast<float>(pictureHeight)};
    if (pictureAspect > screenAspect) {
        w.width = static_cast<float>(pictureHeight * screenAspect);  // wider picture: crop left and right
        w.x = (static_cast<float>(pictureWidth) - w.width) * 0.5f;
    } else {
        w.height = static_cast<float>(pictureWidth / screenAspect);  // taller picture: crop top and bottom
        w.y = (static_cast<float>(pictureHeight) - w.height) * 0.5f;
    }
    return w;
}

rt::Mat4 ProjectionFromIntrinsics(double fx, double fy, double cx, double cy, int pictureWidth, int pictureHeight,
                                  int screenWidth, int screenHeight, float nearClip, float farClip) {
    const VisibleWindow v = AspectFill(pictureWidth, pictureHeight, screenWidth, screenHeight);
    rt::Mat4 p(0.0f);
    if (v.width <= 0.0f || v.height <= 0.0f || farClip <= nearClip) return rt::Mat4(1.0f);
    // A point at eye (x, y, -d) meets the picture at u = fx x / d + cx, v = -fy y / d + cy (y down),
    // that is continuous (u + 0.5, v + 0.5); the visible window maps to NDC -1..1.
    const double u0 = cx + 0.5 - v.x;
    const double v0 = cy + 0.5 - v.y;
    p[0][0] = static_cast<float>(2.0 * fx / v.width);
    p[1][1] = static_cast<float>(2.0 * fy / v.height);
    p[2][0] = static_cast<float>(1.0 - 2.0 * u0 / v.width);
    p[2][1] = static_cast<float>(2.0 * v0 / v.height - 1.0);
    p[2][2] = -(farClip + nearClip) / (farClip - nearClip);
    p[2][3] = -1.0f;
    p[3][2] = -2.0f * farClip * nearClip / (farClip - nearClip);
    return p;
}

}  // namespace orbisto::render

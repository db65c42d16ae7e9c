// Corner quads and homography helpers.
#include "platform/ar/geometry.h"

#include <algorithm>
#include <cmath>

namespace ar {

// The sign of q.z is not checked, so a point beyond the horizon line still gets finite
// coordinates; MatchTarget relies on IsConvexQuad to reject quads folded that way.
glm::dvec2 Apply(const Homography& h, glm::dvec2 p) {
    const glm::dvec3 q = h * glm::dvec3(p, 1.0);
    if (std::abs(q.z) < 1e-12) return {1e12, 1e12};  // a point sent to infinity: far away, never NaN
    return {q.x / q.z, q.y / q.z};
}

Corners MapRectangle(const Homography& h, double width, double height) {
    const glm::dvec2 in[4] = {{0, 0}, {width, 0}, {width, height}, {0, height}};
    Corners out;
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = glm::vec2(Apply(h, in[i]));
    return out;
}

Homography ScaleMap(double sx, double sy) {
    Homography h(1.0);
    h[0][0] = sx;
    h[1][1] = sy;
    return h;
}

// The third column is multiplied by the 1 of (x, y, 1), which is why the offsets go there.
Homography TranslationMap(double dx, double dy) {
    Homography h(1.0);
    h[2][0] = dx;
    h[2][1] = dy;
    return h;
}

std::optional<Homography> RectangleToQuad(double width, double height, const Corners& quad) {
    // Written as negated comparisons so that NaN sizes are refused too.
    if (!(width > 0.0) || !(height > 0.0)) return std::nullopt;
    const double x0 = quad[0].x, y0 = quad[0].y, x1 = quad[1].x, y1 = quad[1].y;
    const double x2 = quad[2].x, y2 = quad[2].y, x3 = quad[3].x, y3 = quad[3].y;
    // Unit square -> quad (Heckbert's closed form), then the rectangle -> unit square scaling.
    const double sx = x0 - x1 + x2 - x3;
    const double sy = y0 - y1 + y2 - y3;
    double g = 0.0;
    double h = 0.0;
    // Both sums vanish for a parallelogram, where g = h = 0 leaves an affine map: (0,0), (2,0),
    // (3,1), (1,1) gives sx = 0 - 2 + 3 - 1 = 0 and sy = 0.
    if (std::abs(sx) > 1e-12 || std::abs(sy) > 1e-12) {
        const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
        const double det = dx1 * dy2 - dx2 * dy1;
        // Zero when corners 1, 2 and 3 lie on one line.
        if (std::abs(det) < 1e-12) return std::nullopt;
        g = (sx * dy2 - dx2 * sy) / det;
        h = (dx1 * sy - sx * dy1) / det;
    }
    Homography unit;
    // Column order matters: the first plus the third column is (1 + g) * (x1, y1, 1), which
    // divides out to corner 1.
    unit[0] = glm::dvec3(x1 - x0 + g * x1, y1 - y0 + g * y1, g);
    unit[1] = glm::dvec3(x3 - x0 + h * x3, y3 - y0 + h * y3, h);
    unit[2] = glm::dvec3(x0, y0, 1.0);
    const Homography result = unit * ScaleMap(1.0 / width, 1.0 / height);
    // Also catches flattened parallelograms, which skip the det test above.
    if (!std::isfinite(glm::determinant(result)) || std::abs(glm::determinant(result)) < 1e-18) return std::nullopt;
    return result;
}

float MaxCornerDistance(const Corners& a, const Corners& b) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < 4; ++i) worst = std::max(worst, glm::length(a[i] - b[i]));
    return worst;
}

float MeanCornerDistance(const Corners& a, const Corners& b) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < 4; ++i) sum += glm::length(a[i] - b[i]);
    return sum / 4.0f;
}

// Shoelace sum: the square (0,0), (2,0), (2,2), (0,2) adds 0 + 4 + 4 + 0, halved to 4.
float QuadArea(const Corners& quad) {
    double area = 0.0;
    for (std::size_t i = 0; i < 4; ++i) {
        const glm::dvec2 p = quad[i];
        const glm::dvec2 q = quad[(i + 1) % 4];
        area += p.x * q.y - q.x * p.y;
    }
    return static_cast<float>(area * 0.5);
}

bool IsConvexQuad(const Corners& quad) {
    for (std::size_t i = 0; i < 4; ++i) {
        const glm::dvec2 a = quad[i];
        const glm::dvec2 b = quad[(i + 1) % 4];
        const glm::dvec2 c = quad[(i + 2) % 4];
        const glm::dvec2 ab = b - a;
        const glm::dvec2 bc = c - b;
        const double cross = ab.x * bc.y - ab.y * bc.x;
        // Strict, so repeated corners and three in line fail as well.
        if (!(cross > 0.0)) return false;  // also rejects NaN
    }
    return true;
}

// The mean of the corners, which under perspective differs from the image of the picture's centre.
glm::vec2 QuadCentre(const Corners& quad) {
    return (quad[0] + quad[1] + quad[2] + quad[3]) * 0.25f;
}

}  // namespace ar

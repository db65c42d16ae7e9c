// Plane geometry shared by the tracker and the camera sources: corner quads and homographies.
#pragma once

// Coordinates: "continuous" picture coordinates throughout, where (0, 0) is the top-left edge of the
// first pixel and (width, height) the bottom-right edge of the last; the centre of pixel (i, j) is
// (i + 0.5, j + 0.5). Corners are always listed top-left, top-right, bottom-right, bottom-left of the
// marker picture.
// Threads: plain values and pure functions.

#include <glm/glm.hpp>

#include <array>
#include <optional>

namespace ar {

using Corners = std::array<glm::vec2, 4>;

// A plane-to-plane projective map, applied as p' ~ H * (x, y, 1); glm's column-major layout, so
// H[col][row].
using Homography = glm::dmat3;

glm::dvec2 Apply(const Homography& h, glm::dvec2 p);
// The four corners of a width x height picture mapped through h.
Corners MapRectangle(const Homography& h, double width, double height);
// Scaling by (sx, sy) about the origin.
Homography ScaleMap(double sx, double sy);
Homography TranslationMap(double dx, double dy);

// The homography taking the width x height rectangle's corners onto `quad` (exact, closed form);
// nullopt when the quad is degenerate.
std::optional<Homography> RectangleToQuad(double width, double height, const Corners& quad);

// Largest distance between corresponding corners.
float MaxCornerDistance(const Corners& a, const Corners& b);
// Mean distance between corresponding corners.
float MeanCornerDistance(const Corners& a, const Corners& b);
// Signed area of the quad (positive for the clockwise-on-screen order above, y pointing down).
float QuadArea(const Corners& quad);
// True for a strictly convex quad in the order above (no self-crossing, not mirrored).
bool IsConvexQuad(const Corners& quad);
glm::vec2 QuadCentre(const Corners& quad);

}  // namespace ar

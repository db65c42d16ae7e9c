// Procedurally drawn pictures: feature-rich marker pictures and table-like backgrounds, from a seed.
#pragma once

// Supports:
//  [x] marker pictures with shapes at several scales, lines, text and grain (good for tracking)
//  [x] low-contrast textured backgrounds (a cluttered surface the marker lies on)
// Both are fully determined by (size, seed): the same arguments give the same pixels on every run.
// Threads: reentrant.

#include "platform/ar/image.h"

#include <cstdint>

namespace ar {

// An Rgb8 picture of the given size (each side at least 16 px).
Image MakeMarkerPicture(int width, int height, std::uint64_t seed);

// An Rgb8 background texture of the given size (each side at least 16 px).
Image MakeBackgroundPicture(int width, int height, std::uint64_t seed);

}  // namespace ar

// Shared pieces of the rendering tests: one offscreen renderer for the test binary, pixel helpers.
#pragma once

#include "platform/render/renderer.h"
#include "platform/render/rgba_image.h"
#include "platform/runtime/texture.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace orbisto::render::testing {

// The binary's offscreen renderer, made on first use; null when no GL context can be made here, with the
// reason in `why`. Tests that need GL skip with that reason (and only then).
Renderer* SharedRenderer(std::string* why);

#define ORBISTO_REQUIRE_GL(renderer)                                                                     \
    std::string glUnavailable_;                                                                          \
    ::orbisto::render::Renderer* renderer = ::orbisto::render::testing::SharedRenderer(&glUnavailable_); \
    if (renderer == nullptr) GTEST_SKIP() << "no OpenGL ES context: " << glUnavailable_

// A texture of one colour.
rt::TexturePtr SolidTexture(int width, int height, std::array<uint8_t, 4> rgba);

// The mean colour of the pixels in [x0, x1) x [y0, y1) (rows from the top).
std::array<double, 4> MeanColour(const RgbaImage& image, int x0, int y0, int x1, int y1);

// Whether `actual` is within `tolerance` of `expected` in each of r, g, b.
::testing::AssertionResult ColourNear(std::array<uint8_t, 4> actual, std::array<int, 3> expected, int tolerance);
::testing::AssertionResult ColourNear(std::array<double, 4> actual, std::array<int, 3> expected, int tolerance);

// How many pixels in the region differ from `colour` by more than `tolerance` in some channel.
int CountDiffering(const RgbaImage& image, int x0, int y0, int x1, int y1, std::array<int, 3> colour, int tolerance);

}  // namespace orbisto::render::testing

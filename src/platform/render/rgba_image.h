// An RGBA8 picture read back from a rendered frame, rows top to bottom as a screenshot shows them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orbisto::render {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4 bytes, the first row is the top of the picture

    bool empty() const { return width <= 0 || height <= 0; }
    // The pixel at column x, row y from the top; {0, 0, 0, 0} outside the picture.
    std::array<uint8_t, 4> at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return {0, 0, 0, 0};
        const std::size_t i =
            (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4;
        return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
    }
};

}  // namespace orbisto::render

// CPU-side textures.
#include "platform/runtime/texture.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace orbisto::rt {

// Holds pixels as one packed array of four bytes each, and raises the version with each completed
// write so a reader can detect changes by comparing numbers. Negative constructor sizes become
// zero.
Texture::Texture(int width, int height, int depthBits)
    : width_(std::max(0, width)),
      height_(std::max(0, height)),
      depthBits_(depthBits),
      pixels_(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4, 0) {}

void Texture::SetPixels(int width, int height, std::vector<uint8_t> rgba) {
    assert(width >= 0 && height >= 0 && rgba.size() == static_cast<size_t>(width) * static_cast<size_t>(height) * 4 &&
           "Texture::SetPixels(): rgba must hold width * height * 4 bytes");
    width_ = width;
    height_ = height;
    pixels_ = std::move(rgba);
    ++version_;
}

void Texture::Write(const uint8_t* rgba, size_t size) {
    assert(size == pixels_.size() && "Texture::Write(): size must match the texture");
    // The smaller size bounds the copy when asserts are compiled out; a short input leaves the
    // remaining pixels as they were.
    std::memcpy(pixels_.data(), rgba, std::min(size, pixels_.size()));
    ++version_;
}

void Texture::SwapPixels(std::vector<uint8_t>& rgba) {
    assert(rgba.size() == pixels_.size() && "Texture::SwapPixels(): size must match the texture");
    // Repeats the assert for builds without it: on a mismatch both buffers and the version stay
    // unchanged.
    if (rgba.size() != pixels_.size()) {
        return;
    }
    pixels_.swap(rgba);
    ++version_;
}

void Texture::Fill(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    // Adding 3 to the index avoids unsigned underflow on an empty texture.
    for (size_t i = 0; i + 3 < pixels_.size(); i += 4) {
        pixels_[i] = r;
        pixels_[i + 1] = g;
        pixels_[i + 2] = b;
        pixels_[i + 3] = a;
    }
    ++version_;
}

}  // namespace orbisto::rt

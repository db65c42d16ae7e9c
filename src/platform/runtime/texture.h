// CPU-side textures (render textures, sprites' pictures) that the renderer uploads when their version changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orbisto::rt {

// An RGBA8 picture, rows top to bottom. Main thread only. Writers bump `version` after changing pixels so
// the renderer knows to upload again.
class Texture {
public:
    Texture() = default;
    Texture(int width, int height, int depthBits = 0);

    int width() const { return width_; }
    int height() const { return height_; }
    int depthBits() const { return depthBits_; }
    uint64_t version() const { return version_; }
    const std::vector<uint8_t>& pixels() const { return pixels_; }

    // Replaces the picture; `rgba` must hold width * height * 4 bytes.
    void SetPixels(int width, int height, std::vector<uint8_t> rgba);
    // Writes a picture of the texture's own size in place (no reallocation).
    void Write(const uint8_t* rgba, size_t size);
    // Exchanges the picture with `rgba` (width * height * 4 bytes) without copying; `rgba` receives the
    // previous picture (video frames, which are too large to copy on every frame).
    void SwapPixels(std::vector<uint8_t>& rgba);
    void Fill(uint8_t r, uint8_t g, uint8_t b, uint8_t a);

private:
    int width_ = 0;
    int height_ = 0;
    int depthBits_ = 0;
    uint64_t version_ = 0;
    std::vector<uint8_t> pixels_;
};

using TexturePtr = std::shared_ptr<Texture>;

// A named picture for UI images (button icons and the like).
struct Sprite {
    std::string name;
    TexturePtr texture;
};

using SpritePtr = std::shared_ptr<const Sprite>;

}  // namespace orbisto::rt

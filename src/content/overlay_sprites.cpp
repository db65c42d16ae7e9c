// Drawing the overlay icons from simple shapes tested per pixel.
#include "content/overlay_sprites.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orbisto::content {
namespace {

constexpr int kSize = 64;

// `inside` takes the pixel centre in 0..1 (x right, y down) and says whether it is part of the icon.
rt::SpritePtr Draw(std::string name, const std::function<bool(float, float)>& inside) {
    std::vector<uint8_t> rgba(static_cast<size_t>(kSize) * kSize * 4, 0);
    for (int row = 0; row < kSize; ++row) {
        for (int col = 0; col < kSize; ++col) {
            const float x = (static_cast<float>(col) + 0.5f) / kSize;
            const float y = (static_cast<float>(row) + 0.5f) / kSize;
            if (inside(x, y)) {
                uint8_t* px = &rgba[(static_cast<size_t>(row) * kSize + static_cast<size_t>(col)) * 4];
                px[0] = px[1] = px[2] = px[3] = 255;
            }
        }
    }
    auto texture = std::make_shared<rt::Texture>();
    texture->SetPixels(kSize, kSize, std::move(rgba));
    return std::make_shared<const rt::Sprite>(rt::Sprite{std::move(name), std::move(texture)});
}

}  // namespace

rt::SpritePtr MakePlaySprite() {
    // A triangle pointing right.
    return Draw("play", [](float x, float y) {
        return x >= 0.28f && x <= 0.78f && std::fabs(y - 0.5f) <= 0.5f * (0.78f - x) / 0.5f * 0.7f;
    });
}

rt::SpritePtr MakePauseSprite() {
    return Draw("pause", [](float x, float y) {
        const bool bar = (x >= 0.25f && x <= 0.42f) || (x >= 0.58f && x <= 0.75f);
        return bar && y >= 0.2f && y <= 0.8f;
    });
}

rt::SpritePtr MakeFullscreenSprite() {
    // Four corner brackets.
    return Draw("fullscreen", [](float x, float y) {
        const float dx = std::fabs(x - 0.5f);
        const float dy = std::fabs(y - 0.5f);
        const bool edge = (dx >= 0.3f && dx <= 0.38f && dy <= 0.38f && dy >= 0.15f) ||
                          (dy >= 0.3f && dy <= 0.38f && dx <= 0.38f && dx >= 0.15f);
        return edge;
    });
}

rt::SpritePtr MakeCloseSprite() {
    // A cross.
    return Draw("close", [](float x, float y) {
        const bool inBox = x >= 0.2f && x <= 0.8f && y >= 0.2f && y <= 0.8f;
        return inBox && (std::fabs(x - y) <= 0.07f || std::fabs(x + y - 1.0f) <= 0.07f);
    });
}

}  // namespace orbisto::content

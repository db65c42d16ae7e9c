// Drawing the overlay icons from simple shapes tested per pixel.
#include "content/overlay_sprites.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orbisto::content {
namespace {

constexpr int kSize = 64;

using Rgba = std::array<uint8_t, 4>;

// `paint` takes the pixel centre in 0..1 (x right, y down) and gives its colour.
rt::SpritePtr Paint(std::string name, const std::function<Rgba(float, float)>& paint) {
    std::vector<uint8_t> rgba(static_cast<size_t>(kSize) * kSize * 4, 0);
    for (int row = 0; row < kSize; ++row) {
        for (int col = 0; col < kSize; ++col) {
            const float x = (static_cast<float>(col) + 0.5f) / kSize;
            const float y = (static_cast<float>(row) + 0.5f) / kSize;
            const Rgba colour = paint(x, y);
            std::copy(colour.begin(), colour.end(), &rgba[(static_cast<size_t>(row) * kSize + static_cast<size_t>(col)) * 4]);
        }
    }
    auto texture = std::make_shared<rt::Texture>();
    texture->SetPixels(kSize, kSize, std::move(rgba));
    return std::make_shared<const rt::Sprite>(rt::Sprite{std::move(name), std::move(texture)});
}

// `inside` says whether a pixel centre is part of a white icon.
rt::SpritePtr Draw(std::string name, const std::function<bool(float, float)>& inside) {
    return Paint(std::move(name), [&](float x, float y) { return inside(x, y) ? Rgba{255, 255, 255, 255} : Rgba{}; });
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
    // A thick white cross on a dark round plate: it stands out over a bright video and a dark one alike.
    return Paint("close", [](float x, float y) {
        const float dx = x - 0.5f;
        const float dy = y - 0.5f;
        const float radius = std::sqrt(dx * dx + dy * dy);
        const bool inBox = std::fabs(dx) <= 0.21f && std::fabs(dy) <= 0.21f;
        if (inBox && (std::fabs(x - y) <= 0.085f || std::fabs(x + y - 1.0f) <= 0.085f)) return Rgba{255, 255, 255, 255};
        if (radius <= 0.46f) return Rgba{0, 0, 0, 200};
        if (radius <= 0.49f) return Rgba{255, 255, 255, 200};  // a light rim where the plate meets the dark
        return Rgba{};
    });
}

}  // namespace orbisto::content

// The fullscreen view's close icon stays legible over whatever the video shows.
#include "content/overlay_sprites.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace orbisto::content {
namespace {

// The icon laid over a plain background as the UI blends it (straight alpha); the share of its pixels
// darker than 80 and the share lighter than 200.
struct Blend {
    double dark = 0;
    double light = 0;
};

Blend Over(const rt::Sprite& sprite, int background) {
    const auto& px = sprite.texture->pixels();
    const std::size_t count = px.size() / 4;
    std::size_t dark = 0;
    std::size_t light = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double alpha = px[i * 4 + 3] / 255.0;
        double luminance = 0;
        for (int c = 0; c < 3; ++c) luminance += (px[i * 4 + c] * alpha + background * (1.0 - alpha)) / 3.0;
        dark += luminance < 80 ? 1 : 0;
        light += luminance > 200 ? 1 : 0;
    }
    return {static_cast<double>(dark) / count, static_cast<double>(light) / count};
}

TEST(CloseIcon, StandsOutOverABrightAndADarkVideo) {
    const rt::SpritePtr close = MakeCloseSprite();
    ASSERT_TRUE(close && close->texture);
    // Over white, a thin light outline would vanish: a good part of the icon must be dark there, and its
    // light cross must still be there over black.
    for (const int background : {255, 235, 128, 20, 0}) {
        SCOPED_TRACE(background);
        const Blend b = Over(*close, background);
        EXPECT_GT(b.dark, 0.25) << "too little dark ink to stand out over a bright picture";
        EXPECT_GT(b.light, 0.08) << "too little light ink to stand out over a dark picture";
    }
}

}  // namespace
}  // namespace orbisto::content

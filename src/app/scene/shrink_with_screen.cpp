// Scaling a control group's layout with the screen.
#include "app/scene/shrink_with_screen.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/scene.h"

#include <algorithm>

namespace orbisto::app {

float ShrinkFactor(float width, float height, rt::Vec2 referenceSize, float groupWidth, float maxWidthShare,
                   float minScale) {
    if (!(width > 0.0f) || !(height > 0.0f) || !(referenceSize.x > 0.0f) || !(referenceSize.y > 0.0f)) return 1.0f;
    float factor = std::min({1.0f, width / referenceSize.x, height / referenceSize.y});
    if (factor < 1.0f && groupWidth > 0.0f) factor = std::min(factor, maxWidthShare * width / groupWidth);
    return std::clamp(factor, std::min(minScale, 1.0f), 1.0f);
}

void ShrinkWithScreen::Collect(rt::GameObject& object) {
    if (auto* rect = object.GetComponent<rt::RectTransform>())
        rects_.push_back({rt::RefOf(*rect), rect->anchoredPosition, rect->sizeDelta});
    if (auto* text = object.GetComponent<rt::Text>()) texts_.push_back({rt::RefOf(*text), text->fontSize});
    for (const auto& child : object.children()) Collect(*child);
}

void ShrinkWithScreen::Start() {
    rects_.clear();
    texts_.clear();
    Collect(gameObject());
    const auto* own = gameObject().GetComponent<rt::RectTransform>();
    groupWidth_ = own != nullptr ? own->sizeDelta.x : 0.0f;
    factor_ = 1.0f;
}

void ShrinkWithScreen::LateUpdate() {
    const float factor =
        ShrinkFactor(static_cast<float>(scene().screen().width()), static_cast<float>(scene().screen().height()),
                     referenceSize, groupWidth_, maxWidthShare, minScale);
    if (factor == factor_) return;
    factor_ = factor;
    for (const RectBase& base : rects_) {
        if (!base.rect.exists()) continue;
        base.rect->anchoredPosition = base.position * factor;
        base.rect->sizeDelta = base.size * factor;
    }
    for (const TextBase& base : texts_) {
        if (base.text.exists()) base.text->fontSize = base.size * factor;
    }
}

}  // namespace orbisto::app

// Scaling a control group's layout with the screen's size and density.
#include "app/scene/shrink_with_screen.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/scene.h"

#include <algorithm>

namespace orbisto::app {

// Scales a control group from recorded base values. Start stores every rectangle and text size of
// the subtree; LateUpdate converts the screen to dp, gets a scale from ShrinkFactor and a width
// from FittedWidth, and rewrites the group when either changed. It multiplies the stored values,
// not the current ones, so repeated resizes do not accumulate. Objects added to the subtree after
// Start are not scaled.
float ShrinkFactor(float width, float height, rt::Vec2 referenceSize, float groupWidth, float maxWidthShare,
                   float minScale) {
    // Written as !(x > 0) so that NaN ends here too, not only zero and negative sizes.
    if (!(width > 0.0f) || !(height > 0.0f) || !(referenceSize.x > 0.0f) || !(referenceSize.y > 0.0f)) return 1.0f;
    float factor = std::min({1.0f, width / referenceSize.x, height / referenceSize.y});
    // With the 1280 x 720 reference, a 400 wide group on 640 x 720 dp gets 0.5 from the screen,
    // then 0.3 * 640 / 400 = 0.48.
    if (factor < 1.0f && groupWidth > 0.0f) factor = std::min(factor, maxWidthShare * width / groupWidth);
    return std::clamp(factor, std::min(minScale, 1.0f), 1.0f);
}

float FittedWidth(float groupWidth, float factor, float screenWidthDp, float marginDp) {
    if (!(factor > 0.0f)) return groupWidth;
    const float room = std::max(0.0f, screenWidthDp - 2.0f * marginDp);
    // The room is in dp, the result in layout units, hence the division: on 360 dp with margin 12
    // the room is 336, so a 500 wide group at factor 0.8 becomes 420.
    return groupWidth * factor <= room ? groupWidth : room / factor;
}

void ShrinkWithScreen::Collect(rt::GameObject& object) {
    if (auto* rect = object.GetComponent<rt::RectTransform>()) {
        rects_.push_back({rt::RefOf(*rect), rect->anchoredPosition, rect->sizeDelta});
        // A button with a fixed height is a touch target; one stretched over its parent is as tall as that.
        if (object.GetComponent<rt::Button>() != nullptr && rect->anchorMin.y == rect->anchorMax.y &&
            rect->sizeDelta.y > 0.0f && (smallestTarget_ == 0.0f || rect->sizeDelta.y < smallestTarget_))
            smallestTarget_ = rect->sizeDelta.y;
    }
    if (auto* text = object.GetComponent<rt::Text>()) texts_.push_back({rt::RefOf(*text), text->fontSize});
    for (const auto& child : object.children()) Collect(*child);
}

void ShrinkWithScreen::Start() {
    rects_.clear();
    texts_.clear();
    smallestTarget_ = 0.0f;
    Collect(gameObject());
    const auto* own = gameObject().GetComponent<rt::RectTransform>();
    groupWidth_ = own != nullptr ? own->sizeDelta.x : 0.0f;
    factor_ = 1.0f;
    width_ = groupWidth_;
}

void ShrinkWithScreen::LateUpdate() {
    const rt::Screen& screen = scene().screen();
    const float density = screen.density();
    const float widthDp = static_cast<float>(screen.width()) / density;
    const float heightDp = static_cast<float>(screen.height()) / density;
    // A lowest button of 60 units may shrink to 48 / 60 = 0.8 at most; without buttons only
    // minScale limits the factor.
    const float touchFloor = smallestTarget_ > 0.0f ? kMinTouchDp / smallestTarget_ : 0.0f;
    const float shrink =
        ShrinkFactor(widthDp, heightDp, referenceSize, groupWidth_, maxWidthShare, std::max(minScale, touchFloor));
    const float factor = density * shrink;
    const float width = fitWidth ? FittedWidth(groupWidth_, shrink, widthDp, marginDp) : groupWidth_;
    if (factor == factor_ && width == width_) return;
    factor_ = factor;
    width_ = width;
    const auto* own = gameObject().GetComponent<rt::RectTransform>();
    for (const RectBase& base : rects_) {
        if (!base.rect.exists()) continue;
        base.rect->anchoredPosition = base.position * factor;
        base.rect->sizeDelta = base.size * factor;
        if (base.rect.get() == own) base.rect->sizeDelta.x = width * factor;
    }
    for (const TextBase& base : texts_) {
        if (base.text.exists()) base.text->fontSize = base.size * factor;
    }
}

}  // namespace orbisto::app

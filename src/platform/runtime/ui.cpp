// Layout of UI rectangles and the aspect-ratio fitter.
#include "platform/runtime/ui.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/scene.h"

#include <algorithm>

namespace orbisto::rt {

// Resolves anchored rectangles from the top down: ComputeRect asks ParentRect, which recurses
// through the nearest ancestor with a RectTransform and ends at a unit square or the screen. No
// result is cached, so a changed anchor or size shows on the next call. AspectRatioFitter inverts
// the size formula of ComputeRect and writes the outcome into sizeDelta, in modes 3 and 4 into the
// anchors too. Slider stands apart and keeps its value within its range.
void RectTransform::Fill() {
    anchorMin = {0, 0};
    anchorMax = {1, 1};
    anchoredPosition = {0, 0};
    sizeDelta = {0, 0};
}

RectTransform* RectTransform::ParentRectTransform() const {
    for (GameObject* p = gameObject().parent(); p != nullptr; p = p->parent()) {
        if (auto* rt = p->GetComponent<RectTransform>()) {
            return rt;
        }
    }
    return nullptr;
}

Rect RectTransform::ParentRect() const {
    if (auto* parent = ParentRectTransform()) {
        return parent->ComputeRect();
    }
    // Read only when no ancestor has a RectTransform; a nested rectangle follows its parent
    // whatever its own flag says.
    if (worldSpace) {
        return Rect{-0.5f, -0.5f, 1.0f, 1.0f};
    }
    const auto& screen = const_cast<RectTransform*>(this)->scene().screen();
    return Rect{0, 0, static_cast<float>(screen.width()), static_cast<float>(screen.height())};
}

Rect RectTransform::ComputeRect() const {
    const Rect parent = ParentRect();
    const float ax0 = parent.x + parent.width * anchorMin.x;
    const float ay0 = parent.y + parent.height * anchorMin.y;
    const float ax1 = parent.x + parent.width * anchorMax.x;
    const float ay1 = parent.y + parent.height * anchorMax.y;
    // sizeDelta adds to the anchor span: in a parent 800 wide, anchors 0 and 1 with -40 give 760,
    // while equal anchors with 100 give 100.
    const float width = (ax1 - ax0) + sizeDelta.x;
    const float height = (ay1 - ay0) + sizeDelta.y;
    // The pivot sits at the anchors' reference point (by the pivot) plus the anchored position.
    const float refX = ax0 + (ax1 - ax0) * pivot.x + anchoredPosition.x;
    const float refY = ay0 + (ay1 - ay0) * pivot.y + anchoredPosition.y;
    return Rect{refX - width * pivot.x, refY - height * pivot.y, width, height};
}

Vec2 RectTransform::ScreenPointToLocal(Vec2 screenPoint) const {
    const Rect r = ComputeRect();
    return {screenPoint.x - (r.x + r.width * pivot.x), screenPoint.y - (r.y + r.height * pivot.y)};
}

void Slider::SetValue(float v) {
    // std::clamp needs low <= high; with maxValue below minValue the value becomes minValue.
    value_ = std::clamp(v, minValue, std::max(minValue, maxValue));
}

void Slider::SetMaxValue(float max) {
    maxValue = max;
    // Clamps again: lowering the maximum from 10 to 5 turns a value of 8 into 5.
    SetValue(value_);
}

float Slider::normalizedValue() const {
    const float span = maxValue - minValue;
    return span > 0.0f ? (value_ - minValue) / span : 0.0f;
}

void AspectRatioFitter::SetAspectRatio(float ratio) {
    aspectRatio_ = ratio;
    Apply();
}

void AspectRatioFitter::SetAspectMode(int mode) {
    aspectMode_ = mode;
    Apply();
}

void AspectRatioFitter::Apply() {
    auto* rect = gameObject().GetComponent<RectTransform>();
    // The negated test also rejects NaN, which "<= 0" would let through.
    if (rect == nullptr || !(aspectRatio_ > 0.0f)) {
        return;
    }
    const Rect current = rect->ComputeRect();
    switch (aspectMode_) {
        case 1: {  // width controls height
            const Rect parent = rect->ParentRect();
            // ComputeRect adds the anchor span back, so it is subtracted here: width 160 at ratio
            // 1.6 wants height 100; stretched in a parent 300 high, sizeDelta.y becomes -200.
            rect->sizeDelta.y = current.width / aspectRatio_ - parent.height * (rect->anchorMax.y - rect->anchorMin.y);
            break;
        }
        case 2: {  // height controls width
            const Rect parent = rect->ParentRect();
            rect->sizeDelta.x = current.height * aspectRatio_ - parent.width * (rect->anchorMax.x - rect->anchorMin.x);
            break;
        }
        case 3:
        case 4: {
            const Rect parent = rect->ParentRect();
            const float parentRatio = parent.height > 0.0f ? parent.width / parent.height : aspectRatio_;
            // Ratio 2 in a 400x300 parent: mode 3 fits the width (400x200, inside), mode 4 the
            // height (600x300, covering).
            const bool fitWidth = (aspectMode_ == 3) == (aspectRatio_ >= parentRatio);
            const float width = fitWidth ? parent.width : parent.height * aspectRatio_;
            const float height = fitWidth ? parent.width / aspectRatio_ : parent.height;
            // With both anchors on one point the span is zero, so sizeDelta is the full size.
            rect->anchorMin = {0.5f, 0.5f};
            rect->anchorMax = {0.5f, 0.5f};
            rect->anchoredPosition = {0.0f, 0.0f};
            rect->sizeDelta = {width, height};
            break;
        }
        default:
            break;  // 0 and unknown modes keep the laid-out size
    }
}

}  // namespace orbisto::rt

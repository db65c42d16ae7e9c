// Lays a group of screen-space controls out in density-independent units (dp): it grows with the screen's
// density, shrinks on screens smaller than it was laid out for, and keeps its touch targets large enough.
#pragma once

#include "platform/runtime/component.h"
#include "platform/runtime/math.h"
#include "platform/runtime/ref.h"
#include "platform/runtime/ui.h"

#include <vector>

namespace orbisto::app {

// The smallest height, in dp, a control that takes a tap may have.
constexpr float kMinTouchDp = 48.0f;

// The factor for a group `groupWidth` wide (layout units = dp) on a screen of `width` x `height` dp: 1 at or
// above the reference size; below it, the screen's share of the reference, and at most `maxWidthShare` of
// the screen's width for the group; never below `minScale`.
float ShrinkFactor(float width, float height, rt::Vec2 referenceSize, float groupWidth, float maxWidthShare,
                   float minScale);

// The group's width in layout units once it is scaled by `factor` on a screen `screenWidthDp` wide: as laid
// out when it fits with `marginDp` on both sides, else narrowed to fit (its children stretch with it).
float FittedWidth(float groupWidth, float factor, float screenWidthDp, float marginDp);

// On the group's root object: scales the positions and sizes of every rectangle of the subtree and its text
// sizes from the values they had when the component started, by the screen's density times ShrinkFactor on
// the screen's size in dp. The factor never lets a button of the group fall below kMinTouchDp. With
// `fitWidth`, a group wider than the screen narrows to it instead. The anchors stay, so the group stays in
// its corner. Runs in LateUpdate, so a resize is laid out before the frame is drawn.
class ShrinkWithScreen : public rt::Component {
public:
    rt::Vec2 referenceSize{1280.0f, 720.0f};
    float maxWidthShare = 0.3f;
    float minScale = 0.4f;
    bool fitWidth = false;
    float marginDp = 12.0f;

    // Pixels per layout unit, as last applied.
    float factor() const { return factor_; }

protected:
    void Start() override;
    void LateUpdate() override;

private:
    struct RectBase {
        rt::Ref<rt::RectTransform> rect;
        rt::Vec2 position, size;
    };
    struct TextBase {
        rt::Ref<rt::Text> text;
        float size = 0.0f;
    };
    void Collect(rt::GameObject& object);

    std::vector<RectBase> rects_;
    std::vector<TextBase> texts_;
    float groupWidth_ = 0.0f;
    float smallestTarget_ = 0.0f;  // the lowest button of the group, in layout units; 0: none
    float factor_ = 1.0f;
    float width_ = 0.0f;
};

}  // namespace orbisto::app

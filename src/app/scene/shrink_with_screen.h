// Shrinks a group of screen-space controls on screens smaller than the one it was laid out for.
#pragma once

#include "platform/runtime/component.h"
#include "platform/runtime/math.h"
#include "platform/runtime/ref.h"
#include "platform/runtime/ui.h"

#include <vector>

namespace orbisto::app {

// The factor for a group `groupWidth` wide (layout pixels) on a screen of `width` x `height`: 1 at or above
// the reference size; below it, the screen's share of the reference, and at most `maxWidthShare` of the
// screen's width for the group; never below `minScale`.
float ShrinkFactor(float width, float height, rt::Vec2 referenceSize, float groupWidth, float maxWidthShare,
                   float minScale);

// On the group's root object: scales the positions and sizes of every rectangle of the subtree and its text
// sizes by ShrinkFactor, from the values they had when the component started. The anchors stay, so the
// group stays in its corner. Runs in LateUpdate, so a resize is laid out before the frame is drawn.
class ShrinkWithScreen : public rt::Component {
public:
    rt::Vec2 referenceSize{1280.0f, 720.0f};
    float maxWidthShare = 0.3f;
    float minScale = 0.4f;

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
    float factor_ = 1.0f;
};

}  // namespace orbisto::app

// UI widget components as data: rectangles, text, images, slider, text input, button, aspect-ratio fitter.
#pragma once

#include "platform/runtime/component.h"
#include "platform/runtime/event.h"
#include "platform/runtime/math.h"
#include "platform/runtime/texture.h"

#include <string>

namespace orbisto::rt {

struct Rect {
    float x = 0, y = 0, width = 0, height = 0;  // x, y: the bottom-left corner
    bool Contains(Vec2 p) const { return p.x >= x && p.x <= x + width && p.y >= y && p.y <= y + height; }
    Vec2 center() const { return {x + width * 0.5f, y + height * 0.5f}; }
};

// A rectangle laid out in its parent rectangle (the nearest ancestor with a RectTransform), or in the
// screen for a root canvas, or in local units on a world-space object (worldSpace true: the renderer draws
// it in 3D with the object's transform, 1 unit = 1 local unit). Screen space has its origin bottom-left.
class RectTransform : public Component {
public:
    Vec2 anchorMin{0.5f}, anchorMax{0.5f};
    Vec2 anchoredPosition{0.0f};
    Vec2 sizeDelta{100.0f};
    Vec2 pivot{0.5f};
    bool worldSpace = false;

    // Stretches to fill the parent.
    void Fill();
    // The rectangle in the parent's space: screen pixels for screen-space UI, local units for world space.
    Rect ComputeRect() const;
    Rect ParentRect() const;
    RectTransform* ParentRectTransform() const;
    // A screen point in this rectangle's local coordinates (origin at the pivot), as a screen-space overlay
    // without a camera converts it.
    Vec2 ScreenPointToLocal(Vec2 screenPoint) const;
};

class Text : public Component {
public:
    enum class Align { Left, Center, Right };
    std::string text;
    Color color{1, 1, 1, 1};
    float fontSize = 28.0f;
    Align align = Align::Center;
};

class Image : public Component {
public:
    SpritePtr sprite;
    Color color{1, 1, 1, 1};
};

// Draws a texture (the video's render texture, the camera picture).
class RawImage : public Component {
public:
    TexturePtr texture;
    Color color{1, 1, 1, 1};
};

class Slider : public Component {
public:
    float minValue = 0.0f;
    float maxValue = 1.0f;
    float value() const { return value_; }
    void SetValue(float v);
    void SetMaxValue(float max);
    // 0..1 along the bar.
    float normalizedValue() const;

private:
    float value_ = 0.0f;
};

class InputField : public Component {
public:
    std::string text;
    Event<const std::string&> onEndEdit;
};

// Click listeners run on the main thread when the UI (or a test, or an input script) clicks the button.
class Button : public Component {
public:
    bool interactable = true;
    Event<> onClick;
    void Click() {
        if (interactable) {
            onClick.Raise();
        }
    }
};

// Sizes its own RectTransform from a width-to-height ratio. Modes by number:
//   0 none; 1 width controls height; 2 height controls width; 3 fit in parent; 4 envelope parent;
//   any other value leaves the size alone.
class AspectRatioFitter : public Component {
public:
    float aspectRatio() const { return aspectRatio_; }
    int aspectMode() const { return aspectMode_; }
    void SetAspectRatio(float ratio);
    void SetAspectMode(int mode);
    // Re-applies the layout (also done every LateUpdate, as the parent may change size).
    void Apply();

protected:
    void LateUpdate() override { Apply(); }

private:
    float aspectRatio_ = 1.0f;
    int aspectMode_ = 0;
};

}  // namespace orbisto::rt

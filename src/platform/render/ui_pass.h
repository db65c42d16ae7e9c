// Draws the screen-space UI of a scene with Dear ImGui and turns fingers into clicks and text edits.
#pragma once

// Supports (each on an active object with a screen-space RectTransform, in hierarchy order, faded by
// UiAlpha; components must be enabled):
//  [x] Text: wrapped to its rectangle's width, aligned left/centre/right, centred vertically, at its
//      fontSize in pixels, in a font with Latin, Cyrillic, punctuation, arrows, shapes and dingbats
//  [x] Image: its sprite's texture tinted by its colour, or a plain colour rectangle without a sprite
//  [x] RawImage: its texture (e.g. the video) tinted by its colour; a plain colour while it has none
//  [x] Slider: a progress bar (track and fill, left to right, by normalizedValue())
//  [x] InputField: an editable one-line text box; its text follows edits, onEndEdit fires when editing ends
//  [x] Button: clicked by a finger pressed and released over it (Button::Click(), so `interactable` is
//      respected); drawn as a rounded box only when its object has no Image/RawImage; darkened while held
//  [x] "focus" trigger: an expanding, fading ring around the animator's rectangle
//  [ ] world-space widgets other than Image/RawImage (see scene_pass.h), scrolling, rich-text tags
// Finger 0 (the lowest id) acts as ImGui's mouse; keys reach text boxes by their rt::Input names
// (backspace, delete, left, right, home, end, return, ...), typed text through AddTextInput().
// Clicks and end-of-edit events run after the frame is drawn, inside Draw().
// Threads: main thread with the renderer's context current. Each UiPass has its own ImGui context.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto::rt {
class Scene;
}

namespace orbisto::render {

class GlSurface;
class TextureCache;

inline constexpr const char* kDefaultUiFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

class UiPass {
public:
    // `window` is the SDL surface the platform layer uses, or null offscreen. A missing font is logged and
    // replaced by ImGui's built-in ASCII font (Cyrillic then shows as '?').
    static std::unique_ptr<UiPass> Create(const std::string& fontPath, float fontPixels, GlSurface* window,
                                          std::string* error);
    ~UiPass();
    UiPass(const UiPass&) = delete;
    UiPass& operator=(const UiPass&) = delete;

    // Draws the scene's screen-space UI over the bound framebuffer of width x height pixels.
    void Draw(rt::Scene& scene, TextureCache& textures, int width, int height);
    void AddTextInput(std::string_view utf8);
    // Whether the UI font has a glyph for every character of the UTF-8 text.
    bool FontHasGlyphs(std::string_view utf8) const;
    bool fontLoaded() const { return fontLoaded_; }

private:
    UiPass() = default;
    struct State;
    std::unique_ptr<State> state_;
    bool fontLoaded_ = false;
};

}  // namespace orbisto::render

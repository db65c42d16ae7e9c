// Draws a scene's UI with Dear ImGui, on the screen and on content in the camera view, and turns fingers
// into clicks and text edits.
#pragma once

// Supports (each on an active object with a RectTransform, in hierarchy order, faded by UiAlpha;
// components must be enabled):
//  [x] Text: wrapped to its rectangle's width, aligned left/centre/right, centred vertically, at its
//      fontSize (pixels on the screen, local units in world space), in a font with Latin, Cyrillic,
//      punctuation, arrows, shapes and dingbats
//  [x] Image: its sprite's texture tinted by its colour, or a plain colour rectangle without a sprite
//  [x] RawImage: its texture (e.g. the video) tinted by its colour; a plain colour while it has none
//  [x] Slider: a progress bar (track and fill, left to right, by normalizedValue())
//  [x] InputField: an editable one-line text box on the screen (its text follows edits, onEndEdit fires
//      when editing ends); in world space its text is shown but not editable
//  [x] Button: clicked by a finger pressed and released over it with nothing else on top (see
//      ui_hit_test.h; Button::Click(), so `interactable` is respected); drawn as a rounded box only
//      when its object has no Image/RawImage; darkened while held, dimmed when not interactable
//  [x] "focus" trigger: an expanding, fading ring around the animator's rectangle
//  [x] world-space UI (RectTransform.worldSpace on it or an ancestor): the same widgets drawn in the
//      object's local x-y plane with the camera's projection, depth-tested against meshes
//  [ ] scrolling, rich-text tags, editing text on world-space fields
// Finger 0 (the lowest id) acts as ImGui's mouse; keys reach text boxes by their rt::Input names
// (backspace, delete, left, right, home, end, return, ...), typed text through AddTextInput().
// Frame: BeginFrame() -> DrawWorld() (optional, inside the 3D pass) -> DrawScreen(). Click and
// end-of-edit listeners run at the end of DrawScreen(), once nothing walks the scene any more.
// Threads: main thread with the renderer's context current. Each UiPass has its own ImGui context.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto::rt {
class Camera;
class Scene;
}  // namespace orbisto::rt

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

    // Starts a UI frame of width x height pixels: input into ImGui, presses and releases on buttons.
    void BeginFrame(rt::Scene& scene, TextureCache& textures, int width, int height);
    // Draws world-space UI into the bound framebuffer as `camera` sees it (depth test on, no depth writes).
    void DrawWorld(const rt::Scene& scene, const rt::Camera& camera);
    // Draws the screen-space UI on top, finishes the frame and runs click and end-of-edit listeners.
    void DrawScreen(rt::Scene& scene);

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

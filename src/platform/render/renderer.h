// The renderer: draws a scene's frame (camera picture, 3D content, UI) offscreen or in a window.
#pragma once

// Renderer: OpenGL ES 3 through EGL (offscreen; works headless on Mesa's software rasteriser) or an
// SDL2 window.
//
// Supports:
//  [x] per frame, in order: the background texture aspect-filled; with the scene's main camera
//      (projection and view from rt::Camera) the meshes, the world-space UI and the particles; then the
//      screen-space UI through Dear ImGui (see scene_pass.h and ui_pass.h)
//  [x] the frame size follows the scene's screen size (rt::Screen), checked at every Render()
//  [x] ReadPixels() of the last frame, for recording and tests
//  [x] UI hit testing installed into the scene's Input by Attach()
//  [ ] several renderers sharing one window; vsync-paced presentation is optional
//
// Cycle: Create() -> Attach(scene) -> each frame SetBackground(cameraTexture) when it changes, then
// Render(scene) (for instance from a Scene::Stage::Render hook) -> ReadPixels() -> destroy.
//
// Threads: create, use and destroy on the main thread; the GL context stays current on it. Lifetime:
// textures and meshes are shared with the scene; the renderer keeps GL copies of them until their CPU
// objects are gone. A scene attached must outlive the renderer or be attached to no renderer after it
// is gone (the hit test hook refers to the scene only, so it stays valid with the scene).

#include "platform/render/rgba_image.h"
#include "platform/render/ui_pass.h"
#include "platform/runtime/texture.h"

#include <memory>
#include <string>
#include <string_view>

namespace orbisto::rt {
class Scene;
}

namespace orbisto::render {

struct RendererOptions {
    bool window = false;  // false: offscreen (headless)
    int width = 1280;
    int height = 720;
    std::string title = "Orbisto";
    bool vsync = true;  // windows only
    std::string fontPath = kDefaultUiFontPath;
    float fontPixels = 40.0f;  // size the font atlas is built at; texts scale from it
};

// Whether a window can be expected: a display is named (DISPLAY, WAYLAND_DISPLAY) or an SDL video
// driver is chosen (SDL_VIDEODRIVER). Windows may still fail to open; fall back to offscreen then.
bool HasDisplay();

class Renderer {
public:
    // Null, with a message naming what failed (no EGL context, no display, shaders), when it cannot start;
    // the message is logged as well.
    static std::unique_ptr<Renderer> Create(const RendererOptions& options, std::string* error = nullptr);
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Sets the scene's screen to the renderer's size (a window's drawable size) and installs the UI hit
    // test in the scene's Input.
    void Attach(rt::Scene& scene);

    // The camera picture drawn behind everything (null: a black background). Read at every Render().
    void SetBackground(rt::TexturePtr texture) { background_ = std::move(texture); }
    const rt::TexturePtr& background() const { return background_; }

    // Draws one frame of the scene at its screen size and shows it in the window. False (logged once)
    // when the context cannot be made current.
    bool Render(rt::Scene& scene);

    // The last frame drawn, rows top to bottom; empty before the first Render().
    RgbaImage ReadPixels() const;

    // Typed text for the focused text box (SDL text events, input scripts).
    void AddTextInput(std::string_view utf8);
    // Whether the UI font has glyphs for every character of the UTF-8 text.
    bool FontHasGlyphs(std::string_view utf8) const;

    bool isWindow() const;
    int width() const { return width_; }
    int height() const { return height_; }
    // How the context was made (EGL platform or SDL video driver) and GL's renderer name.
    const std::string& description() const;

private:
    Renderer();
    bool EnsureTarget(int width, int height);

    struct Gpu;
    std::unique_ptr<Gpu> gpu_;
    rt::TexturePtr background_;
    int width_ = 0, height_ = 0;
    bool drawn_ = false;
    bool currentFailedLogged_ = false;
};

}  // namespace orbisto::render

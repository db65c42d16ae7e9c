// The OpenGL ES 3 context the renderer draws with: offscreen through EGL, or in an SDL2 window.
#pragma once

// Supports:
//  [x] offscreen: EGL on Mesa's surfaceless platform (no display, no GPU: llvmpipe), then an EGL device,
//      then the default display; a context made current without a surface (or with a 1x1 pbuffer)
//  [x] window: SDL2 window with an OpenGL ES 3.0 context (EGL on X11 and Wayland), resizable, high-DPI
//  [ ] several windows, sharing objects between contexts
// Either way the renderer draws into its own framebuffer object; a window only shows the finished frame.
// Threads: create, use and destroy on one thread (the main thread); the context stays current on it.

#include <memory>
#include <string>

namespace orbisto::render {

struct PixelSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

class GlSurface {
public:
    virtual ~GlSurface() = default;
    GlSurface() = default;
    GlSurface(const GlSurface&) = delete;
    GlSurface& operator=(const GlSurface&) = delete;

    virtual bool MakeCurrent() = 0;
    // Shows the default framebuffer (a window swaps; offscreen does nothing).
    virtual void Present() {}
    virtual bool isWindow() const = 0;
    // The window's drawable size in pixels; offscreen surfaces report {0, 0}.
    virtual PixelSize drawableSize() const { return {}; }
    // The window size in screen coordinates (differs from the drawable on high-DPI displays).
    virtual PixelSize windowSize() const { return {}; }
    // For the UI platform layer: the SDL_Window* and SDL_GLContext of a window (null offscreen).
    virtual void* sdlWindow() const { return nullptr; }
    virtual void* sdlGlContext() const { return nullptr; }
    // Which path made the context, and GL's renderer string, e.g. "EGL surfaceless, llvmpipe (LLVM 15...)".
    const std::string& description() const { return description_; }

protected:
    std::string description_;
};

// An offscreen context. Null, with every path tried and why it failed in `error`, when none works.
std::unique_ptr<GlSurface> CreateOffscreenSurface(std::string* error);

// A window of the given size with a context. Null, with SDL's reason in `error` (e.g. no display).
std::unique_ptr<GlSurface> CreateWindowSurface(const std::string& title, int width, int height, bool vsync,
                                               std::string* error);

}  // namespace orbisto::render

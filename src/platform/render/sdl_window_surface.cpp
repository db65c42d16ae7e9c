// An SDL2 window with an OpenGL ES 3.0 context.
#include "platform/render/gl_surface.h"
#include "platform/render/sdl_library.h"

#include <GLES3/gl3.h>
#include <SDL.h>

#include <string>

namespace orbisto::render {
namespace {

// Owns a window, its OpenGL ES context and a hold on SDL's video subsystem as one GlSurface.
// CreateWindowSurface takes the hold, sets the context attributes, makes the window and then the
// context, and hands the three over once they all exist. When a step fails, it undoes the earlier
// ones and returns null with the reason.
class SdlWindowSurface final : public GlSurface {
public:
    // The context must already be current, because glGetString answers for the current context.
    // Either string may come back null and then shows as "?".
    SdlWindowSurface(SdlLibrary library, SDL_Window* window, SDL_GLContext context)
        : library_(std::move(library)), window_(window), context_(context) {
        const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
        description_ = std::string("SDL window (") + SDL_GetCurrentVideoDriver() + "), " + (renderer ? renderer : "?") +
                       ", " + (version ? version : "?");
    }
    ~SdlWindowSurface() override {
        // The context is detached before it is deleted, and deleted before its window. The member
        // library_ is destroyed after this body, so the hold on SDL's video subsystem is given
        // back last.
        SDL_GL_MakeCurrent(window_, nullptr);
        SDL_GL_DeleteContext(context_);
        SDL_DestroyWindow(window_);
    }
    bool MakeCurrent() override { return SDL_GL_MakeCurrent(window_, context_) == 0; }
    void Present() override { SDL_GL_SwapWindow(window_); }
    bool isWindow() const override { return true; }
    PixelSize drawableSize() const override {
        PixelSize s;
        SDL_GL_GetDrawableSize(window_, &s.width, &s.height);
        return s;
    }
    PixelSize windowSize() const override {
        PixelSize s;
        SDL_GetWindowSize(window_, &s.width, &s.height);
        return s;
    }
    void* sdlWindow() const override { return window_; }
    void* sdlGlContext() const override { return context_; }

private:
    SdlLibrary library_;  // keeps SDL's video subsystem up while the window lives
    SDL_Window* window_;
    SDL_GLContext context_;
};

}  // namespace

std::unique_ptr<GlSurface> CreateWindowSurface(const std::string& title, int width, int height, bool vsync,
                                               std::string* error) {
    // EGL on X11 as well, so GL ES entry points resolve the same way as offscreen.
    SDL_SetHint(SDL_HINT_VIDEO_X11_FORCE_EGL, "1");
    std::string why;
    auto library = SdlLibrary::Acquire(&why);
    if (!library) {
        if (error) *error = why;
        return nullptr;
    }
    // SDL reads these attributes while it creates the window and the context, so they have to be
    // set before both.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);  // drawing happens in the renderer's own framebuffer
    SDL_Window* window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                                          SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (window == nullptr) {
        if (error) *error = std::string("SDL_CreateWindow failed: ") + SDL_GetError();
        // Returning here destroys the local library, which gives the hold on SDL back.
        return nullptr;
    }
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (context == nullptr) {
        if (error) *error = std::string("SDL_GL_CreateContext(OpenGL ES 3.0) failed: ") + SDL_GetError();
        SDL_DestroyWindow(window);
        return nullptr;
    }
    SDL_GL_MakeCurrent(window, context);
    // The swap interval applies to the current context, hence the order after SDL_GL_MakeCurrent.
    SDL_GL_SetSwapInterval(vsync ? 1 : 0);
    return std::make_unique<SdlWindowSurface>(std::move(*library), window, context);
}

}  // namespace orbisto::render

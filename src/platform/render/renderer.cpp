// Frame drawing: target framebuffer, passes in order, presentation and read-back.
#include "platform/render/renderer.h"

#include "platform/render/gl_objects.h"
#include "platform/render/gl_surface.h"
#include "platform/render/gpu_caches.h"
#include "platform/render/scene_pass.h"
#include "platform/render/ui_hit_test.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

#include <GLES3/gl3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orbisto::render {

// Draws a scene into a framebuffer of its own and, for a window, copies the result to the screen.
// Create sets up the surface first, because the passes and the target need its GL context. Render
// refits the target to the scene's screen size, runs the passes back to front, presents and then
// trims the caches. ReadPixels reads the same framebuffer, so it works with or without a window,
// but only after a Render at the current target size. HasDisplay just tests environment variables,
// counting an empty one as unset.
bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// Declared in this order so that GL objects go before the context that owns them.
struct Renderer::Gpu {
    std::unique_ptr<GlSurface> surface;
    GlFramebuffer framebuffer;
    GlRenderbuffer color, depth;
    std::unique_ptr<ScenePass> scenePass;
    std::unique_ptr<UiPass> uiPass;
    TextureCache textures;
    MeshCache meshes;

    // GL objects can only be deleted with their context current, so this is done by hand before
    // the members are destroyed. The surface goes last, also because the UI pass was given a raw
    // pointer to it. After a Create that failed early, surface and passes are null and their steps
    // do nothing.
    ~Gpu() {
        if (surface) surface->MakeCurrent();
        uiPass.reset();
        scenePass.reset();
        // Assigning an empty cache destroys all entries now, while the context is current.
        textures = TextureCache();
        meshes = MeshCache();
        framebuffer.Reset();
        color.Reset();
        depth.Reset();
    }
};

Renderer::Renderer() : gpu_(std::make_unique<Gpu>()) {}

Renderer::~Renderer() = default;

std::unique_ptr<Renderer> Renderer::Create(const RendererOptions& options, std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<Renderer> {
        rt::Log::Error("Renderer: " + why);
        if (error) *error = why;
        return nullptr;
    };
    if (options.width <= 0 || options.height <= 0 || options.width > 16384 || options.height > 16384) {
        return fail("frame size " + std::to_string(options.width) + "x" + std::to_string(options.height) +
                    " is out of range (1..16384)");
    }
    // Owned from here on, so each failing return below also releases what was already built.
    std::unique_ptr<Renderer> r(new Renderer());
    std::string why;
    r->gpu_->surface = options.window
                           ? CreateWindowSurface(options.title, options.width, options.height, options.vsync, &why)
                           : CreateOffscreenSurface(&why);
    if (!r->gpu_->surface) return fail(why);
    r->gpu_->scenePass = ScenePass::Create(&why);
    if (!r->gpu_->scenePass) return fail(why);
    r->gpu_->uiPass = UiPass::Create(options.fontPath, options.fontPixels,
                                     r->gpu_->surface->isWindow() ? r->gpu_->surface.get() : nullptr, &why);
    if (!r->gpu_->uiPass) return fail(why);
    // The requested size is only a fallback for a window: if the drawable reports a different
    // pixel size, such as 800x1600 for a requested 400x800, the target takes that one.
    PixelSize size{options.width, options.height};
    if (r->gpu_->surface->isWindow()) {
        const PixelSize drawable = r->gpu_->surface->drawableSize();
        if (drawable.width > 0 && drawable.height > 0) size = drawable;
    }
    if (!r->EnsureTarget(size.width, size.height)) return fail("the frame buffer could not be made");
    rt::Log::Info("Renderer: " + r->gpu_->surface->description());
    return r;
}

bool Renderer::EnsureTarget(int width, int height) {
    // The framebuffer is tested as well as the size, since a failed attempt leaves it empty while
    // width_ and height_ keep their earlier values; the next call then tries again.
    if (width == width_ && height == height_ && gpu_->framebuffer) return true;
    Gpu& g = *gpu_;
    g.framebuffer = GlFramebuffer::Create();
    g.color = GlRenderbuffer::Create();
    g.depth = GlRenderbuffer::Create();
    glBindRenderbuffer(GL_RENDERBUFFER, g.color.name());
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, g.depth.name());
    // Depth and stencil share one renderbuffer, which is why it is attached at the combined
    // attachment point below.
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, width, height);
    glBindFramebuffer(GL_FRAMEBUFFER, g.framebuffer.name());
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, g.color.name());
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, g.depth.name());
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (!complete) {
        rt::Log::Error("Renderer: frame buffer of " + std::to_string(width) + "x" + std::to_string(height) +
                       " is incomplete");
        g.framebuffer.Reset();
        return false;
    }
    width_ = width;
    height_ = height;
    // New storage has undefined contents, so ReadPixels must return an empty image until the next
    // Render has drawn.
    drawn_ = false;
    return true;
}

void Renderer::Attach(rt::Scene& scene) {
    scene.screen().SetSize(width_, height_);
    // A compositor that scales its output (a phone's shell) gives the window more pixels than coordinates.
    const PixelSize window = gpu_->surface->windowSize();
    // A target 1080 pixels wide in a window 360 units wide gives a density of 3. A window width of
    // 0 leaves the density alone and avoids dividing by zero.
    if (window.width > 0) scene.screen().SetDensity(static_cast<float>(width_) / static_cast<float>(window.width));
    InstallUiHitTest(scene);
}

bool Renderer::Render(rt::Scene& scene) {
    Gpu& g = *gpu_;
    if (!g.surface->MakeCurrent()) {
        // Render runs once per frame, so a lasting failure is logged only the first time.
        if (!currentFailedLogged_) rt::Log::Error("Renderer: the GL context could not be made current");
        currentFailedLogged_ = true;
        return false;
    }
    // A screen size of 0 becomes 1, so the target has at least one pixel.
    const int w = std::clamp(scene.screen().width(), 1, 16384);
    const int h = std::clamp(scene.screen().height(), 1, 16384);
    if (!EnsureTarget(w, h)) return false;

    glBindFramebuffer(GL_FRAMEBUFFER, g.framebuffer.name());
    glViewport(0, 0, w, h);
    // glClear obeys both the scissor box and the depth mask, so state left by an earlier pass
    // could keep parts of the old image or depth.
    glDisable(GL_SCISSOR_TEST);
    glDepthMask(GL_TRUE);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    // Get returns 0 for a null texture, so background_ is dereferenced only when it is set.
    if (const unsigned int tex = g.textures.Get(background_); tex != 0) {
        g.scenePass->DrawBackground(tex, background_->width(), background_->height(), w, h);
    }
    g.uiPass->BeginFrame(scene, g.textures, w, h);
    // Without a main camera the three world passes are skipped, but the screen UI is still drawn.
    // Their order matters: world UI is drawn over the meshes, and particles come after both.
    if (const rt::Camera* camera = rt::Camera::Main(scene)) {
        g.scenePass->DrawMeshes(scene, *camera, g.textures, g.meshes);
        g.uiPass->DrawWorld(scene, *camera);
        g.scenePass->DrawParticles(scene, *camera);
    }
    g.uiPass->DrawScreen(scene);
    drawn_ = true;

    if (g.surface->isWindow()) {
        const PixelSize drawable = g.surface->drawableSize();
        glBindFramebuffer(GL_READ_FRAMEBUFFER, g.framebuffer.name());
        // Framebuffer 0 is the window's own. The blit stretches the image if the drawable differs
        // from w x h; linear filtering is allowed because only colour is copied.
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        glViewport(0, 0, drawable.width, drawable.height);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glBlitFramebuffer(0, 0, w, h, 0, 0, drawable.width, drawable.height, GL_COLOR_BUFFER_BIT, GL_LINEAR);
        g.surface->Present();
    }
    // Must follow all drawing, since GL names returned by the caches hold only until the next
    // Collect.
    g.textures.Collect();
    g.meshes.Collect();
    return true;
}

// Returns an empty image if nothing was drawn yet, the target is gone or the context can't be made
// current.
RgbaImage Renderer::ReadPixels() const {
    RgbaImage image;
    if (!drawn_ || !gpu_->framebuffer || !gpu_->surface->MakeCurrent()) return image;
    image.width = width_;
    image.height = height_;
    const size_t row = static_cast<size_t>(width_) * 4;
    std::vector<uint8_t> bottomUp(row * static_cast<size_t>(height_));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, gpu_->framebuffer.name());
    // Rows are copied below as exactly width * 4 bytes, so GL must write them without padding.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
    image.pixels.resize(bottomUp.size());
    // GL delivers the bottom row first and the image wants the top row first: with height 3,
    // output row 0 comes from row 2.
    for (int y = 0; y < height_; ++y) {
        std::memcpy(image.pixels.data() + static_cast<size_t>(y) * row,
                    bottomUp.data() + static_cast<size_t>(height_ - 1 - y) * row, row);
    }
    return image;
}

void Renderer::AddTextInput(std::string_view utf8) {
    gpu_->uiPass->AddTextInput(utf8);
}

bool Renderer::FontHasGlyphs(std::string_view utf8) const {
    return gpu_->uiPass->FontHasGlyphs(utf8);
}

bool Renderer::isWindow() const {
    return gpu_->surface->isWindow();
}

const std::string& Renderer::description() const {
    return gpu_->surface->description();
}

}  // namespace orbisto::render

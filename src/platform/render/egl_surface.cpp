// Offscreen OpenGL ES 3 contexts through EGL: surfaceless Mesa first, then a device, then the default display.
#include "platform/render/gl_surface.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orbisto::render {
namespace {

// Finds a way to an OpenGL ES 3 context that needs no window. CreateOffscreenSurface() goes
// through the display sources in order and hands each display to MakeContext(), which initialises
// it, picks a config, makes the context current and wraps it in an EglOffscreenSurface. The first
// success ends the search; reasons for failure are gathered into one error text. DisplayCounts is
// shared by all these surfaces: MakeContext() adds a use after eglInitialize, and either its
// failure path or the surface's destructor takes it back.
std::string EglErrorText(const char* what) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%s failed (EGL error 0x%04x)", what, static_cast<unsigned>(eglGetError()));
    return buffer;
}

// Matches whole names in a space-separated list, since a plain substring search would also accept
// a longer name that contains this one. With name "A_b" and list "A_bc A_b", the hit at 0 is
// followed by 'c' and rejected, while the hit at 5 is accepted. A null list, which eglQueryString
// returns on error, holds nothing.
bool HasExtension(const char* list, const char* name) {
    if (list == nullptr) return false;
    const size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
        const bool startOk = p == list || p[-1] == ' ';
        const bool endOk = p[n] == '\0' || p[n] == ' ';
        if (startOk && endOk) return true;
    }
    return false;
}

// eglTerminate ends a display for every user in the process, so displays are counted and terminated
// only when the last offscreen surface on them goes.
class DisplayCounts {
public:
    static void Acquire(EGLDisplay d) {
        std::lock_guard lock(mutex());
        ++counts()[d];
    }
    static void Release(EGLDisplay d) {
        std::lock_guard lock(mutex());
        auto it = counts().find(d);
        // With two surfaces on one display the count is 2: the first release leaves 1 and the
        // display running, the second reaches 0, drops the entry and terminates it. A display
        // without an entry is left alone.
        if (it != counts().end() && --it->second == 0) {
            counts().erase(it);
            eglTerminate(d);
        }
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::map<EGLDisplay, int>& counts() {
        static std::map<EGLDisplay, int> c;
        return c;
    }
};

class EglOffscreenSurface final : public GlSurface {
public:
    // Takes over the context, the pbuffer and the one count MakeContext() has already acquired for
    // the display. Nothing is acquired here, so constructing one without that count would
    // unbalance the destructor's Release().
    EglOffscreenSurface(EGLDisplay display, EGLContext context, EGLSurface pbuffer, std::string description)
        : display_(display), context_(context), pbuffer_(pbuffer) {
        description_ = std::move(description);
    }
    ~EglOffscreenSurface() override {
        // EGL puts off destroying a context or surface that is still current, so both are unbound
        // first. The count goes after the destroy calls, which need an initialised display. Any
        // other context current on this thread is unbound too and needs MakeCurrent() again.
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (pbuffer_ != EGL_NO_SURFACE) eglDestroySurface(display_, pbuffer_);
        eglDestroyContext(display_, context_);
        DisplayCounts::Release(display_);
        eglReleaseThread();
    }
    bool MakeCurrent() override { return eglMakeCurrent(display_, pbuffer_, pbuffer_, context_) == EGL_TRUE; }
    bool isWindow() const override { return false; }

private:
    EGLDisplay display_;
    EGLContext context_;
    EGLSurface pbuffer_;
};

// Makes a context on an initialised display; null with the cause in `error` (the display is released then).
std::unique_ptr<GlSurface> MakeContext(EGLDisplay display, const std::string& path, std::string& error) {
    EGLint major = 0, minor = 0;
    if (eglInitialize(display, &major, &minor) != EGL_TRUE) {
        error = path + ": " + EglErrorText("eglInitialize");
        return nullptr;
    }
    // Counted only once eglInitialize has succeeded, so the return above has nothing to give back.
    // Every failure from here on must leave through fail(), or the display would never be
    // terminated.
    DisplayCounts::Acquire(display);
    auto fail = [&](std::string why) -> std::unique_ptr<GlSurface> {
        error = path + ": " + std::move(why);
        DisplayCounts::Release(display);
        return nullptr;
    };
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) return fail(EglErrorText("eglBindAPI(OpenGL ES)"));

    const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
    const bool surfaceless = HasExtension(extensions, "EGL_KHR_surfaceless_context");
    // A surface type of 0 accepts configs of any surface type. Leaving the attribute out would
    // differ: its default is EGL_WINDOW_BIT, which an offscreen display may not offer. The colour
    // sizes are minimums, not exact values.
    const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE,
                                       EGL_OPENGL_ES3_BIT,
                                       EGL_SURFACE_TYPE,
                                       surfaceless ? 0 : EGL_PBUFFER_BIT,
                                       EGL_RED_SIZE,
                                       8,
                                       EGL_GREEN_SIZE,
                                       8,
                                       EGL_BLUE_SIZE,
                                       8,
                                       EGL_ALPHA_SIZE,
                                       8,
                                       EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configCount = 0;
    if (eglChooseConfig(display, configAttributes, &config, 1, &configCount) != EGL_TRUE || configCount < 1) {
        return fail("no RGBA8 OpenGL ES 3 config");
    }
    const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 0, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
    if (context == EGL_NO_CONTEXT) return fail(EglErrorText("eglCreateContext(OpenGL ES 3.0)"));

    EGLSurface pbuffer = EGL_NO_SURFACE;
    // Without the surfaceless extension a context can only become current with a surface, so a 1x1
    // pbuffer fills that role.
    if (!surfaceless) {
        const EGLint pbufferAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        pbuffer = eglCreatePbufferSurface(display, config, pbufferAttributes);
        if (pbuffer == EGL_NO_SURFACE) {
            eglDestroyContext(display, context);
            return fail(EglErrorText("eglCreatePbufferSurface"));
        }
    }
    if (eglMakeCurrent(display, pbuffer, pbuffer, context) != EGL_TRUE) {
        // The text is built before the cleanup, because eglGetError reports on the most recent EGL
        // call and the destroy calls would replace the cause.
        const std::string why = EglErrorText("eglMakeCurrent");
        if (pbuffer != EGL_NO_SURFACE) eglDestroySurface(display, pbuffer);
        eglDestroyContext(display, context);
        return fail(why);
    }
    // glGetString needs the context made current above. It may return null, which must not reach
    // the string concatenation, hence the "?" fallbacks.
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    std::string description = "EGL " + path + ", " + (renderer ? renderer : "?") + ", " + (version ? version : "?");
    return std::make_unique<EglOffscreenSurface>(display, context, pbuffer, std::move(description));
}

}  // namespace

std::unique_ptr<GlSurface> CreateOffscreenSurface(std::string* error) {
    std::vector<std::string> failures;
    // Queried without a display, this lists what EGL itself offers. It is null where EGL has no
    // client extensions, and HasExtension() then answers false.
    const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    std::string why;

    // The extension is checked as well as the pointer, because eglGetProcAddress may return a
    // non-null address for a function that is not supported.
    if (getPlatformDisplay != nullptr && HasExtension(clientExtensions, "EGL_MESA_platform_surfaceless")) {
        EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (d == EGL_NO_DISPLAY) {
            failures.push_back("surfaceless: " + EglErrorText("eglGetPlatformDisplay"));
        } else if (auto s = MakeContext(d, "surfaceless", why)) {
            return s;
        } else {
            failures.push_back(why);
        }
    } else {
        failures.push_back("surfaceless: EGL_MESA_platform_surfaceless not offered");
    }

    auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    if (getPlatformDisplay != nullptr && queryDevices != nullptr &&
        HasExtension(clientExtensions, "EGL_EXT_platform_device")) {
        EGLDeviceEXT devices[8];
        EGLint count = 0;
        if (queryDevices(8, devices, &count) == EGL_TRUE && count > 0) {
            // The query is limited to the 8 array slots, so count never runs past them. Devices
            // are tried in EGL's order until one yields a context.
            for (EGLint i = 0; i < count; ++i) {
                EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
                if (d == EGL_NO_DISPLAY) continue;
                if (auto s = MakeContext(d, "device " + std::to_string(i), why)) return s;
                failures.push_back(why);
            }
        } else {
            failures.push_back("device: no EGL devices");
        }
    }

    EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (d == EGL_NO_DISPLAY) {
        failures.push_back("default display: " + EglErrorText("eglGetDisplay"));
    } else if (auto s = MakeContext(d, "default display", why)) {
        return s;
    } else {
        failures.push_back(why);
    }

    if (error != nullptr) {
        std::string text = "No OpenGL ES 3 context could be made offscreen (";
        for (size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
        *error = text + "). Install Mesa's EGL and DRI drivers (libegl-mesa0, libgl1-mesa-dri) for software rendering.";
    }
    return nullptr;
}

}  // namespace orbisto::render

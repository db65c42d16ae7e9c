// The SDL2 event pump that feeds a scene's Input and Screen (windowed runs).
#pragma once

// Supports:
//  [x] mouse: the left button is finger 0 (down, moves, up; the lowest free id should a touch hold 0);
//      motion without a button moves the pointer
//  [x] touch: each SDL finger becomes a finger with the lowest free id (the mouse's 0 included), kept
//      while it is down; touch-emulated mouse events are ignored so a touch counts once
//  [x] a finger pressed and released between two frames is still seen down for one frame
//  [x] the pointer follows the lowest finger while one is down (a touch screen has no mouse)
//  [x] desktop pinch: the wheel with Ctrl held goes to Input::AddWheel (wheel away from the user =
//      fingers spreading = zoom in, so the delta fed is the negated wheel)
//  [x] keys by name: "escape" (also the Android back key), digits "0".."9", letters "a".."z", and
//      SDL's other key names in lower case ("space", "return", "backspace", "left ctrl", ...)
//  [x] typed text (SDL text input) to a text sink, e.g. Renderer::AddTextInput
//  [x] window resize -> Screen::SetSize with the drawable size (the orientation notice follows; a
//      compositor's rotation of a phone's screen arrives as such a resize) and Screen::SetDensity with
//      the drawable's pixels per window coordinate (a compositor's output scale, e.g. 2 on a phone)
//      window close or quit -> Scene::RequestQuit()
//  [ ] game controllers, several windows
// Coordinates become pixels of the drawable with the origin bottom-left, as the UI uses them.
// Threads: main thread only (SDL's event queue). Lifetime: holds SDL's video subsystem while it lives.

#include "platform/render/sdl_library.h"
#include "platform/runtime/math.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace orbisto::rt {
class Scene;
}

namespace orbisto::render {

class SdlInput {
public:
    // Empty, with SDL's reason in `error`, when SDL's video subsystem cannot start (no display).
    static std::optional<SdlInput> Create(std::string* error);

    // Call before each scene.Tick(): drains SDL's events into the scene's Input and Screen.
    void Pump(rt::Scene& scene);
    void SetTextSink(std::function<void(const std::string&)> sink) { textSink_ = std::move(sink); }
    // The screen's density from now on, whatever the window system reports (--display-scale).
    void ForceDensity(float density) { forcedDensity_ = density; }

    // The rt::Input name of an SDL key code (exposed for tests); "" for keys without a name.
    static std::string KeyName(int32_t sdlKeycode);

private:
    explicit SdlInput(SdlLibrary library) : library_(std::move(library)) {}
    struct Contact {
        int id = 0;
        rt::Vec2 position{0.0f};
        bool lifted = false;  // released before any frame saw it: dropped after the next frame
    };
    int FreeId() const;
    void Lift(std::map<int64_t, Contact>::iterator it);

    SdlLibrary library_;
    std::map<int64_t, Contact> contacts_;  // key: SDL finger id, or kMouse for the left button
    std::set<int64_t> seen_;               // contacts the last frame saw down
    std::function<void(const std::string&)> textSink_;
    float forcedDensity_ = 0.0f;  // 0: the drawable's pixels per window coordinate
};

}  // namespace orbisto::render

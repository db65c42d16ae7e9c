// Per-frame input: keys by name, fingers (touch or mouse), pointer, and the screen with its orientation.
#pragma once

#include "platform/runtime/event.h"
#include "platform/runtime/math.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace orbisto::rt {

enum class ScreenOrientation { Unknown, Portrait, PortraitUpsideDown, LandscapeLeft, LandscapeRight };
const char* ToString(ScreenOrientation orientation);

// One finger of the current frame. A finger lifted in this frame is still listed once, with down false and
// wasDown true.
struct Finger {
    int id = 0;
    Vec2 screenPosition{0.0f};      // pixels, origin bottom-left (as the UI's screen space)
    Vec2 lastScreenPosition{0.0f};  // position in the previous frame
    bool down = false;              // down in this frame
    bool wasDown = false;           // down in the previous frame
    bool startedOverGui = false;
    bool isOverGui = false;
};

// Feeders (SDL events, an input script, tests) write the raw state between frames; the frame loop calls
// BeginFrame() first thing, which turns it into this frame's edges. Main thread only.
class Input {
public:
    // Raw state, written by feeders.
    void SetKey(const std::string& name, bool down);
    void PressKey(const std::string& name) { SetKey(name, true); }
    void ReleaseKey(const std::string& name) { SetKey(name, false); }
    // Replaces the raw fingers (id -> position) that are down now.
    void SetFingers(std::vector<std::pair<int, Vec2>> fingersDown);
    void SetPointer(const Vec2& position) { pointer_ = position; }
    void AddWheel(float delta) { wheelRaw_ += delta; }

    // Turns raw state into this frame's view.
    void BeginFrame();

    // While a text field has keyboard focus its key presses belong to it: from the next BeginFrame() on,
    // components see no key but the back key ("escape"), and a key pressed during the focus stays unseen
    // until it is released. Set by the UI layer after each frame's widgets.
    void SetTextFieldFocus(bool focused) { textFieldFocus_ = focused; }
    bool textFieldFocus() const { return textFieldFocus_; }
    // The keys as they are, text field or not: for the UI layer that feeds the text field.
    bool GetRawKey(const std::string& name) const { return rawNow_.contains(name); }

    // This frame's view, read by components. Key names: "escape", "1", "2", ..., "a", "space".
    bool GetKey(const std::string& name) const { return keysNow_.contains(name); }
    bool GetKeyDown(const std::string& name) const { return keysNow_.contains(name) && !keysPrev_.contains(name); }
    bool GetKeyUp(const std::string& name) const { return !keysNow_.contains(name) && keysPrev_.contains(name); }
    const std::vector<Finger>& fingers() const { return fingers_; }
    Vec2 pointerPosition() const { return pointer_; }
    float wheelDelta() const { return wheel_; }

    // UI hit test used to mark fingers over UI elements; set by the UI layer.
    std::function<bool(Vec2)> isOverGui;

private:
    std::set<std::string> keysRaw_, keysNow_, keysPrev_;
    std::set<std::string> rawNow_, rawPrev_;  // the frame's keys before the text field takes its share
    std::set<std::string> keysForTextField_;  // pressed or held during a text field's focus, until released
    bool textFieldFocus_ = false;
    std::set<std::string> pressedSinceLastFrame_;  // a press and release between two frames still counts
    std::vector<std::pair<int, Vec2>> fingersRaw_;
    std::vector<Finger> fingers_;
    Vec2 pointer_{0.0f};
    float wheelRaw_ = 0.0f;
    float wheel_ = 0.0f;
};

// Screen size in pixels and its orientation (portrait when taller than wide; which way up as the window
// system reports it, else portrait or landscape-left). The orientation-change event is raised in the frame
// loop's input stage of the frame in which a new size or a report changes the orientation.
class Screen {
public:
    int width() const { return width_; }
    int height() const { return height_; }
    ScreenOrientation orientation() const { return orientation_; }
    // Pixels per density-independent unit (dp): 1 on a desktop monitor, 2 or 3 on a phone. The UI lays
    // out in dp, so controls keep their physical size and touch targets stay large enough to hit.
    float density() const { return density_; }
    // Takes effect at the next frame's input stage.
    void SetSize(int width, int height);
    // Ignored unless finite and within 0.5..8; takes effect at the next frame's input stage.
    void SetDensity(float density);
    // Forces an orientation (tests, devices that report one); raises the event like a size change would.
    void SetOrientation(ScreenOrientation orientation);
    void BeginFrame();

    Event<ScreenOrientation> orientationChanged;

private:
    int width_ = 1280, height_ = 720;
    int pendingWidth_ = 1280, pendingHeight_ = 720;
    float density_ = 1.0f, pendingDensity_ = 1.0f;
    ScreenOrientation orientation_ = ScreenOrientation::LandscapeLeft;
    ScreenOrientation pendingOrientation_ = ScreenOrientation::LandscapeLeft;
};

}  // namespace orbisto::rt

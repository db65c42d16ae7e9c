// Per-frame input and screen.
#include "platform/runtime/input.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace orbisto::rt {

// Turns raw input and screen reports into one steady view per frame. Feeders write key, finger and
// wheel state between frames; Input::BeginFrame() compares it with the last frame's to find
// presses, releases and lifted fingers, and holds back keys that belong to a focused text field.
// Screen likewise keeps size, density and orientation pending until its own BeginFrame(), which
// raises the event when the orientation differs.
const char* ToString(ScreenOrientation orientation) {
    switch (orientation) {
        case ScreenOrientation::Portrait:
            return "Portrait";
        case ScreenOrientation::PortraitUpsideDown:
            return "PortraitUpsideDown";
        case ScreenOrientation::LandscapeLeft:
            return "LandscapeLeft";
        case ScreenOrientation::LandscapeRight:
            return "LandscapeRight";
        case ScreenOrientation::Unknown:
            break;
    }
    return "Unknown";
}

void Input::SetKey(const std::string& name, bool down) {
    if (down) {
        keysRaw_.insert(name);
        // Remembered separately, because a release before the next BeginFrame() erases the name
        // from keysRaw_ and the press would be lost.
        pressedSinceLastFrame_.insert(name);
    } else {
        keysRaw_.erase(name);
    }
}

void Input::SetFingers(std::vector<std::pair<int, Vec2>> fingersDown) {
    fingersRaw_ = std::move(fingersDown);
}

void Input::BeginFrame() {
    rawPrev_ = rawNow_;
    rawNow_ = keysRaw_;
    for (const auto& name : pressedSinceLastFrame_) {
        // Pressed and released between two frames: down this frame, up the next.
        if (!rawPrev_.contains(name)) {
            rawNow_.insert(name);
        }
    }
    pressedSinceLastFrame_.clear();
    // Released keys leave the set before new claims are made. A key still held when focus ends
    // stays in it, so components don't see a sudden press.
    std::erase_if(keysForTextField_, [&](const std::string& name) { return !rawNow_.contains(name); });
    if (textFieldFocus_) {
        // Claims held keys as well as new ones; a key held when focus arrives reads as released to
        // components.
        for (const auto& name : rawNow_) {
            if (name != "escape") {
                keysForTextField_.insert(name);
            }
        }
    }
    keysPrev_ = keysNow_;
    keysNow_.clear();
    for (const auto& name : rawNow_) {
        if (!keysForTextField_.contains(name)) {
            keysNow_.insert(name);
        }
    }
    wheel_ = wheelRaw_;
    wheelRaw_ = 0.0f;

    std::map<int, Finger> previous;
    for (const auto& f : fingers_) {
        // An entry already reported as lifted is not carried over, so a lift shows for one frame
        // and a reused id starts a new touch.
        if (f.down) {
            previous[f.id] = f;
        }
    }
    std::vector<Finger> now;
    for (const auto& [id, pos] : fingersRaw_) {
        Finger f;
        f.id = id;
        f.screenPosition = pos;
        f.down = true;
        f.isOverGui = isOverGui && isOverGui(pos);
        if (auto it = previous.find(id); it != previous.end()) {
            f.wasDown = true;
            f.lastScreenPosition = it->second.screenPosition;
            f.startedOverGui = it->second.startedOverGui;
            // What is left in the map after this loop was down last frame and is gone now.
            previous.erase(it);
        } else {
            f.lastScreenPosition = pos;
            f.startedOverGui = f.isOverGui;
        }
        now.push_back(f);
    }
    for (auto& [id, f] : previous) {
        // Lifted in this frame: listed once more, not down now, down before.
        f.lastScreenPosition = f.screenPosition;
        f.down = false;
        f.wasDown = true;
        f.isOverGui = isOverGui && isOverGui(f.screenPosition);
        now.push_back(f);
    }
    std::sort(now.begin(), now.end(), [](const Finger& a, const Finger& b) { return a.id < b.id; });
    fingers_ = std::move(now);
}

void Screen::SetSize(int width, int height) {
    pendingWidth_ = width;
    pendingHeight_ = height;
    // A reported orientation of the same shape stays (which way up the size cannot tell).
    const bool portrait = height > width;
    const bool reportedPortrait = pendingOrientation_ == ScreenOrientation::Portrait ||
                                  pendingOrientation_ == ScreenOrientation::PortraitUpsideDown;
    // With LandscapeLeft pending, 1080x1920 gives Portrait; with LandscapeRight pending, 1920x1080
    // changes nothing. A square size counts as landscape.
    if (pendingOrientation_ == ScreenOrientation::Unknown || portrait != reportedPortrait)
        pendingOrientation_ = portrait ? ScreenOrientation::Portrait : ScreenOrientation::LandscapeLeft;
}

void Screen::SetDensity(float density) {
    if (std::isfinite(density) && density >= 0.5f && density <= 8.0f) pendingDensity_ = density;
}

void Screen::SetOrientation(ScreenOrientation orientation) {
    pendingOrientation_ = orientation;
}

void Screen::BeginFrame() {
    width_ = pendingWidth_;
    height_ = pendingHeight_;
    density_ = pendingDensity_;
    // Size and density are stored first, so handlers of the event read the new values. Changes
    // that cancel out between two frames raise nothing.
    if (pendingOrientation_ != orientation_) {
        orientation_ = pendingOrientation_;
        orientationChanged.Raise(orientation_);
    }
}

}  // namespace orbisto::rt

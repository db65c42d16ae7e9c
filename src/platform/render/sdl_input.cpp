// SDL2 events into rt::Input and rt::Screen.
#include "platform/render/sdl_input.h"

#include "platform/runtime/scene.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <vector>

namespace orbisto::render {
namespace {

// Turns queued SDL events into key, pointer, finger, screen and quit changes on the scene, one
// Pump() per frame. Mouse and touch share a contact table keyed by SDL finger id, with kMouse
// reserved for the left button, and each contact carries a small id that is reported to Input. A
// press and release arriving in the same pump still show as down for one frame: the contact is
// marked lifted, reported once and dropped by the next Pump(). seen_ holds the contacts already
// reported as down, which decides between that delay and immediate removal.
constexpr int64_t kMouse = INT64_MIN;  // SDL finger ids are never this

// Drawable pixels per window coordinate, and the drawable height, of the event's window.
struct WindowScale {
    float sx = 1.0f, sy = 1.0f;
    int drawableHeight = 0;
    int drawableWidth = 0;
};

// Keeps the scene's screen size and a scale of 1 when the window id is unknown or a queried size
// is zero. An 800x600 window with a 1600x1200 drawable gives sx = sy = 2.
WindowScale ScaleOf(uint32_t windowId, const rt::Scene& scene) {
    WindowScale s;
    s.drawableWidth = const_cast<rt::Scene&>(scene).screen().width();
    s.drawableHeight = const_cast<rt::Scene&>(scene).screen().height();
    SDL_Window* window = SDL_GetWindowFromID(windowId);
    if (window == nullptr) return s;
    int ww = 0, wh = 0, dw = 0, dh = 0;
    SDL_GetWindowSize(window, &ww, &wh);
    SDL_GL_GetDrawableSize(window, &dw, &dh);
    if (ww > 0 && wh > 0 && dw > 0 && dh > 0) {
        s.sx = static_cast<float>(dw) / ww;
        s.sy = static_cast<float>(dh) / wh;
        s.drawableWidth = dw;
        s.drawableHeight = dh;
    }
    return s;
}

}  // namespace

std::optional<SdlInput> SdlInput::Create(std::string* error) {
    auto library = SdlLibrary::Acquire(error);
    if (!library) return std::nullopt;
    // The library handle moves into the returned object, tying its lifetime to the input's.
    return SdlInput(std::move(*library));
}

// Keys outside the switch get SDL's own name in lower case, so SDLK_LEFT gives "left". Android's
// back key shares "escape". A key SDL has no name for gives an empty string, which Pump() skips.
std::string SdlInput::KeyName(int32_t code) {
    switch (code) {
        case SDLK_ESCAPE:
        case SDLK_AC_BACK:
            return "escape";
        case SDLK_RETURN:
            return "return";
        case SDLK_KP_ENTER:
            return "keypad enter";
        case SDLK_PAGEUP:
            return "pageup";
        case SDLK_PAGEDOWN:
            return "pagedown";
        default:
            break;
    }
    std::string name = SDL_GetKeyName(code);
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes of non-ASCII key names can be where char is signed.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

// The lowest id no contact holds: with 0 and 2 taken it returns 1. Contacts marked lifted but
// still in the table keep theirs.
int SdlInput::FreeId() const {
    std::set<int> used;
    for (const auto& [key, c] : contacts_) used.insert(c.id);
    int id = 0;
    while (used.contains(id)) ++id;
    return id;
}

// The contact stays in the table for one more report; the erase at the start of the next Pump()
// removes it.
void SdlInput::Lift(std::map<int64_t, Contact>::iterator it) {
    it->second.lifted = true;
}

namespace {

// An unknown orientation gives no value, so Pump() leaves the screen's orientation as it was.
std::optional<rt::ScreenOrientation> OrientationOf(SDL_DisplayOrientation orientation) {
    switch (orientation) {
        case SDL_ORIENTATION_PORTRAIT:
            return rt::ScreenOrientation::Portrait;
        case SDL_ORIENTATION_PORTRAIT_FLIPPED:
            return rt::ScreenOrientation::PortraitUpsideDown;
        case SDL_ORIENTATION_LANDSCAPE:  // its right side up: the device turned counter-clockwise
            return rt::ScreenOrientation::LandscapeLeft;
        case SDL_ORIENTATION_LANDSCAPE_FLIPPED:
            return rt::ScreenOrientation::LandscapeRight;
        case SDL_ORIENTATION_UNKNOWN:
            break;
    }
    return std::nullopt;
}

}  // namespace

void SdlInput::Pump(rt::Scene& scene) {
    rt::Input& input = scene.input();
    // Contacts lifted during the last pump have been seen down by one frame: drop them now.
    std::erase_if(contacts_, [](const auto& kv) { return kv.second.lifted; });
    // Releases are collected here and settled after the loop, where seen_ tells whether the
    // contact may go at once.
    std::set<int64_t> liftedNow;

    SDL_Event e;
    while (SDL_PollEvent(&e) != 0) {
        switch (e.type) {
            case SDL_QUIT:
                scene.RequestQuit();
                break;
            case SDL_WINDOWEVENT:
                if (e.window.event == SDL_WINDOWEVENT_CLOSE) scene.RequestQuit();
                if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED || e.window.event == SDL_WINDOWEVENT_RESIZED) {
                    const WindowScale s = ScaleOf(e.window.windowID, scene);
                    if (s.drawableWidth > 0 && s.drawableHeight > 0)
                        scene.screen().SetSize(s.drawableWidth, s.drawableHeight);
                    // A forced density wins; otherwise the horizontal count of drawable pixels per
                    // window unit is used.
                    scene.screen().SetDensity(forcedDensity_ > 0.0f ? forcedDensity_ : s.sx);
                }
                break;
            case SDL_DISPLAYEVENT:
                // The compositor's rotation with its direction (a resize alone tells portrait from landscape).
                if (e.display.event == SDL_DISPLAYEVENT_ORIENTATION) {
                    if (const auto orientation = OrientationOf(static_cast<SDL_DisplayOrientation>(e.display.data1)))
                        scene.screen().SetOrientation(*orientation);
                }
                break;
            case SDL_KEYDOWN:
            case SDL_KEYUP: {
                // A held key sends repeated key downs; only the first press and the release change
                // the key state.
                if (e.key.repeat != 0) break;
                const std::string name = KeyName(e.key.keysym.sym);
                if (!name.empty()) input.SetKey(name, e.type == SDL_KEYDOWN);
                break;
            }
            case SDL_TEXTINPUT:
                if (textSink_) textSink_(e.text.text);
                break;
            case SDL_MOUSEMOTION: {
                // SDL can synthesise mouse events from touches. The finger events already report
                // those, so taking both would count one touch twice.
                if (e.motion.which == SDL_TOUCH_MOUSEID) break;
                const WindowScale s = ScaleOf(e.motion.windowID, scene);
                // SDL measures y down from the top, while the scene's pointer is measured up from
                // the bottom: with sy = 2 and a drawable height of 1200, window y 100 becomes 1200
                // - 200 = 1000.
                const rt::Vec2 p(e.motion.x * s.sx, static_cast<float>(s.drawableHeight) - e.motion.y * s.sy);
                input.SetPointer(p);
                // Hovering moves just the pointer; a mouse contact exists only after the left
                // button went down.
                if (auto it = contacts_.find(kMouse); it != contacts_.end() && !it->second.lifted)
                    it->second.position = p;
                break;
            }
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP: {
                if (e.button.which == SDL_TOUCH_MOUSEID || e.button.button != SDL_BUTTON_LEFT) break;
                const WindowScale s = ScaleOf(e.button.windowID, scene);
                const rt::Vec2 p(e.button.x * s.sx, static_cast<float>(s.drawableHeight) - e.button.y * s.sy);
                input.SetPointer(p);
                if (e.type == SDL_MOUSEBUTTONDOWN) {
                    // A leftover mouse contact goes first so that FreeId() can hand out its id
                    // again. In the assignment below, the right side is evaluated before the map
                    // inserts the new entry, so FreeId() does not count that entry.
                    contacts_.erase(kMouse);
                    contacts_[kMouse] = Contact{FreeId(), p, false};  // 0 unless a touch holds it
                } else if (auto it = contacts_.find(kMouse); it != contacts_.end()) {
                    it->second.position = p;
                    liftedNow.insert(kMouse);
                }
                break;
            }
            case SDL_MOUSEWHEEL:
                // The wheel counts only while Ctrl is held, with its sign flipped: a scroll of 1
                // away from the user is passed on as -1.
                if ((SDL_GetModState() & KMOD_CTRL) != 0) input.AddWheel(-e.wheel.preciseY);
                break;
            case SDL_FINGERDOWN:
            case SDL_FINGERMOTION:
            case SDL_FINGERUP: {
                const WindowScale s = ScaleOf(e.tfinger.windowID, scene);
                // Touch coordinates are fractions of the window, so they scale by the drawable
                // size directly: y = 0.25 at height 1200 gives 900 from the bottom.
                const rt::Vec2 p(e.tfinger.x * static_cast<float>(s.drawableWidth),
                                 static_cast<float>(s.drawableHeight) * (1.0f - e.tfinger.y));
                const int64_t key = static_cast<int64_t>(e.tfinger.fingerId);
                auto it = contacts_.find(key);
                if (e.type == SDL_FINGERDOWN) {
                    // A second down for a contact still held is ignored, so it keeps its id.
                    if (it == contacts_.end() || it->second.lifted) {
                        contacts_.erase(key);
                        contacts_[key] = Contact{FreeId(), p, false};
                    }
                } else if (it != contacts_.end() && !it->second.lifted) {
                    it->second.position = p;
                    if (e.type == SDL_FINGERUP) liftedNow.insert(key);
                }
                break;
            }
            default:
                break;
        }
    }

    // A contact lifted in this pump is removed now if a frame has seen it down, else after the next frame.
    std::vector<std::pair<int, rt::Vec2>> fingers;
    for (auto it = contacts_.begin(); it != contacts_.end();) {
        const bool lifted = liftedNow.contains(it->first);
        // For a tap that starts and ends in this pump the key is not in seen_, so the contact is
        // marked lifted and still reported below. For a press reported by an earlier pump, seen_
        // has the key and the contact leaves the list at once.
        if (lifted && seen_.contains(it->first)) {
            it = contacts_.erase(it);
            continue;
        }
        if (lifted) Lift(it);
        fingers.emplace_back(it->second.id, it->second.position);
        ++it;
    }
    // Rebuilt only after the loop above has read it. Lifted contacts stay out, so a new press
    // under the same key counts as unseen.
    seen_.clear();
    for (const auto& [key, c] : contacts_) {
        if (!c.lifted) seen_.insert(key);
    }
    // The map is ordered by SDL key, not by id; sorting puts the lowest id in front, where the
    // pointer is taken from.
    std::sort(fingers.begin(), fingers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // On a touch screen the pointer is the first finger (tap-to-focus reads it), as the input script has it.
    if (!fingers.empty()) input.SetPointer(fingers.front().second);
    // An empty list is passed on too, so a release reaches Input as a finger no longer listed.
    input.SetFingers(std::move(fingers));
}

}  // namespace orbisto::render

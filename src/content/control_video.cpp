// The per-frame touch rules that turn a tap on the bare camera picture into a focus request.
#include "content/control_video.h"

#include "platform/runtime/gestures.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

namespace orbisto::content {

void ControlVideo::Update() {
    const std::vector<rt::Finger> fingers = rt::GetFingers(scene().input());
    if (fingers.empty()) {
        moreThanOneFingers = false;
        return;
    }
    if (fingers.size() == 2) {
        moreThanOneFingers = true;
        return;
    }
    if (fingers.size() != 1 || moreThanOneFingers) {
        return;
    }
    const rt::Finger& finger = fingers.front();
    const bool liftedNow = !finger.down && finger.wasDown;
    if (!liftedNow || HitsSceneObject(finger.screenPosition)) {
        return;
    }
    if (!focus.exists()) {
        rt::Log::Error("ControlVideo: no Autofocus is set; the tap does not focus");
        return;
    }
    focus->AutoFocus(true);
}

bool ControlVideo::HitsSceneObject(rt::Vec2 screenPoint) const {
    const rt::Camera* camera = rt::Camera::Main(scene());
    if (camera == nullptr) {
        // Without a camera nothing of the augmented scene is drawn, so the touch lands on the bare picture.
        return false;
    }
    rt::Vec3 origin(0.0f), direction(0.0f);
    camera->ScreenPointToRay(screenPoint, origin, direction);
    return rt::Raycast(scene(), origin, direction);
}

}  // namespace orbisto::content

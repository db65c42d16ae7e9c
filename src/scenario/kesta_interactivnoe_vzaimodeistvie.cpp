// Drag-to-turn and pinch-to-resize within limits.
#include "scenario/kesta_interactivnoe_vzaimodeistvie.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/gestures.h"
#include "platform/runtime/scene.h"

#include <algorithm>

namespace orbisto::scenario {

// Turns and resizes the object from finger input, within limits. The start pose is stored once
// here for ResetValues, while Update applies each frame's gesture first and then clamps the
// resulting pose.
void KestaInteractivnoeVzaimodeistvie::Awake() {
    startRotation = gameObject().localRotation();
    startScale = gameObject().localScale();
}

void KestaInteractivnoeVzaimodeistvie::ResetValues() {
    gameObject().SetLocalRotation(startRotation);
    gameObject().SetLocalScale(startScale);
}

void KestaInteractivnoeVzaimodeistvie::Update() {
    auto& object = gameObject();
    const auto fingers = rt::GetFingers(scene().input());
    const float dx = rt::GetScreenDelta(fingers).x;
    const int width = scene().screen().width();
    // The drag counts as a fraction of screen width, so a full-width drag turns 90 degrees on any
    // resolution; a zero width would divide by zero.
    if (width > 0) {
        object.RotateLocal(rt::Vec3(0.0f, 1.0f, 0.0f), dx / static_cast<float>(width) * -90.0f);
    }

    const rt::Vec3 euler = object.localEulerAngles();
    const float y = euler.y > 180.0f ? euler.y - 360.0f : euler.y;
    // Written so that inverted limits cannot trip std::clamp's precondition.
    float c = std::min(std::max(y, angleMinMax.x), angleMinMax.y);
    // Negative angles return to the 0 to 360 range: with limits -30 and 30, 350 reads as -10,
    // passes, and becomes 350 again.
    if (c < 0.0f) {
        c += 360.0f;
    }
    object.SetLocalEulerAngles({euler.x, c, euler.z});

    const float pinch = rt::GetPinchScale(fingers);
    const float s = std::min(std::max(pinch * object.localScale().x, scaleMinMax.x), scaleMinMax.y);
    object.SetLocalScale(rt::Vec3(s));
}

}  // namespace orbisto::scenario

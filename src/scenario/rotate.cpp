// The two-pose toggle.
#include "scenario/rotate.h"

#include "platform/runtime/log.h"

namespace orbisto::scenario {

// Puts one of two stored local poses on the given item; the flag that picks the pose belongs to
// the component, so different items passed in share one alternation and a missing item leaves it
// unturned.
Rotate::Rotate() {
    BindAnimationEvent("RotateItem", [this](const rt::AnimationEventArgument& a) { RotateItem(a.object); });
}

void Rotate::RotateItem(const rt::Ref<rt::GameObject>& item) {
    if (!item.exists()) {
        rt::Log::Error("Rotate.RotateItem: the item is missing");
        return;
    }
    const size_t k = rotateBool ? 1 : 0;
    item->SetLocalPosition(positions[k]);
    item->SetLocalRotation(rt::EulerDegrees(rotateAngles[k]));
    rotateBool = !rotateBool;
    rt::Log::Info(k == 1 ? "state 1" : "state 0");
}

}  // namespace orbisto::scenario

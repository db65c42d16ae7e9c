// Gesture control of a scenario object: a horizontal drag turns it about its vertical axis, a pinch resizes it.
#pragma once

#include "platform/runtime/component.h"
#include "platform/runtime/math.h"

namespace orbisto::scenario {

// Every frame the turn is clamped to `angleMinMax` (degrees about the local vertical axis, with angles above
// 180 read as negative) and the uniform scale, taken from the x of the local scale, to `scaleMinMax`.
// The start pose is taken at creation and restored by ResetValues. Main thread only.
class KestaInteractivnoeVzaimodeistvie : public rt::Component {
public:
    rt::Vec2 angleMinMax{120.0f, 220.0f};
    rt::Vec2 scaleMinMax{0.7f, 1.5f};
    rt::Quat startRotation{1.0f, 0.0f, 0.0f, 0.0f};
    rt::Vec3 startScale{1.0f};

    void ResetValues();

protected:
    void Awake() override;
    void Update() override;
};

}  // namespace orbisto::scenario

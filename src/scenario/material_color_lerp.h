// Keeps a material's main colour at a blend between two colours, with the blend weight animated.
#pragma once

#include "platform/runtime/animation_target.h"
#include "platform/runtime/component.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/math.h"

namespace orbisto::scenario {

// On the object of a MeshRenderer (the bowl). `lerp` is animated by the sequence (animated field "lerp");
// the scenario controller writes the two colours. The material is written only on frames where the weight
// moved by more than 0.0001 or a colour changed. Main thread only.
class MaterialColorLerp : public rt::Component, public rt::AnimationTarget {
public:
    MaterialColorLerp();

    float lerp = 0.0f;
    rt::Color startColor{};
    rt::Color endColor{};

    // The values last applied.
    float _lerp = 0.0f;
    rt::Color _startColor{};
    rt::Color _endColor{};
    // The object's own material instance, taken at creation (null without a renderer).
    rt::MaterialPtr mat;

    // How many times the material was written (diagnostics and tests).
    int writeCount() const { return writeCount_; }

protected:
    void Awake() override;
    void Update() override;

private:
    int writeCount_ = 0;
};

}  // namespace orbisto::scenario

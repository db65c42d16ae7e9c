// Lets the sequence animate the transparency of a particle system's start colour.
#pragma once

#include "platform/runtime/animation_target.h"
#include "platform/runtime/component.h"
#include "platform/runtime/particle_system.h"

namespace orbisto::scenario {

// On the object of a ParticleSystem. `alpha` is animated by the sequence (animated field "alpha"); when it
// moved by more than 0.0001 since the last write, the start colour keeps its r, g, b and takes `alpha`.
// Main thread only.
class ParticlesColorAnimator : public rt::Component, public rt::AnimationTarget {
public:
    ParticlesColorAnimator();

    float alpha = 1.0f;
    rt::Ref<rt::ParticleSystem> ps;
    rt::ParticleSystem::MainModule psMain;
    float _alpha = 0.0f;

protected:
    void Awake() override;
    void Update() override;
};

}  // namespace orbisto::scenario

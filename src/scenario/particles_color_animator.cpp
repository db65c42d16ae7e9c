// Alpha of a particle system's start colour, driven by the sequence.
#include "scenario/particles_color_animator.h"

#include "platform/runtime/game_object.h"

#include <cmath>

namespace orbisto::scenario {

// Copies an animated alpha into a particle system's start colour. Awake records the system's
// present alpha, so Update writes only once the animated value differs from it.
ParticlesColorAnimator::ParticlesColorAnimator() {
    BindAnimatedFloat("alpha", alpha);
}

void ParticlesColorAnimator::Awake() {
    ps = gameObject().GetComponentRef<rt::ParticleSystem>();
    if (ps.exists()) {
        psMain = ps->main();
        _alpha = psMain.startColor().a;
    }
}

void ParticlesColorAnimator::Update() {
    if (std::abs(alpha - _alpha) > 0.0001f) {
        // The current colour is read back first, so red, green and blue set elsewhere survive.
        rt::Color c = psMain.startColor();
        c.a = alpha;
        psMain.SetStartColor(c);
        _alpha = alpha;
    }
}

}  // namespace orbisto::scenario

// Animator-driven UI alpha.
#include "platform/render/ui_visibility.h"

#include <algorithm>

namespace orbisto::render {
namespace {

float Clamp01(double v) {
    return static_cast<float>(std::clamp(v, 0.0, 1.0));
}

}  // namespace

float AnimatorAlpha(const rt::Animator& animator) {
    const bool hasVisible = animator.HasBool(kVisibleBool);
    const bool isNotice = animator.TriggerCount(kFoundTrigger) > 0;
    // The level outside a pulse: "Visible" decides once it was ever set; otherwise a notice rests
    // at 0 and a plain animator at 1.
    float alpha = hasVisible ? animator.visibility() : (isNotice ? 0.0f : 1.0f);
    if (isNotice) {
        const double age = animator.TriggerAge(kFoundTrigger);
        const double pulse = animator.pulseSeconds;
        if (age >= 0.0 && age <= pulse && pulse > 0.0) {
            // Capped at half the pulse so that the two ramps cannot overlap: a 2 s pulse with a
            // 0.25 s fade has alpha 0.4 at ages 0.1 and 1.9, and 1 from 0.25 to 1.75.
            const double fade = std::min<double>(animator.fadeSeconds, pulse * 0.5);
            const float in = fade > 0.0 ? Clamp01(age / fade) : 1.0f;
            const float out = fade > 0.0 ? Clamp01((pulse - age) / fade) : 1.0f;
            // The larger value wins, so a pulse can raise a hidden element but cannot dim one that
            // "Visible" holds up.
            alpha = std::max(alpha, std::min(in, out));
        }
    }
    return std::clamp(alpha, 0.0f, 1.0f);
}

float UiAlpha(const rt::GameObject& object) {
    float alpha = 1.0f;
    // Stops once the product is zero, since further ancestors cannot raise it again.
    for (const rt::GameObject* o = &object; o != nullptr && alpha > 0.0f; o = o->parent()) {
        for (const auto& component : o->components()) {
            if (const auto* animator = dynamic_cast<const rt::Animator*>(component.get());
                animator != nullptr && !animator->isDestroyed()) {
                alpha *= AnimatorAlpha(*animator);
            }
        }
    }
    return alpha;
}

float FocusRingProgress(const rt::Animator& animator) {
    if (animator.TriggerCount(kFocusTrigger) == 0) return -1.0f;
    const double age = animator.TriggerAge(kFocusTrigger);
    // The last test guards the division below: with pulseSeconds 0, an age of 0 passes the other
    // two.
    if (age < 0.0 || age > animator.pulseSeconds || animator.pulseSeconds <= 0.0f) return -1.0f;
    return static_cast<float>(age / animator.pulseSeconds);
}

bool IsWorldSpace(const rt::RectTransform& rect) {
    for (const rt::RectTransform* r = &rect; r != nullptr; r = r->ParentRectTransform()) {
        if (r->worldSpace) return true;
    }
    return false;
}

}  // namespace orbisto::render

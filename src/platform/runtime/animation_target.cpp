// Name lookup of animated fields and event operations.
#include "platform/runtime/animation_target.h"

namespace orbisto::rt {

bool AnimationTarget::SetAnimatedFloat(std::string_view name, float value) const {
    // The maps use std::less<>, so a string_view is looked up without building a std::string for
    // it.
    auto it = floats_.find(name);
    if (it == floats_.end()) {
        return false;
    }
    it->second(value);
    return true;
}

bool AnimationTarget::InvokeAnimationEvent(std::string_view name, const AnimationEventArgument& argument) const {
    auto it = events_.find(name);
    if (it == events_.end()) {
        return false;
    }
    // A copy: the operation may rebind this component's own events.
    const auto operation = it->second;
    operation(argument);
    return true;
}

// Binding a name again replaces its earlier setter, whichever overload made it, since both write
// the same map.
void AnimationTarget::BindAnimatedFloat(std::string name, std::function<void(float)> setter) {
    floats_[std::move(name)] = std::move(setter);
}

void AnimationTarget::BindAnimatedFloat(std::string name, float& field) {
    // Captures the field by reference, so the setter writes into this one component; in a copied
    // map it would still write here, and the class forbids copying.
    floats_[std::move(name)] = [&field](float v) { field = v; };
}

void AnimationTarget::BindAnimationEvent(std::string name,
                                         std::function<void(const AnimationEventArgument&)> operation) {
    events_[std::move(name)] = std::move(operation);
}

}  // namespace orbisto::rt

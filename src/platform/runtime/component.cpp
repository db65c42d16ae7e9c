// Component lifecycle helpers.
#include "platform/runtime/component.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

#include <cassert>

namespace orbisto::rt {

GameObject& Component::gameObject() const {
    assert(owner_ != nullptr && "Component::gameObject(): add the component with GameObject::AddComponent()");
    return *owner_;
}

Scene& Component::scene() const {
    return gameObject().scene();
}

void Component::SetEnabled(bool enabled) {
    if (enabled_ == enabled) {
        return;
    }
    enabled_ = enabled;
    // Before Awake or after destruction only the flag changes and no callback runs.
    if (owner_ == nullptr || !awoken_ || destroyed_) {
        return;
    }
    if (enabled && !enabledCalled_ && owner_->activeInHierarchy()) {
        // Set before the callback, so a nested SetEnabled() inside it sees the current state and
        // OnEnable and OnDisable stay paired.
        enabledCalled_ = true;
        OnEnable();
    } else if (!enabled && enabledCalled_) {
        enabledCalled_ = false;
        OnDisable();
    }
}

bool Component::isActiveAndEnabled() const {
    return enabled_ && awoken_ && !destroyed_ && owner_ != nullptr && owner_->activeInHierarchy();
}

void Component::StartRoutine(Routine routine) {
    // A refused routine is dropped, so it does not begin later when the object becomes active. The
    // component's own enabled flag is not tested: a disabled one may still start routines.
    if (owner_ == nullptr || destroyed_ || !owner_->activeInHierarchy()) {
        Log::Error("Component::StartRoutine(): the object \"" + (owner_ ? owner_->name() : std::string("?")) +
                   "\" is inactive or destroyed; the routine was not started");
        return;
    }
    scene().StartRoutine(*this, std::move(routine));
}

void Component::StopAllRoutines() {
    // Without an owner there is no scene to ask, and scene() would fail its assertion.
    if (owner_ != nullptr) {
        scene().KillRoutines(*this);
    }
}

}  // namespace orbisto::rt

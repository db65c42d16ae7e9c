// Base of every behaviour attached to a scene object, with the lifecycle steps the frame loop calls.
#pragma once

#include "platform/runtime/ref.h"
#include "platform/runtime/routine.h"

#include <memory>

namespace orbisto::rt {

class GameObject;
class Scene;

// Lifecycle, in order:
//   Awake      once, when the component is added to an object that is active in the hierarchy, or when its
//              object first becomes active (templates: after the whole tree is built and parented);
//   OnEnable   after Awake and whenever the component or its object becomes enabled/active again;
//   Start      once, in the frame loop's start stage, before the component's first Update;
//   Update     every frame, while active and enabled;
//   (AR step, then) LateUpdate every frame, after all Updates and the AR step;
//   routines   resumed after LateUpdate, when their wait is over;
//   OnDisable  when the component or its object stops being active/enabled (also before destruction);
//   OnDestroy  at the end of the frame in which its object was destroyed (or when its delay is over).
// Deactivating or destroying the object ends the component's routines; disabling the component does not.
class Component : public std::enable_shared_from_this<Component> {
public:
    Component() = default;
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;
    virtual ~Component() = default;

    GameObject& gameObject() const;
    Scene& scene() const;
    bool enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    bool isActiveAndEnabled() const;
    bool isDestroyed() const { return destroyed_; }

    // Runs the routine's first step now; the rest is resumed by the frame loop. The routine ends with this
    // component's object (destroyed or deactivated).
    void StartRoutine(Routine routine);
    void StopAllRoutines();

protected:
    virtual void Awake() {}
    virtual void OnEnable() {}
    virtual void OnDisable() {}
    virtual void Start() {}
    virtual void Update() {}
    virtual void LateUpdate() {}
    virtual void OnDestroy() {}

private:
    friend class GameObject;
    friend class Scene;
    GameObject* owner_ = nullptr;  // the owning object; set once, before Awake
    bool enabled_ = true;
    bool awoken_ = false;
    bool enabledCalled_ = false;  // OnEnable ran without a matching OnDisable
    bool started_ = false;
    bool destroyed_ = false;
};

// A weak handle to a component (or object) that the caller holds.
template <class T>
Ref<T> RefOf(T& target) {
    return Ref<T>(std::static_pointer_cast<T>(target.shared_from_this()));
}

}  // namespace orbisto::rt

// What a sequence's animation may drive on a component: named float fields and named operations.
#pragma once

#include "platform/runtime/ref.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace orbisto::rt {

class GameObject;

// The argument an animation event carries: an object (a fixed handle, or a path resolved under the animated
// object when the event fires, so clips can name parts of an object that is re-created), and plain values.
struct AnimationEventArgument {
    Ref<GameObject> object;
    // "" (use `object`), a path "child/grandchild" below the track's bound object, or a bare name looked for
    // anywhere below it (so an event can still name a part that an earlier event moved into a hand).
    std::string objectPath;
    float floatValue = 0.0f;
    int intValue = 0;
    std::string stringValue;
};

// Mixed into a Component that exposes fields and operations to animation. A component registers, usually in
// its constructor, each float field the sequence may animate and each operation an animation event may call.
// The sequence director looks them up by name on the components of the bound object each time it applies
// a frame, so nothing it holds dangles when the component goes. Main thread only.
class AnimationTarget {
public:
    virtual ~AnimationTarget() = default;

    // False when this component has no animated field / operation of that name.
    bool SetAnimatedFloat(std::string_view name, float value) const;
    bool InvokeAnimationEvent(std::string_view name, const AnimationEventArgument& argument) const;
    bool HasAnimatedFloat(std::string_view name) const { return floats_.find(name) != floats_.end(); }
    bool HasAnimationEvent(std::string_view name) const { return events_.find(name) != events_.end(); }

protected:
    AnimationTarget() = default;
    AnimationTarget(const AnimationTarget&) = delete;
    AnimationTarget& operator=(const AnimationTarget&) = delete;

    void BindAnimatedFloat(std::string name, std::function<void(float)> setter);
    // `field` must be a member of the component that registers it.
    void BindAnimatedFloat(std::string name, float& field);
    void BindAnimationEvent(std::string name, std::function<void(const AnimationEventArgument&)> operation);

private:
    std::map<std::string, std::function<void(float)>, std::less<>> floats_;
    std::map<std::string, std::function<void(const AnimationEventArgument&)>, std::less<>> events_;
};

}  // namespace orbisto::rt

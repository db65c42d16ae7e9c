// Two entry points for animation events that deliberately do nothing.
#pragma once

#include "platform/runtime/animation_target.h"
#include "platform/runtime/component.h"

namespace orbisto::scenario {

// Receives the animation events "MoveTo" and "DissAppear" so that clips that fire them find a receiver;
// neither changes anything. Main thread only.
class MovementItem : public rt::Component, public rt::AnimationTarget {
public:
    MovementItem();
    void MoveTo() {}
    void DissAppear() {}
};

}  // namespace orbisto::scenario

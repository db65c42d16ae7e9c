// Registration of the no-op movement events.
#include "scenario/movement_item.h"

namespace orbisto::scenario {

MovementItem::MovementItem() {
    BindAnimationEvent("MoveTo", [this](const rt::AnimationEventArgument&) { MoveTo(); });
    BindAnimationEvent("DissAppear", [this](const rt::AnimationEventArgument&) { DissAppear(); });
}

}  // namespace orbisto::scenario

// Toggles an item between two fixed local poses.
#pragma once

#include "platform/runtime/animation_target.h"
#include "platform/runtime/component.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/math.h"

#include <array>

namespace orbisto::scenario {

// RotateItem(item) applies pose 0 on the first call, pose 1 on the next, and so on, and logs "state 0" or
// "state 1". Also reachable as the animation event "RotateItem" with the item as object argument.
// Main thread only.
class Rotate : public rt::Component, public rt::AnimationTarget {
public:
    Rotate();

    const std::array<rt::Vec3, 2> rotateAngles{rt::Vec3(90.0f, 180.0f, 0.0f), rt::Vec3(0.0f, 180.0f, 0.0f)};
    const std::array<rt::Vec3, 2> positions{rt::Vec3(0.0f), rt::Vec3(0.0f, -0.5f, -0.33f)};
    bool rotateBool = false;

    void RotateItem(const rt::Ref<rt::GameObject>& item);
};

}  // namespace orbisto::scenario

// Touch gestures over the frame's fingers: the UI-filtered finger list, combined movement and pinch scale.
#pragma once

#include "platform/runtime/input.h"

#include <vector>

namespace orbisto::rt {

// The current fingers, leaving out those that started over a UI element and those over one now.
std::vector<Finger> GetFingers(const Input& input, bool ignoreStartedOverGui = true, bool ignoreIsOverGui = true);
// Average movement of the fingers since the last frame, in pixels; zero without fingers.
Vec2 GetScreenDelta(const std::vector<Finger>& fingers);
// Ratio of the fingers' current spread to their spread in the last frame; 1 with fewer than two fingers.
// A positive wheelSensitivity adds the mouse wheel (desktop pinch): scale *= 1 - wheel * sensitivity.
float GetPinchScale(const std::vector<Finger>& fingers, const Input* input = nullptr, float wheelSensitivity = 0.0f);

}  // namespace orbisto::rt

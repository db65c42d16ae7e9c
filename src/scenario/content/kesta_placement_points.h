// The scene's placement points for the branded scenario, one per screen orientation.
#pragma once

#include "platform/runtime/game_object.h"
#include "platform/runtime/ref.h"

namespace orbisto::scenario::content {

struct KestaPlacementPoints {
    rt::Ref<rt::GameObject> portrait;   // "KestaPointPortrait"
    rt::Ref<rt::GameObject> landscape;  // "KestaPointLandscape"
};

// Creates "KestaPointPortrait" and "KestaPointLandscape" under the main camera's object, each with its first
// child "KestaTargetPortrait" / "KestaTargetLandscape" (what the scenario actually glides to): a little below
// the view's centre and tilted so that the scenario's table top faces the camera. The points' local z is the
// viewing distance, which the scenario controller sets from the camera's view angles.
KestaPlacementPoints CreateKestaPlacementPoints(rt::GameObject& mainCameraObject);

}  // namespace orbisto::scenario::content

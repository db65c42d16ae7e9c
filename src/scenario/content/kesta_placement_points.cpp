// Placement points in front of the main camera.
#include "scenario/content/kesta_placement_points.h"

#include "platform/runtime/scene.h"

namespace orbisto::scenario::content {

KestaPlacementPoints CreateKestaPlacementPoints(rt::GameObject& mainCameraObject) {
    rt::Scene& scene = mainCameraObject.scene();
    auto make = [&](const char* pointName, const char* targetName, rt::Vec3 targetOffset) {
        rt::GameObject& point = scene.CreateObject(pointName, &mainCameraObject);
        point.SetLocalPosition({0.0f, 0.0f, 1.0f});
        rt::GameObject& target = scene.CreateObject(targetName, &point);
        target.SetLocalPosition(targetOffset);
        target.SetLocalEulerAngles({-20.0f, 0.0f, 0.0f});
        return point.ref();
    };
    // In portrait the width fills the screen's width, leaving height to spare: sit lower in the view.
    return {make("KestaPointPortrait", "KestaTargetPortrait", {0.0f, -0.25f, 0.0f}),
            make("KestaPointLandscape", "KestaTargetLandscape", {0.0f, -0.15f, 0.0f})};
}

}  // namespace orbisto::scenario::content

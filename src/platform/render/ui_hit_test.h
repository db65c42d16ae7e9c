// UI hit testing: which screen points are over interactive or opaque UI, on the screen or on content.
#pragma once

// A point is over the UI when it lies inside the rectangle of an enabled Button, InputField, Slider or
// Image on an active object that is visible (UiAlpha above kInvisibleAlpha):
//  - screen-space rectangles directly;
//  - world-space rectangles (on a marker) through the scene's main camera: the ray through the point
//    meets the rectangle's plane inside it, in front of the camera.
// Screen-space UI lies over everything: its topmost (last drawn) target wins; otherwise the nearest
// world-space target. Text and RawImage are not hit (labels and video pictures let touches through). An
// Image counts whatever its colour's alpha, so a transparent Image can be used as a touch blocker.
// Main thread only.

#include "platform/runtime/math.h"

namespace orbisto::rt {
class GameObject;
class Scene;
}  // namespace orbisto::rt

namespace orbisto::render {

// `screenPoint` in pixels with the origin bottom-left (as fingers report it).
bool IsOverUi(const rt::Scene& scene, rt::Vec2 screenPoint);

// The object of the target under the point as described above, or null. A Button there receives a
// click; anything else blocks it.
rt::GameObject* TopmostUiTarget(const rt::Scene& scene, rt::Vec2 screenPoint);

// Points the scene's Input::isOverGui at IsOverUi for this scene, so fingers are marked from the next
// frame on. The hook lives in the scene's own Input and refers to the scene only.
void InstallUiHitTest(rt::Scene& scene);

}  // namespace orbisto::render

// How animators show and hide UI: the "Visible" fade, the "isFound" notice pulse and the "focus" ring.
#pragma once

// Rules (the renderer and the UI hit test both follow them):
//  - An animator with the bool "Visible" (ever set) gives its object and subtree the alpha visibility().
//  - An animator whose trigger "isFound" has fired is a notice: hidden at rest (unless "Visible" holds
//    it up), each trigger shows it for pulseSeconds, fading in and out over fadeSeconds at both ends.
//    Before the first trigger such a notice is only hidden if the app sets "Visible" false.
//  - An animator without either stays at alpha 1.
//  - The alpha of an object is the product over the animators on it and on its ancestors, so a panel
//    inside a hidden panel is hidden too.
//  - The trigger "focus" plays a ring around the animator's rectangle for pulseSeconds.
// Main thread only (reads scene objects).

#include "platform/runtime/animator.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/ui.h"

#include <string_view>

namespace orbisto::render {

inline constexpr std::string_view kVisibleBool = "Visible";
inline constexpr std::string_view kFoundTrigger = "isFound";
inline constexpr std::string_view kFocusTrigger = "focus";

// Elements whose alpha is at or below this are neither drawn nor hit.
inline constexpr float kInvisibleAlpha = 0.01f;

// The alpha one animator gives its subtree (0..1).
float AnimatorAlpha(const rt::Animator& animator);
// The product of AnimatorAlpha over the object and its ancestors.
float UiAlpha(const rt::GameObject& object);
// Progress 0..1 of the focus ring this animator plays now; negative when none plays.
float FocusRingProgress(const rt::Animator& animator);
// Whether the rectangle is laid out in an object's local space (it or an ancestor rectangle has
// worldSpace set) rather than on the screen.
bool IsWorldSpace(const rt::RectTransform& rect);

}  // namespace orbisto::render

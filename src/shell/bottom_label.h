// The application's one short on-screen notice: a text and the animator trigger that plays it.
#pragma once

#include "platform/runtime/animator.h"
#include "platform/runtime/component.h"
#include "platform/runtime/ref.h"
#include "platform/runtime/ui.h"

#include <string>
#include <string_view>

namespace orbisto::shell {

// MarkerFound sets the text and fires the trigger "isFound" anew on every call; how long the notice
// stays is the animation's business. Callers: the content controller (a found marker) and ClearCache.
// Main thread only.
class BottomLabel : public rt::Component {
public:
    static constexpr std::string_view kFoundTrigger = "isFound";

    // Set on the scene object.
    rt::Ref<rt::Text> text;
    rt::Ref<rt::Animator> anim;

    void MarkerFound(const std::string& textToDisplay);
};

}  // namespace orbisto::shell

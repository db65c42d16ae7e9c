// Showing the on-screen notice.
#include "shell/bottom_label.h"

#include "platform/runtime/log.h"

namespace orbisto::shell {

// Sets the notice text and fires its trigger as two independent steps, so a missing text still
// plays the animation and a missing animator still leaves the new text set.
void BottomLabel::MarkerFound(const std::string& textToDisplay) {
    if (text.exists()) {
        text->text = textToDisplay;
    } else {
        rt::Log::Error("BottomLabel::MarkerFound(): no text is set; \"" + textToDisplay + "\" is not shown");
    }
    if (anim.exists()) {
        anim->SetTrigger(kFoundTrigger);
    } else {
        rt::Log::Error("BottomLabel::MarkerFound(): no animator is set; the notice does not play");
    }
}

}  // namespace orbisto::shell

// One modal dialog window: header, body and a row of buttons, shown and hidden by its animator.
#pragma once

#include "platform/runtime/animator.h"
#include "platform/runtime/component.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/ref.h"
#include "platform/runtime/resources.h"
#include "platform/runtime/ui.h"

#include <functional>
#include <string>
#include <vector>

namespace orbisto::shell {

// The component on every window object made from the window template. Windows are opened and closed
// through ModalWindowController; Close() is what each of the window's buttons calls.
//
// Lifetime: the window object belongs to the scene under the controller's windows root; closing hides it
// and destroys it two seconds later. The window never changes its own active state: showing and hiding
// are the animator's "Visible" transitions. Main thread only.
class ModalWindow : public rt::Component {
public:
    // One button: its caption and the action run when it is pressed (may be empty).
    struct ButtonCallback {
        std::string text;
        std::function<void()> callback;
    };

    // Set on the window template.
    rt::Ref<rt::Animator> animator;  // bool "Visible" shows (true) or hides (false) the window
    rt::Ref<rt::Text> headerText;
    rt::Ref<rt::Text> bodyText;
    rt::Ref<rt::GameObject> buttonsRoot;  // the buttons are created under it, in array order
    // One button: a Button on its root (or a child) and a Text on itself or a child for the caption.
    rt::TemplatePtr buttonTemplate;

    // The animator's parameter id for "Visible", computed once per window.
    int animatorPropertyVisible = rt::Animator::StringToHash("Visible");

    // The animator's "Visible" bool (false when the window has no animator).
    bool Visible() const;
    void SetVisible(bool visible);

    // Fills in the texts, creates one button per element (each pressing runs Close with its own
    // action) and shows the window. An empty array gives a window without buttons.
    void Show(const std::string& header, const std::string& body, const std::vector<ButtonCallback>& buttonCallbacks);

    // Hides the window, runs `action` when set, then hands the window to ModalWindowController::CloseModal.
    // The action runs while the window is still on the stack, so a dialog it opens keeps the layer visible.
    void Close(std::function<void()> action);

private:
    void AddButton(const ButtonCallback& element);
};

}  // namespace orbisto::shell

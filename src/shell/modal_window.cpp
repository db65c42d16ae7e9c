// Filling, showing and closing one modal window.
#include "shell/modal_window.h"

#include "shell/modal_window_controller.h"

#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

namespace orbisto::shell {

// Runs one dialog window from filling to closing. Show writes the texts, adds the buttons and then
// raises the animator's bool; a button press leads into Close, which lowers the bool, runs the
// button's action and passes the window to the controller. A missing reference is logged and only
// the part that needs it is left out.
bool ModalWindow::Visible() const {
    return animator.exists() && animator->GetBool(animatorPropertyVisible);
}

void ModalWindow::SetVisible(bool visible) {
    if (!animator.exists()) {
        rt::Log::Error("ModalWindow::SetVisible(): the window \"" + gameObject().name() + "\" has no animator");
        return;
    }
    animator->SetBool(animatorPropertyVisible, visible);
}

void ModalWindow::Show(const std::string& header, const std::string& body,
                       const std::vector<ButtonCallback>& buttonCallbacks) {
    if (headerText.exists()) {
        headerText->text = header;
    } else {
        rt::Log::Error("ModalWindow::Show(): the window has no header text; the header is not shown");
    }
    if (bodyText.exists()) {
        bodyText->text = body;
    } else {
        rt::Log::Error("ModalWindow::Show(): the window has no body text; the body is not shown");
    }
    // Buttons are added to those already under the root and none are removed, so Show is meant to
    // run once per window.
    for (const ButtonCallback& element : buttonCallbacks) {
        AddButton(element);
    }
    SetVisible(true);
}

void ModalWindow::AddButton(const ButtonCallback& element) {
    if (!buttonTemplate || !buttonsRoot.exists()) {
        rt::Log::Error("ModalWindow::Show(): the window has no button template or buttons root; button \"" +
                       element.text + "\" is not created");
        return;
    }
    rt::GameObject& object = scene().Instantiate(*buttonTemplate, buttonsRoot.get());
    // A template without a Text is accepted silently: the button still works but gets no caption.
    if (auto* caption = object.GetComponentInChildren<rt::Text>()) {
        caption->text = element.text;
    }
    rt::Button* button = object.GetComponent<rt::Button>();
    if (button == nullptr) {
        button = object.GetComponentInChildren<rt::Button>();
    }
    if (button == nullptr) {
        rt::Log::Error("ModalWindow::Show(): the button template \"" + buttonTemplate->name + "\" holds no Button; \"" +
                       element.text + "\" cannot be pressed");
        return;
    }
    // Each listener keeps its own element; the handle to the window is weak, the button dies with it anyway.
    button->onClick.Subscribe([self = rt::RefOf(*this), callback = element.callback] {
        if (self.exists()) {
            self->Close(callback);
        }
    });
}

void ModalWindow::Close(std::function<void()> action) {
    SetVisible(false);
    // The controller's own closes pass nullptr, which arrives here as an empty function; calling
    // that would throw bad_function_call.
    if (action) {
        action();
    }
    // Must come after the action. If window A's action opens B, the list goes from [A] to [A, B]
    // and then to [B], so it never empties and the layer's bool stays true.
    ModalWindowController::CloseModal(*this);
}

}  // namespace orbisto::shell

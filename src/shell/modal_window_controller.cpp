// Opening and closing modal windows on the process-wide stack.
#include "shell/modal_window_controller.h"

#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

#include <algorithm>

namespace orbisto::shell {

// Keeps the process-wide list of open windows and derives the layer's animator bool from it.
// ShowModal instantiates a window, appends it to the list and has it filled; the window's Close
// comes back through CloseModal, which takes it off again. Both end in UpdateVisibility, so the
// bool follows the list. Handles of windows destroyed elsewhere are purged along the way. Awake
// has to run before ShowModal can open anything.
void ModalWindowController::Awake() {
    instance = rt::RefOf(*this);
}

bool ModalWindowController::Visible() {
    return instance.exists() && instance->animator.exists() && instance->animator->GetBool(AnimatorPropertyVisible);
}

void ModalWindowController::SetVisible(bool visible) {
    if (!instance.exists() || !instance->animator.exists()) {
        rt::Log::Error("ModalWindowController::SetVisible(): no controller with an animator is in the scene");
        return;
    }
    instance->animator->SetBool(AnimatorPropertyVisible, visible);
}

rt::Ref<ModalWindow> ModalWindowController::ShowModal(const std::string& body, const std::string& header,
                                                      const std::string& buttonText) {
    // The null callback becomes an empty action, which ModalWindow::Close skips, so the button
    // just closes the window.
    return ShowModal(body, header, std::vector<ModalWindow::ButtonCallback>{{buttonText, nullptr}});
}

rt::Ref<ModalWindow> ModalWindowController::ShowModal(const std::string& body, const std::string& header,
                                                      const std::vector<ModalWindow::ButtonCallback>& buttonCallbacks) {
    if (!instance.exists()) {
        rt::Log::Error("ModalWindowController::ShowModal(): no controller is in the scene; dialog \"" + header +
                       "\" is not shown");
        return {};
    }
    ModalWindowController& controller = *instance;
    if (!controller.modalWindowTemplate || !controller.modalWindowsRoot.exists()) {
        rt::Log::Error(
            "ModalWindowController::ShowModal(): the controller has no window template or windows root; "
            "dialog \"" +
            header + "\" is not shown");
        return {};
    }
    ForgetDestroyedWindows();

    rt::GameObject& object =
        controller.scene().Instantiate(*controller.modalWindowTemplate, controller.modalWindowsRoot.get());
    ModalWindow* window = object.GetComponent<ModalWindow>();
    if (window == nullptr) {
        window = object.GetComponentInChildren<ModalWindow>();
    }
    if (window == nullptr) {
        rt::Log::Error("ModalWindowController::ShowModal(): the window template \"" +
                       controller.modalWindowTemplate->name + "\" holds no ModalWindow; dialog \"" + header +
                       "\" is not shown");
        // The object never entered the list, so it is destroyed without the closing delay and the
        // layer needs no update.
        controller.scene().Destroy(object);
        return {};
    }
    rt::Ref<ModalWindow> ref = rt::RefOf(*window);
    modalWindows.push_back(ref);
    window->Show(header, body, buttonCallbacks);
    // Runs after the push: for a first window the list would otherwise still be empty and the
    // layer would be set hidden.
    UpdateVisibility();
    return ref;
}

void ModalWindowController::CloseModal(ModalWindow& window) {
    // A second destroy request for the same object changes nothing: the first one is due earlier.
    window.scene().Destroy(window.gameObject(), kDestroyDelaySeconds);
    const auto it = std::find_if(modalWindows.begin(), modalWindows.end(),
                                 [&window](const rt::Ref<ModalWindow>& w) { return w.Is(&window); });
    // A window closed a second time is no longer listed, and erasing end() would be undefined
    // behaviour.
    if (it != modalWindows.end()) {
        modalWindows.erase(it);
    }
    // With three windows listed, one closing now and one destroyed elsewhere, this leaves one
    // entry and the layer stays shown.
    ForgetDestroyedWindows();
    UpdateVisibility();
}

void ModalWindowController::CloseTopModal() {
    ForgetDestroyedWindows();
    if (modalWindows.empty()) {
        return;
    }
    // The handle is copied because Close erases this element from the list through CloseModal; a
    // reference to back() would dangle.
    const rt::Ref<ModalWindow> top = modalWindows.back();
    top->Close(nullptr);
}

void ModalWindowController::CloseAllModals() {
    ForgetDestroyedWindows();
    // Each close takes its window off the live list, so walk a copy taken before the first close.
    const std::vector<rt::Ref<ModalWindow>> open = modalWindows;
    // With windows A, B and C open, the list shrinks to 2, 1 and 0, so the layer's bool turns
    // false only after C.
    for (const rt::Ref<ModalWindow>& window : open) {
        if (window.exists()) {
            window->Close(nullptr);
        }
    }
}

void ModalWindowController::UpdateVisibility() {
    // Repeats SetVisible's check without logging, so a scene whose layer has no animator does not
    // log an error on every open and close.
    if (!instance.exists() || !instance->animator.exists()) {
        return;
    }
    SetVisible(!modalWindows.empty());
}

void ModalWindowController::ForgetDestroyedWindows() {
    std::erase_if(modalWindows, [](const rt::Ref<ModalWindow>& w) { return !w.exists(); });
}

}  // namespace orbisto::shell

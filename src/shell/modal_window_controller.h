// The stack of open modal windows and the animated layer shown while any of them is open.
#pragma once

#include "shell/modal_window.h"

#include "platform/runtime/animator.h"
#include "platform/runtime/component.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/ref.h"
#include "platform/runtime/resources.h"

#include <string>
#include <vector>

namespace orbisto::shell {

// One controller lives in the scene; `instance` is the most recently awoken one. Opening and closing are
// static, so any code can open a dialog without a reference to the controller.
//
// Invariant: after every open and close, Visible() is true exactly when `modalWindows` holds a window.
// The list owns nothing: window objects belong to the scene under `modalWindowsRoot`; a window destroyed
// without being closed (its root or the scene went away) no longer counts as open.
// Opening needs `instance` with its template and root; without them ShowModal logs an error and returns
// an empty handle. Main thread only.
class ModalWindowController : public rt::Component {
public:
    // The controller; set in Awake, never cleared (a destroyed controller reads as absent).
    static inline rt::Ref<ModalWindowController> instance;
    // The open windows, oldest first, the top one last.
    static inline std::vector<rt::Ref<ModalWindow>> modalWindows;
    static inline const int AnimatorPropertyVisible = rt::Animator::StringToHash("Visible");

    // Set on the scene object.
    rt::TemplatePtr modalWindowTemplate;  // its root (or a child) carries a ModalWindow with its references set
    rt::Ref<rt::GameObject> modalWindowsRoot;
    rt::Ref<rt::Animator> animator;  // the layer; bool "Visible"

    // The layer's "Visible" bool on the instance's animator (false when there is none).
    static bool Visible();
    static void SetVisible(bool visible);

    // Opens a window with one button captioned `buttonText` that only closes it.
    static rt::Ref<ModalWindow> ShowModal(const std::string& body, const std::string& header,
                                          const std::string& buttonText);
    // Opens a window on top of the stack: body text, header text and one button per element, in order.
    // Returns the new window (empty when it could not be opened).
    static rt::Ref<ModalWindow> ShowModal(const std::string& body, const std::string& header,
                                          const std::vector<ModalWindow::ButtonCallback>& buttonCallbacks);
    // The stack side of closing: destroys the window's object 2 s later, removes the window from the
    // list (nothing when it is no longer there) and updates the layer. Called by ModalWindow::Close.
    static void CloseModal(ModalWindow& window);
    // Closes the newest window without an action; nothing when none is open. Bound to a UI control.
    void CloseTopModal();
    // Closes every window open at the moment of the call, oldest first, without actions.
    static void CloseAllModals();

    static constexpr double kDestroyDelaySeconds = 2.0;

protected:
    void Awake() override;

private:
    static void UpdateVisibility();
    static void ForgetDestroyedWindows();
};

}  // namespace orbisto::shell

// A scene with a modal window controller, its layer and window/button templates, for the shell tests.
#pragma once

#include "shell/modal_window.h"
#include "shell/modal_window_controller.h"
#include "support/scene_fixture.h"

#include <string>
#include <vector>

namespace orbisto::shell::testing {

// The controller object "ModalLayer" (Animator + ModalWindowController) with the child "Windows" as the
// windows root. A window is "ModalWindow" with children "Header", "Body" (texts) and "Buttons"; a button
// is "Button" with the child "Caption" (text).
class ModalSceneFixture : public orbisto::testing::SceneFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // The open windows, oldest first (the controller's list).
    static std::vector<ModalWindow*> OpenWindows();
    static size_t ButtonCount(const ModalWindow& window);
    static rt::Button& ButtonOf(const ModalWindow& window, size_t index);
    static std::string CaptionOf(const ModalWindow& window, size_t index);
    static bool LayerVisible() { return ModalWindowController::Visible(); }

    rt::TemplatePtr windowTemplate;
    rt::TemplatePtr buttonTemplate;
    rt::GameObject* layerObject = nullptr;
    rt::GameObject* windowsRoot = nullptr;
    ModalWindowController* controller = nullptr;
};

}  // namespace orbisto::shell::testing

// Builds the modal window scene used by the shell tests.
#include "modal_scene.h"

#include "platform/runtime/animator.h"
#include "platform/runtime/scene.h"
#include "platform/runtime/ui.h"

#include <cassert>

namespace orbisto::shell::testing {

// Prepares a controller, its layer and the templates from which it builds windows, and gives the
// tests read access to the result. The templates hold functions that run at instantiation, so
// ShowModal creates a window's objects and its buttons create theirs from the nested template. The
// helpers then walk that same structure, which means that a change to the templates must be
// matched in them.
void ModalSceneFixture::SetUp() {
    // The list is process-wide; each test starts from an empty stack.
    ModalWindowController::modalWindows.clear();

    // The function captures this, so the template must not be instantiated after the fixture is
    // gone.
    buttonTemplate =
        std::make_shared<rt::Template>(rt::Template{"Button",
                                                    [this](rt::GameObject& root) {
                                                        root.AddComponent<rt::Button>();
                                                        scene.CreateObject("Caption", &root).AddComponent<rt::Text>();
                                                    },
                                                    {}});

    windowTemplate = std::make_shared<rt::Template>(
        rt::Template{"ModalWindow",
                     [this](rt::GameObject& root) {
                         auto& animator = root.AddComponent<rt::Animator>();
                         auto& window = root.AddComponent<ModalWindow>();
                         window.animator = rt::RefOf(animator);
                         window.headerText = rt::RefOf(scene.CreateObject("Header", &root).AddComponent<rt::Text>());
                         window.bodyText = rt::RefOf(scene.CreateObject("Body", &root).AddComponent<rt::Text>());
                         window.buttonsRoot = scene.CreateObject("Buttons", &root).ref();
                         // Read when a window is built, not when this template is defined; a test
                         // that replaces buttonTemplate affects windows opened later.
                         window.buttonTemplate = buttonTemplate;
                     },
                     {}});

    layerObject = &scene.CreateObject("ModalLayer");
    windowsRoot = &scene.CreateObject("Windows", layerObject);
    auto& animator = layerObject->AddComponent<rt::Animator>();
    controller = &layerObject->AddComponent<ModalWindowController>();
    // All references are in place before the Step below gives the controller its first frame.
    controller->animator = rt::RefOf(animator);
    controller->modalWindowsRoot = windowsRoot->ref();
    controller->modalWindowTemplate = windowTemplate;
    Step();
}

void ModalSceneFixture::TearDown() {
    // The static list outlives the scene, so entries left here would refer to windows of a
    // finished test.
    ModalWindowController::modalWindows.clear();
}

std::vector<ModalWindow*> ModalSceneFixture::OpenWindows() {
    std::vector<ModalWindow*> out;
    for (const auto& w : ModalWindowController::modalWindows) {
        out.push_back(w.get());
    }
    return out;
}

size_t ModalSceneFixture::ButtonCount(const ModalWindow& window) {
    return window.buttonsRoot->childCount();
}

rt::Button& ModalSceneFixture::ButtonOf(const ModalWindow& window, size_t index) {
    rt::GameObject* button = window.buttonsRoot->child(index);
    // An index past the last button yields null; the assert names the mistake before the
    // dereference, in builds that keep asserts.
    assert(button != nullptr && "ButtonOf(): no such button");
    return *button->GetComponent<rt::Button>();
}

std::string ModalSceneFixture::CaptionOf(const ModalWindow& window, size_t index) {
    // The text sits on the button's Caption child, not on the button, hence the search through
    // children.
    return window.buttonsRoot->child(index)->GetComponentInChildren<rt::Text>()->text;
}

}  // namespace orbisto::shell::testing

// The modal window stack: texts, buttons and their actions, stack order, the layer and delayed destruction.
#include "modal_scene.h"

#include "platform/runtime/scene.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbisto::shell::testing {
namespace {

using Buttons = std::vector<ModalWindow::ButtonCallback>;

// Follows windows from ShowModal to their delayed destruction, watching the shared static list,
// the layer's visibility and the scene objects. A pressed button first hides its window, then runs
// its action, then takes the window off the list, and the layer hides once the list is empty.
// Closing through the controller skips the actions. A closed window's object stays for two more
// seconds, so the tests can still read and even click it after it has left the list.
class ModalWindowControllerTest : public ModalSceneFixture {};

TEST_F(ModalWindowControllerTest, ShowModalPutsBodyAndHeaderInTheirOwnTextsAndShowsTheLayer) {
    EXPECT_FALSE(LayerVisible());
    auto window = ModalWindowController::ShowModal("the body", "the header", "OK");
    ASSERT_TRUE(window.exists());

    EXPECT_EQ(window->headerText->text, "the header") << "ShowModal takes the body first, the header second";
    EXPECT_EQ(window->bodyText->text, "the body");
    ASSERT_EQ(ButtonCount(*window), 1u);
    EXPECT_EQ(CaptionOf(*window, 0), "OK");
    EXPECT_TRUE(window->Visible());
    EXPECT_TRUE(LayerVisible());
    // The parent matters for drawing and for the child counts that later tests use to see when a
    // window is gone.
    EXPECT_EQ(window->gameObject().parent(), windowsRoot) << "windows are created under the windows root";
    EXPECT_EQ(OpenWindows(), std::vector<ModalWindow*>{window.get()});
}

TEST_F(ModalWindowControllerTest, ButtonsFollowTheArrayOrderAndEachRunsItsOwnAction) {
    std::vector<std::string> ran;
    auto window = ModalWindowController::ShowModal("b", "h",
                                                   Buttons{
                                                       {"Да", [&] { ran.push_back("yes"); }},
                                                       {"Нет", [&] { ran.push_back("no"); }},
                                                       {"Отмена", nullptr},
                                                   });
    ASSERT_EQ(ButtonCount(*window), 3u);
    EXPECT_EQ(CaptionOf(*window, 0), "Да");
    EXPECT_EQ(CaptionOf(*window, 1), "Нет");
    EXPECT_EQ(CaptionOf(*window, 2), "Отмена");

    // The middle button is pressed so that an action bound to the wrong index would show: index 0
    // would record yes.
    ButtonOf(*window, 1).Click();
    EXPECT_EQ(ran, std::vector<std::string>{"no"});
    EXPECT_FALSE(window->Visible());
    EXPECT_TRUE(OpenWindows().empty());
    EXPECT_FALSE(LayerVisible());
}

TEST_F(ModalWindowControllerTest, TheActionRunsAfterTheWindowStartsToHideAndBeforeItLeavesTheStack) {
    ModalWindow* pressed = nullptr;
    bool hiddenDuringAction = false;
    bool stillOnStackDuringAction = false;
    // The action captures pressed by reference and the pointer is filled in after ShowModal
    // returns; it is valid by the time of the click.
    auto window = ModalWindowController::ShowModal(
        "b", "h", Buttons{{"Go", [&] {
                               hiddenDuringAction = !pressed->Visible();
                               // Records the list from inside the action, the one moment at which
                               // the window is hidden but still listed.
                               stillOnStackDuringAction = OpenWindows() == std::vector<ModalWindow*>{pressed};
                           }}});
    pressed = window.get();
    ButtonOf(*window, 0).Click();
    EXPECT_TRUE(hiddenDuringAction);
    EXPECT_TRUE(stillOnStackDuringAction);
}

TEST_F(ModalWindowControllerTest, NewWindowsGoOnTopOfTheStack) {
    auto a = ModalWindowController::ShowModal("a", "A", "ok");
    auto b = ModalWindowController::ShowModal("b", "B", "ok");
    auto c = ModalWindowController::ShowModal("c", "C", "ok");
    EXPECT_EQ(OpenWindows(), (std::vector<ModalWindow*>{a.get(), b.get(), c.get()}));
    ASSERT_EQ(windowsRoot->childCount(), 3u);
    // The newest window is the last child as well as the last list entry, so the scene order
    // agrees with the stack.
    EXPECT_EQ(windowsRoot->child(2), &c->gameObject());
}

TEST_F(ModalWindowControllerTest, TheLayerStaysWhileAWindowIsOpenAndHidesWithTheLast) {
    auto a = ModalWindowController::ShowModal("a", "A", "ok");
    auto b = ModalWindowController::ShowModal("b", "B", "ok");

    // The layer depends on the list and not on the click: with b gone, a remains and holds it
    // open.
    ButtonOf(*b, 0).Click();
    EXPECT_EQ(OpenWindows(), std::vector<ModalWindow*>{a.get()});
    EXPECT_TRUE(LayerVisible()) << "one window is still open";
    EXPECT_TRUE(a->Visible());

    ButtonOf(*a, 0).Click();
    EXPECT_TRUE(OpenWindows().empty());
    EXPECT_FALSE(LayerVisible());
}

TEST_F(ModalWindowControllerTest, AnActionThatOpensAWindowKeepsTheLayerVisible) {
    rt::Ref<ModalWindow> second;
    bool layerVisibleBeforeOpening = false;
    // During the click the list goes from {first} to {first, second} and then to {second}. The
    // pressed window must therefore be removed by identity, since taking off the top entry would
    // drop the new one.
    auto first = ModalWindowController::ShowModal("first", "1", Buttons{{"next", [&] {
                                                                             layerVisibleBeforeOpening = LayerVisible();
                                                                             second = ModalWindowController::ShowModal(
                                                                                 "second", "2", "ok");
                                                                         }}});

    ButtonOf(*first, 0).Click();
    // If the window left the list before its action, the layer would be hidden here and shown
    // again at once.
    EXPECT_TRUE(layerVisibleBeforeOpening) << "the pressed window still counts while its action runs";
    ASSERT_TRUE(second.exists());
    EXPECT_EQ(OpenWindows(), std::vector<ModalWindow*>{second.get()}) << "the pressed window is removed";
    EXPECT_TRUE(LayerVisible());
    EXPECT_TRUE(second->Visible());
    EXPECT_FALSE(first->Visible());
}

TEST_F(ModalWindowControllerTest, CloseAllModalsClosesEveryWindowWithoutActions) {
    int actions = 0;
    std::vector<rt::Ref<ModalWindow>> windows;
    for (const char* name : {"A", "B", "C"}) {
        windows.push_back(ModalWindowController::ShowModal(name, name, Buttons{{"x", [&] { ++actions; }}}));
    }
    ModalWindowController::CloseAllModals();
    EXPECT_TRUE(OpenWindows().empty());
    EXPECT_FALSE(LayerVisible());
    EXPECT_EQ(actions, 0);
    // The windows have left the list but not the scene, as no frame has run, so their references
    // can still be read.
    for (const auto& w : windows) {
        EXPECT_FALSE(w->Visible()) << w->headerText->text;
    }

    ModalWindowController::CloseAllModals();  // nothing open: nothing happens
    EXPECT_FALSE(LayerVisible());
    EXPECT_TRUE(log->texts().empty());
}

TEST_F(ModalWindowControllerTest, CloseTopModalClosesOnlyTheNewest) {
    int actions = 0;
    auto a = ModalWindowController::ShowModal("a", "A", Buttons{{"x", [&] { ++actions; }}});
    auto b = ModalWindowController::ShowModal("b", "B", Buttons{{"x", [&] { ++actions; }}});
    // CloseTopModal takes the last list entry, b. Its action does not run, which distinguishes
    // this from pressing its button.
    controller->CloseTopModal();
    EXPECT_EQ(OpenWindows(), std::vector<ModalWindow*>{a.get()});
    EXPECT_FALSE(b->Visible());
    EXPECT_TRUE(a->Visible());
    EXPECT_TRUE(LayerVisible());
    EXPECT_EQ(actions, 0);

    controller->CloseTopModal();
    // The third call meets an empty list and must do nothing.
    controller->CloseTopModal();  // nothing open any more
    EXPECT_TRUE(OpenWindows().empty());
    EXPECT_FALSE(LayerVisible());
}

TEST_F(ModalWindowControllerTest, AWindowWithoutButtonsClosesOnlyFromTheController) {
    // An empty button list is valid input: the window opens normally but offers the user no way to
    // close it.
    auto window = ModalWindowController::ShowModal("b", "h", Buttons{});
    EXPECT_EQ(ButtonCount(*window), 0u);
    EXPECT_TRUE(window->Visible());
    controller->CloseTopModal();
    EXPECT_TRUE(OpenWindows().empty());
}

TEST_F(ModalWindowControllerTest, AClosedWindowIsDestroyedTwoSecondsLater) {
    auto window = ModalWindowController::ShowModal("b", "h", "ok");
    // Kept separately because the component reference ends together with the object, and both are
    // checked below.
    const rt::Ref<rt::GameObject> object = window->gameObject().ref();
    ButtonOf(*window, 0).Click();

    // Seven steps of 0.25 s give 1.75 s and the eighth gives exactly 2.0 s, so the two checks
    // enclose the delay.
    Step(7, 0.25);  // 1.75 s after closing
    EXPECT_TRUE(object.exists()) << "the hidden window stays in the scene until its hide has played";
    Step(1, 0.25);  // 2.0 s
    EXPECT_FALSE(object.exists());
    EXPECT_FALSE(window.exists());
    EXPECT_EQ(windowsRoot->childCount(), 0u);
}

TEST_F(ModalWindowControllerTest, PressingAClosedWindowAgainRunsItsActionButLeavesTheStackAlone) {
    int actions = 0;
    auto pressedTwice = ModalWindowController::ShowModal("b", "h", Buttons{{"x", [&] { ++actions; }}});
    const rt::Ref<rt::GameObject> object = pressedTwice->gameObject().ref();
    ButtonOf(*pressedTwice, 0).Click();
    // Opened between the two presses so that the second one has something to damage: it must
    // neither remove this window nor hide the layer.
    auto other = ModalWindowController::ShowModal("o", "O", "ok");

    Step(4, 0.25);  // 1 s into the hide
    // The hidden button is still clickable and its action is not limited to one run, so actions
    // that must happen once need their own guard.
    ButtonOf(*pressedTwice, 0).Click();
    EXPECT_EQ(actions, 2);
    EXPECT_EQ(OpenWindows(), std::vector<ModalWindow*>{other.get()});
    EXPECT_TRUE(LayerVisible());

    // The clock runs from the first press: 1 s + 1 s = 2 s. Had the second press restarted it, the
    // object would last until 3 s.
    Step(4, 0.25);  // 2 s after the first close: the first destroy request still holds
    EXPECT_FALSE(object.exists());
}

TEST_F(ModalWindowControllerTest, AWindowDestroyedWithoutClosingNoLongerCounts) {
    auto window = ModalWindowController::ShowModal("b", "h", "ok");
    // Destroying the object directly bypasses the closing path, so nothing takes the window off
    // the list at that moment.
    scene.Destroy(window->gameObject());
    Step();
    controller->CloseTopModal();  // nothing left to close
    auto next = ModalWindowController::ShowModal("n", "N", "ok");
    EXPECT_EQ(OpenWindows(), std::vector<ModalWindow*>{next.get()});
    // A leftover entry for the destroyed window would keep the list from becoming empty and leave
    // the layer visible after this click.
    ButtonOf(*next, 0).Click();
    EXPECT_FALSE(LayerVisible());
}

TEST_F(ModalWindowControllerTest, ATemplateWithoutAModalWindowIsRefusedWithAnError) {
    // The template has no build function, so it yields a bare object on which no ModalWindow can
    // be found.
    controller->modalWindowTemplate = std::make_shared<rt::Template>(rt::Template{"Empty", {}, {}});
    auto window = ModalWindowController::ShowModal("b", "h", "ok");
    EXPECT_FALSE(window.exists());
    EXPECT_TRUE(OpenWindows().empty());
    EXPECT_FALSE(LayerVisible());
    EXPECT_TRUE(log->ContainsSubstring("holds no ModalWindow"));
    // The rejected object was created before the check could fail, and its removal takes effect
    // with the next frame.
    Step();
    EXPECT_EQ(windowsRoot->childCount(), 0u) << "the half-made object is removed";
}

TEST_F(ModalWindowControllerTest, ShowModalWithoutAControllerLogsAndOpensNothing) {
    // Takes the controller away with its object. ShowModal is static and can still be called, so
    // it has to cope with an instance that no longer exists.
    scene.Destroy(*layerObject);
    Step();
    auto window = ModalWindowController::ShowModal("b", "h", "ok");
    EXPECT_FALSE(window.exists());
    EXPECT_TRUE(log->ContainsSubstring("no controller is in the scene"));
    EXPECT_FALSE(LayerVisible());
}

TEST_F(ModalWindowControllerTest, TheMostRecentlyCreatedControllerIsTheInstance) {
    EXPECT_TRUE(ModalWindowController::instance.Is(controller));
    auto& second = scene.CreateObject("SecondLayer").AddComponent<ModalWindowController>();
    // No frame runs in between, so the new controller takes over when the component is added and
    // not at its Start.
    EXPECT_TRUE(ModalWindowController::instance.Is(&second));
}

}  // namespace
}  // namespace orbisto::shell::testing

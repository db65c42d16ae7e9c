// The play/pause overlay: showing, the auto-hide countdown, toggling through the controller and its picture.
#include "content_fixture.h"

#include "content/content_interface.h"
#include "content/content_template.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/scene.h"

namespace orbisto::content::testing {
namespace {

// Drives the play/pause overlay of a controller spawned from the real template, either by calling
// its methods or by clicking the template's buttons. SetUp leaves the video container active and
// the overlay hidden, as if a video had just begun to play. The tests then pass time in steps of
// 0.1 s and compare three things: whether the overlay is visible, which sprite it shows and
// whether the controller counts as paused by the user. The last two are tied together: the pause
// sprite belongs to a playing video, the play sprite to a paused one.
class ContentInterfaceTest : public ContentFixture {
protected:
    void SetUp() override {
        ContentFixture::SetUp();
        controller = &Spawn(TestId());
        // The overlay lives inside the video container, which is shown once the video plays.
        controller->videoPlayerContainer->SetActive(true);
        overlay = controller->videoPlayerContainer->FindInChildren(content_objects::kContentInterface)
                      ->GetComponent<ContentInterface>();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // overlay.
        ASSERT_NE(overlay, nullptr);
    }

    // Steps of 0.1 s so that the countdown's edges are exact enough to see.
    void Seconds(double seconds) { Step(static_cast<int>(seconds * 10.0 + 0.5), 0.1); }

    ContentController* controller = nullptr;
    ContentInterface* overlay = nullptr;
};

// timeBeforeHide is the configured delay and _timeBeforeHide the time left of a running countdown,
// so a fresh overlay has 2 and 0.
TEST_F(ContentInterfaceTest, TemplateWiresTheOverlay) {
    EXPECT_TRUE(overlay->contentController.Is(controller));
    EXPECT_TRUE(overlay->playPauseImage.exists());
    EXPECT_TRUE(overlay->animator.exists());
    EXPECT_NE(overlay->playSprite, nullptr);
    EXPECT_NE(overlay->pauseSprite, nullptr);
    EXPECT_NE(overlay->playSprite, overlay->pauseSprite);
    EXPECT_EQ(overlay->timeBeforeHide, 2.0f);
    EXPECT_EQ(overlay->_timeBeforeHide, 0.0f);
    EXPECT_FALSE(overlay->Visible());
    EXPECT_EQ(ContentInterface::AnimatorPropertyVisible, rt::Animator::StringToHash("Visible"));
}

// The two waits straddle the delay of 2 s: 19 steps end at 1.9 s, two more at 2.1 s.
TEST_F(ContentInterfaceTest, SwichInterfaceShowsThenHidesAfterTheDelay) {
    overlay->SwichInterface();
    EXPECT_TRUE(overlay->Visible());
    EXPECT_EQ(overlay->playPauseImage->sprite, overlay->pauseSprite) << "not paused by the user";
    Seconds(1.9);
    EXPECT_TRUE(overlay->Visible());
    Seconds(0.2);
    EXPECT_FALSE(overlay->Visible()) << "hidden timeBeforeHide seconds later";
}

TEST_F(ContentInterfaceTest, SwichInterfaceOnAVisibleOverlayHidesAtOnce) {
    overlay->ShowInterface();
    Seconds(0.5);
    overlay->SwichInterface();
    EXPECT_FALSE(overlay->Visible());
    EXPECT_GT(overlay->_timeBeforeHide, 0.0f) << "the countdown is left running";
    // About 1.5 s of the countdown are left here, so it runs out during this wait and must not
    // bring the hidden overlay back.
    Seconds(2.0);
    EXPECT_FALSE(overlay->Visible());
}

TEST_F(ContentInterfaceTest, ButtonClickTogglesThePauseAndRestartsTheCountdown) {
    overlay->SwichInterface();
    Seconds(1.5);
    overlay->ButtonClick();
    EXPECT_TRUE(controller->UserPaused());
    EXPECT_EQ(overlay->playPauseImage->sprite, overlay->playSprite) << "the picture follows the pause";
    // This ends 3.4 s after the overlay appeared; without the restart it would have gone at 2.0 s.
    Seconds(1.9);
    EXPECT_TRUE(overlay->Visible()) << "another 2 seconds from the click";
    Seconds(0.2);
    EXPECT_FALSE(overlay->Visible());

    // The overlay is hidden by now, yet a click still toggles the pause and the picture.
    overlay->ButtonClick();
    EXPECT_FALSE(controller->UserPaused());
    EXPECT_EQ(overlay->playPauseImage->sprite, overlay->pauseSprite);
}

TEST_F(ContentInterfaceTest, PlayPauseButtonOfTheTemplateCallsButtonClick) {
    auto* button =
        controller->videoPlayerContainer->FindInChildren(content_objects::kPlayPauseButton)->GetComponent<rt::Button>();
    button->Click();
    EXPECT_TRUE(controller->UserPaused());
    auto* surface =
        controller->videoPlayerContainer->FindInChildren(content_objects::kVideoSurface)->GetComponent<rt::Button>();
    // The pause from the first click still holds, which is why the play sprite is expected below.
    surface->Click();
    EXPECT_TRUE(overlay->Visible()) << "a tap on the video shows the overlay";
    EXPECT_EQ(overlay->playPauseImage->sprite, overlay->playSprite);
}

TEST_F(ContentInterfaceTest, NonPositiveDelayNeverHides) {
    for (const float delay : {0.0f, -1.0f}) {
        overlay->timeBeforeHide = delay;
        overlay->ShowInterface();
        // Well beyond the default delay of 2 s, so a fallback to that default would show.
        Seconds(5.0);
        EXPECT_TRUE(overlay->Visible()) << delay;
        overlay->HideInterface();
        EXPECT_FALSE(overlay->Visible());
    }
}

TEST_F(ContentInterfaceTest, WithoutAControllerTheControlsOnlyShowAndHide) {
    // Only the overlay's reference is dropped; the controller lives on, so the checks below can
    // prove that no call reached it.
    overlay->contentController.reset();
    const auto picture = overlay->playPauseImage->sprite;
    overlay->ButtonClick();
    EXPECT_EQ(overlay->_timeBeforeHide, 2.0f) << "only the countdown restarts";
    EXPECT_FALSE(controller->UserPaused());
    overlay->ShowInterface();
    EXPECT_TRUE(overlay->Visible());
    EXPECT_EQ(overlay->playPauseImage->sprite, picture);
    overlay->Play();
    overlay->Pause();
    EXPECT_FALSE(controller->UserPaused());
    overlay->HideInterface();
    EXPECT_FALSE(overlay->Visible());
}

TEST_F(ContentInterfaceTest, ControllerDestroyedUnderTheOverlay) {
    // A second controller is destroyed, because the fixture's own one has the container that holds
    // the overlay.
    overlay->contentController = rt::RefOf(Spawn(TestId() + "-other"));
    scene.Destroy(overlay->contentController->gameObject());
    Step();
    overlay->ButtonClick();
    overlay->SwichInterface();
    EXPECT_TRUE(overlay->Visible());
}

}  // namespace
}  // namespace orbisto::content::testing

// Play/pause overlay: toggling through the controller, the button picture and the auto-hide countdown.
#include "content/content_interface.h"

#include "content/content_controller.h"
#include "platform/runtime/scene.h"

namespace orbisto::content {

// Maps clicks on the overlay's controls to pause and resume calls on the controller and picks the
// button picture from the controller's paused flag, so no second playing state is kept here.
// Visibility lives in the animator's bool, while _timeBeforeHide holds the seconds left until
// Update clears that bool.
const int ContentInterface::AnimatorPropertyVisible = rt::Animator::StringToHash("Visible");

bool ContentInterface::Visible() const {
    return animator.exists() && animator->GetBool(AnimatorPropertyVisible);
}

void ContentInterface::SetVisible(bool visible) {
    if (animator.exists()) {
        animator->SetBool(AnimatorPropertyVisible, visible);
    }
}

void ContentInterface::ButtonClick() {
    _timeBeforeHide = timeBeforeHide;
    if (contentController.exists()) {
        if (contentController->UserPaused()) {
            Play();
        } else {
            Pause();
        }
    }
}

void ContentInterface::Play() {
    if (contentController.exists()) {
        contentController->Resume();
        UpdatePlayPauseImage();
    }
}

void ContentInterface::Pause() {
    if (contentController.exists()) {
        contentController->Pause();
        UpdatePlayPauseImage();
    }
}

void ContentInterface::UpdatePlayPauseImage() {
    if (contentController.exists() && playPauseImage.exists()) {
        // The picture shows what the next click will do, so it is the play sprite while paused.
        playPauseImage->sprite = contentController->UserPaused() ? playSprite : pauseSprite;
    }
}

void ContentInterface::SwichInterface() {
    if (Visible()) {
        // The countdown keeps running; when it expires it hides an already hidden overlay.
        SetVisible(false);
        return;
    }
    // The controller may have been paused or resumed elsewhere while the overlay was hidden, so
    // the picture is refreshed first.
    UpdatePlayPauseImage();
    SetVisible(true);
    _timeBeforeHide = timeBeforeHide;
}

void ContentInterface::ShowInterface() {
    UpdatePlayPauseImage();
    SetVisible(true);
    _timeBeforeHide = timeBeforeHide;
}

void ContentInterface::HideInterface() {
    SetVisible(false);
}

void ContentInterface::ResetHideTimer() {
    _timeBeforeHide = timeBeforeHide;
}

void ContentInterface::Update() {
    // This guard makes expiry act once: a 2.0 countdown with 0.5 second frames hides on the fourth
    // frame, then stays idle until restarted.
    if (_timeBeforeHide > 0.0f) {
        _timeBeforeHide -= scene().deltaTime();
        if (_timeBeforeHide <= 0.0f) {
            SetVisible(false);
        }
    }
}

}  // namespace orbisto::content

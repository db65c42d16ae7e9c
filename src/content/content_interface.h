// The play/pause overlay of a video, on the marker and inside the fullscreen view; hides itself after a delay.
#pragma once

#include "platform/runtime/animator.h"
#include "platform/runtime/component.h"
#include "platform/runtime/ref.h"
#include "platform/runtime/texture.h"
#include "platform/runtime/ui.h"

namespace orbisto::content {

class ContentController;

// Shows and hides only through the animator's bool "Visible". Showing (SwichInterface, ShowInterface)
// starts a countdown of timeBeforeHide seconds (scaled frame time) that hides the overlay when it runs
// out; ButtonClick and ResetHideTimer restart it. A countdown of 0 or less never hides by itself.
// Controls used without an existing controller only show, hide and restart the countdown.
// Main thread only.
class ContentInterface : public rt::Component {
public:
    // The animator's parameter id for "Visible".
    static const int AnimatorPropertyVisible;

    // Set on the scene object (the fullscreen overlay's controller is set by FullScreenVideoPlayer).
    rt::Ref<ContentController> contentController;
    rt::Ref<rt::Image> playPauseImage;
    rt::Ref<rt::Animator> animator;
    float timeBeforeHide = 2.0f;
    rt::SpritePtr playSprite;
    rt::SpritePtr pauseSprite;

    // The running countdown.
    float _timeBeforeHide = 0.0f;

    bool Visible() const;
    void SetVisible(bool visible);

    // Entry points of the overlay's controls.
    void ButtonClick();
    void SwichInterface();
    void ShowInterface();
    void HideInterface();
    void ResetHideTimer();

    void Play();
    void Pause();
    void UpdatePlayPauseImage();

protected:
    void Update() override;
};

}  // namespace orbisto::content

// The fullscreen view of a marker's video: one per scene, reached through a static instance.
#pragma once

#include "content/content_interface.h"
#include "platform/runtime/animator.h"
#include "platform/runtime/component.h"
#include "platform/runtime/ref.h"
#include "platform/runtime/ui.h"

namespace orbisto::content {

class ContentController;

// Shows the controller's video texture full screen with its own overlay (videoInterface). Shows and
// hides only through the animator's bool "Visible". Closes on its control (CloseFullscreen) or when the
// Escape key (the phone's back key) is released, which tells the last opened controller.
//
// `instance` is set when the component is created and cleared when it goes; the static
// `contentController` keeps the last opened controller until the next opening, also after closing.
// Main thread only.
class FullScreenVideoPlayer : public rt::Component {
public:
    static const int AnimatorPropertyVisible;
    static rt::Ref<FullScreenVideoPlayer> instance;
    static rt::Ref<ContentController> contentController;

    // Set on the scene object.
    rt::Ref<rt::RawImage> videoImage;
    rt::Ref<rt::AspectRatioFitter> videoAspectRatioFitter;
    rt::Ref<rt::Animator> animator;
    rt::Ref<ContentInterface> videoInterface;

    // The view's "Visible" parameter (false when there is no view).
    static bool Visible();
    static void SetVisible(bool visible);

    // Shows the view bound to the controller's video. False (logged) when the scene has no view.
    static bool OpenFullscreen(const rt::Ref<ContentController>& controller);
    void CloseFullscreen();

protected:
    void Awake() override;
    void Update() override;
    void OnDestroy() override;
};

}  // namespace orbisto::content

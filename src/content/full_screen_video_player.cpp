// Fullscreen view: opening on a controller's texture, closing on its control or the back key.
#include "content/full_screen_video_player.h"

#include "content/content_controller.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

namespace orbisto::content {

const int FullScreenVideoPlayer::AnimatorPropertyVisible = rt::Animator::StringToHash("Visible");
rt::Ref<FullScreenVideoPlayer> FullScreenVideoPlayer::instance;
rt::Ref<ContentController> FullScreenVideoPlayer::contentController;

void FullScreenVideoPlayer::Awake() {
    instance = rt::RefOf(*this);
}

void FullScreenVideoPlayer::OnDestroy() {
    // This view is gone by now; a newer view keeps its place.
    if (!instance.exists()) {
        instance.reset();
    }
}

bool FullScreenVideoPlayer::Visible() {
    return instance.exists() && instance->animator.exists() && instance->animator->GetBool(AnimatorPropertyVisible);
}

void FullScreenVideoPlayer::SetVisible(bool visible) {
    if (instance.exists() && instance->animator.exists()) {
        instance->animator->SetBool(AnimatorPropertyVisible, visible);
    }
}

bool FullScreenVideoPlayer::OpenFullscreen(const rt::Ref<ContentController>& controller) {
    if (!instance.exists()) {
        rt::Log::Error("FullScreenVideoPlayer::OpenFullscreen(): the scene has no fullscreen view");
        return false;
    }
    SetVisible(true);
    if (!controller.exists()) {
        return true;
    }
    contentController = controller;
    FullScreenVideoPlayer& view = *instance;
    if (view.videoImage.exists()) {
        view.videoImage->texture = controller->videoTexture;
    }
    if (view.videoInterface.exists()) {
        view.videoInterface->contentController = controller;
    }
    // Before the video is prepared there is no texture and so no ratio to show.
    const auto& texture = controller->videoTexture;
    if (view.videoAspectRatioFitter.exists() && texture && texture->height() != 0) {
        view.videoAspectRatioFitter->SetAspectRatio(static_cast<float>(texture->width()) /
                                                    static_cast<float>(texture->height()));
    }
    return true;
}

void FullScreenVideoPlayer::CloseFullscreen() {
    SetVisible(false);
    if (contentController.exists()) {
        contentController->OnFullscreenClosed();
    }
}

void FullScreenVideoPlayer::Update() {
    if (scene().input().GetKeyUp("escape")) {
        CloseFullscreen();
    }
}

}  // namespace orbisto::content

// Building and wiring the fullscreen video view.
#include "content/full_screen_view_template.h"

#include "content/content_interface.h"
#include "content/full_screen_video_player.h"
#include "content/overlay_sprites.h"
#include "platform/runtime/animator.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/scene.h"
#include "platform/runtime/ui.h"

#include <memory>
#include <string>

namespace orbisto::content {

// Packs the construction of the fullscreen view into a build function that runs on the root it is
// given. The root's components come first, then the picture, overlay and close button, with
// references stored between them along the way. Clicks are subscribed last, once the components
// they reach exist: picture and play/pause go to the overlay, close goes to the view. No
// controller is bound here; OpenFullscreen supplies it with the texture and aspect ratio.
rt::Template MakeFullScreenViewTemplate(float overlayTimeBeforeHide) {
    struct Assets {
        rt::SpritePtr play = MakePlaySprite();
        rt::SpritePtr pause = MakePauseSprite();
        rt::SpritePtr close = MakeCloseSprite();
    };
    // The icons are drawn once per template; the build function shares ownership, so views built
    // from it reuse the same sprites.
    auto assets = std::make_shared<const Assets>();

    rt::Template t;
    t.name = std::string(full_screen_objects::kRoot);
    t.build = [assets, overlayTimeBeforeHide](rt::GameObject& root) {
        namespace names = full_screen_objects;
        rt::Scene& scene = root.scene();
        root.AddComponent<rt::RectTransform>().Fill();
        auto& viewAnimator = root.AddComponent<rt::Animator>();
        viewAnimator.SetVisibleImmediately(false);
        auto& view = root.AddComponent<FullScreenVideoPlayer>();
        // Without this reference SetVisible does nothing and Visible stays false, so the view
        // could not be opened.
        view.animator = rt::RefOf(viewAnimator);

        auto& imageObject = scene.CreateObject(std::string(names::kVideoImage), &root);
        imageObject.AddComponent<rt::RectTransform>().Fill();
        auto& image = imageObject.AddComponent<rt::RawImage>();
        auto& fitter = imageObject.AddComponent<rt::AspectRatioFitter>();
        // Mode 3 fits the picture inside its parent, keeping the ratio that OpenFullscreen sets
        // from the texture.
        fitter.SetAspectMode(3);
        auto& imageButton = imageObject.AddComponent<rt::Button>();
        view.videoImage = rt::RefOf(image);
        view.videoAspectRatioFitter = rt::RefOf(fitter);

        auto& overlayObject = scene.CreateObject(std::string(names::kVideoInterface), &root);
        overlayObject.AddComponent<rt::RectTransform>().Fill();
        auto& overlayAnimator = overlayObject.AddComponent<rt::Animator>();
        overlayAnimator.SetVisibleImmediately(false);
        auto& overlay = overlayObject.AddComponent<ContentInterface>();
        overlay.animator = rt::RefOf(overlayAnimator);
        overlay.timeBeforeHide = overlayTimeBeforeHide;
        overlay.playSprite = assets->play;
        overlay.pauseSprite = assets->pause;
        view.videoInterface = rt::RefOf(overlay);

        auto& playPause = scene.CreateObject(std::string(names::kPlayPauseButton), &overlayObject);
        playPause.AddComponent<rt::RectTransform>().sizeDelta = {120.0f, 120.0f};
        auto& playPauseImage = playPause.AddComponent<rt::Image>();
        playPauseImage.sprite = assets->pause;
        overlay.playPauseImage = rt::RefOf(playPauseImage);
        auto& playPauseButton = playPause.AddComponent<rt::Button>();

        // Parented to the root rather than the overlay, so the overlay's own animator does not
        // govern it.
        auto& closeObject = scene.CreateObject(std::string(names::kCloseButton), &root);
        auto& closeRect = closeObject.AddComponent<rt::RectTransform>();
        // Anchors and pivot share the corner of greatest x and y, so negative offsets move inward:
        // the 80-unit button spans 24 to 104 units from each of the two edges.
        closeRect.anchorMin = closeRect.anchorMax = {1.0f, 1.0f};
        closeRect.pivot = {1.0f, 1.0f};
        closeRect.anchoredPosition = {-24.0f, -24.0f};
        closeRect.sizeDelta = {80.0f, 80.0f};
        closeObject.AddComponent<rt::Image>().sprite = assets->close;
        auto& closeButton = closeObject.AddComponent<rt::Button>();

        // The handlers hold checked references, so a click after the component is gone does
        // nothing.
        imageButton.onClick.Subscribe([overlayRef = rt::RefOf(overlay)] {
            if (overlayRef.exists()) {
                overlayRef->SwichInterface();
            }
        });
        playPauseButton.onClick.Subscribe([overlayRef = rt::RefOf(overlay)] {
            if (overlayRef.exists()) {
                overlayRef->ButtonClick();
            }
        });
        closeButton.onClick.Subscribe([viewRef = rt::RefOf(view)] {
            if (viewRef.exists()) {
                viewRef->CloseFullscreen();
            }
        });
    };
    return t;
}

}  // namespace orbisto::content

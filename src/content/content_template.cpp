// Building and wiring the content object tree.
#include "content/content_template.h"

#include "content/content_controller.h"
#include "content/content_interface.h"
#include "content/fast_downloader.h"
#include "content/marker_sized_rect.h"
#include "content/overlay_sprites.h"
#include "content/video_player_component.h"
#include "platform/runtime/animator.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/scene.h"
#include "platform/runtime/ui.h"

#include <utility>

namespace orbisto::content {
namespace {

// Builds the object tree that shows one marker's video and connects its parts. MakeContentTemplate
// returns a template whose build function adds the controller, downloader and player to the root,
// then lays out the video surface, overlay, buttons and progress display below it. References are
// filled in once both ends exist. At run time, taps go from the buttons to the overlay or the
// controller, while the downloader reports to the progress objects and hands the finished file to
// the controller for playback.
rt::GameObject& Child(rt::GameObject& parent, std::string_view name) {
    return parent.scene().CreateObject(std::string(name), &parent);
}

// A world-space rectangle in its parent's rectangle (marker units).
rt::RectTransform& WorldRect(rt::GameObject& object) {
    auto& rect = object.AddComponent<rt::RectTransform>();
    rect.worldSpace = true;
    return rect;
}

// Used for the container, the surface and the overlay, which therefore share the area of
// VideoObject.
rt::RectTransform& FilledWorldRect(rt::GameObject& object) {
    auto& rect = WorldRect(object);
    rect.Fill();
    return rect;
}

}  // namespace

// Long by nature: the composition of the content object tree and its wiring, read top to bottom.
rt::Template MakeContentTemplate(ContentTemplateOptions options) {
    struct Assets {
        rt::SpritePtr play = MakePlaySprite();
        rt::SpritePtr pause = MakePauseSprite();
        rt::SpritePtr fullscreen = MakeFullscreenSprite();
    };
    // The sprites are made once per template, and the build function shares ownership of them, so
    // every object built from it uses the same three and they live as long as that function does.
    auto assets = std::make_shared<const Assets>();

    rt::Template t;
    t.name = options.name;
    // The name has to be copied into the template before this line, because the capture moves
    // options away. The build function keeps its own copy and may run after MakeContentTemplate
    // has returned.
    t.build = [options = std::move(options), assets](rt::GameObject& root) {
        namespace names = content_objects;
        auto& controller = root.AddComponent<ContentController>();
        auto& downloader = root.AddComponent<FastDownloader>();
        auto& player = root.AddComponent<VideoPlayerComponent>();
        player.SetLooping(options.loopVideo);

        auto& videoObject = Child(root, names::kVideoObject);
        auto& videoRect = WorldRect(videoObject);
        videoRect.sizeDelta = {1.0f, 1.0f};
        videoObject.AddComponent<MarkerSizedRect>().controller = rt::RefOf(controller);
        videoObject.SetLocalEulerAngles({90.0f, 0.0f, 0.0f});  // flat on the marker until an answer places it

        auto& container = Child(videoObject, names::kVideoPlayerContainer);
        FilledWorldRect(container);
        // Hiding the container hides the surface, overlay and fullscreen button together, so the
        // controller needs only this one object to show or hide the video.
        container.SetActive(false);

        auto& surface = Child(container, names::kVideoSurface);
        FilledWorldRect(surface);
        auto& rawImage = surface.AddComponent<rt::RawImage>();
        auto& fitter = surface.AddComponent<rt::AspectRatioFitter>();
        auto& collider = surface.AddComponent<rt::BoxCollider>();
        // Covers the 1 x 1 video area with a thin box. Besides serving taps on the video, a
        // collider here makes the ray test in ControlVideo report a hit, so such a tap does not
        // also ask for focus.
        collider.size = {1.0f, 1.0f, 0.02f};
        auto& surfaceButton = surface.AddComponent<rt::Button>();

        auto& overlayObject = Child(container, names::kContentInterface);
        FilledWorldRect(overlayObject);
        auto& overlayAnimator = overlayObject.AddComponent<rt::Animator>();
        // The overlay object itself stays active and is hidden through its animator, the same
        // switch ContentInterface uses. Deactivating the object instead would leave SetVisible
        // unable to bring it back.
        overlayAnimator.SetVisibleImmediately(false);
        auto& overlay = overlayObject.AddComponent<ContentInterface>();
        overlay.animator = rt::RefOf(overlayAnimator);
        overlay.timeBeforeHide = options.overlayTimeBeforeHide;
        overlay.playSprite = assets->play;
        overlay.pauseSprite = assets->pause;
        overlay.contentController = rt::RefOf(controller);

        auto& playPause = Child(overlayObject, names::kPlayPauseButton);
        WorldRect(playPause).sizeDelta = {0.22f, 0.22f};
        auto& playPauseImage = playPause.AddComponent<rt::Image>();
        // Matches a new controller, whose paused flag starts as false; later changes go through
        // UpdatePlayPauseImage.
        playPauseImage.sprite = assets->pause;
        overlay.playPauseImage = rt::RefOf(playPauseImage);
        auto& playPauseButton = playPause.AddComponent<rt::Button>();

        auto& fullscreenObject = Child(container, names::kFullscreenButton);
        auto& fullscreenRect = WorldRect(fullscreenObject);
        // Anchors and pivot all sit on the container's bottom right corner, so the offset below is
        // a margin from that corner: the button covers the band from 0.03 to 0.15 inwards from the
        // right edge and the same band upwards from the bottom edge.
        fullscreenRect.anchorMin = fullscreenRect.anchorMax = {1.0f, 0.0f};
        fullscreenRect.pivot = {1.0f, 0.0f};
        fullscreenRect.anchoredPosition = {-0.03f, 0.03f};
        fullscreenRect.sizeDelta = {0.12f, 0.12f};
        fullscreenObject.AddComponent<rt::Image>().sprite = assets->fullscreen;
        auto& fullscreenButton = fullscreenObject.AddComponent<rt::Button>();

        // The bar and its text hang under VideoObject rather than the container, so the downloader
        // can show them while the video is still hidden.
        auto& barObject = Child(videoObject, names::kProgressBar);
        auto& barRect = WorldRect(barObject);
        barRect.anchorMin = barRect.anchorMax = {0.5f, 0.5f};
        barRect.sizeDelta = {0.8f, 0.06f};
        auto& bar = barObject.AddComponent<rt::Slider>();
        barObject.SetActive(false);

        auto& textObject = Child(videoObject, names::kProgressText);
        auto& textRect = WorldRect(textObject);
        textRect.anchoredPosition = {0.0f, 0.1f};
        textRect.sizeDelta = {0.8f, 0.1f};
        auto& text = textObject.AddComponent<rt::Text>();
        text.fontSize = 0.08f;
        textObject.SetActive(false);

        controller.videoRawImage = rt::RefOf(rawImage);
        controller.aspectRatioFitter = rt::RefOf(fitter);
        controller.videoPlayer = rt::RefOf(player);
        controller.videoPlayerContainer = container.ref();
        controller.videoDownloader = rt::RefOf(downloader);
        controller.videoObject = videoObject.ref();

        // The controller and the downloader refer to each other: the controller hands over the
        // address, and the downloader starts PlayVideo as a routine of the controller once the
        // file is cached.
        downloader.contentController = rt::RefOf(controller);
        downloader.progressBar = rt::RefOf(bar);
        downloader.progressText = rt::RefOf(text);
        downloader.persistentDataPath = options.persistentDataPath;

        // Controls hold weak handles: a click after the object went does nothing.
        surfaceButton.onClick.Subscribe([overlayRef = rt::RefOf(overlay)] {
            if (overlayRef.exists()) {
                overlayRef->SwichInterface();
            }
        });
        playPauseButton.onClick.Subscribe([overlayRef = rt::RefOf(overlay)] {
            if (overlayRef.exists()) {
                overlayRef->ButtonClick();
            }
        });
        fullscreenButton.onClick.Subscribe([controllerRef = rt::RefOf(controller)] {
            if (controllerRef.exists()) {
                controllerRef->OpenFullscreen();
            }
        });
    };
    return t;
}

}  // namespace orbisto::content

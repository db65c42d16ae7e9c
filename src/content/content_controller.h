// The controller of a marker's content object: content request, dispatch by type, tracking and video playback.
#pragma once

#include "bootstrap/api/api_records.h"
#include "content/video_player_component.h"
#include "platform/ar/image_target_controller.h"
#include "platform/runtime/event.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/ref.h"
#include "platform/runtime/routine.h"
#include "platform/runtime/texture.h"
#include "platform/runtime/ui.h"
#include "shell/bottom_label.h"

#include <cstdint>
#include <optional>
#include <string>

namespace orbisto::scenario {
class KestaScenarioController;
}

namespace orbisto::bootstrap {
class MarkerPackKeeper;
}

namespace orbisto::content {

class FastDownloader;

// Lives on the content object spawned for one recognised marker (a template made by MakeContentTemplate).
//
//   spawn:   Init(uid, name), bottomLabel, target source and tracker are set by the registry;
//   found:   the first find starts RequestMetaData (once per controller, never repeated); when the server
//            does not answer it, the marker pack's answer for the marker stands in for it; the answer is
//            dispatched: "video" -> FastDownloader::DownloadFile -> PlayVideo; "model" -> the template
//            "Dodge" under this object; "special" -> the scenario template named in the answer;
//   tracked: OnTracking plays the scenario, counts frames for the found notice (21st tracked frame with
//            content known, once per tracking period) and shows the content on the first tracked frame;
//   lost:    hides the model and the video container and pauses the video (unless fullscreen).
//
// The object must stay active while its marker is out of view: routines (the request, PlayVideo, the
// scenario load) run on this component and end with its object. Content is hidden by the controller
// itself. Main thread only.
class ContentController : public ar::ImageTargetController {
public:
    // Set by the content template.
    rt::Ref<rt::RawImage> videoRawImage;
    rt::Ref<rt::AspectRatioFitter> aspectRatioFitter;
    rt::Ref<VideoPlayerComponent> videoPlayer;
    rt::Ref<rt::GameObject> videoPlayerContainer;
    rt::Ref<FastDownloader> videoDownloader;
    rt::Ref<rt::GameObject> videoObject;
    // Set at spawn.
    rt::Ref<shell::BottomLabel> bottomLabel;
    rt::Ref<bootstrap::MarkerPackKeeper> markerPack;  // none: no answers without the server

    // Set by PlayVideo once the video is prepared; kept for the controller's life.
    rt::TexturePtr videoTexture;

    bool isTracking = false;
    bool isFirstFound = true;
    bool initStarted = false;
    int32_t foundFrames = 0;
    bool showAnim = false;
    bool fullscreen = false;
    rt::Ref<rt::GameObject> model;
    std::optional<std::string> markerUID;
    std::optional<std::string> markerName;
    // The content description of the first answer without error; never replaced.
    std::optional<OrbistoAPI::Content> markerContent;
    rt::Ref<scenario::KestaScenarioController> kestaScenarioControllerMain;

    bool UserPaused() const { return userPaused_; }
    void SetUserPaused(bool paused) { userPaused_ = paused; }
    bool IsTracking() const { return isTracking; }
    void SetIsTracking(bool tracking) { isTracking = tracking; }

    // Stores the marker's identity (the registry, at spawn).
    void Init(std::optional<std::string> uid, std::optional<std::string> name);

    // Marker events (subscribed while the component is enabled).
    void OnFound();
    void OnLost();

    // The content request; started by the first OnFound as a routine of this controller.
    rt::Routine RequestMetaData();
    // Parses and dispatches an answer. False when the text is not a marker answer at all (logged).
    bool HandleAPIResponse(const std::string& apiResponseString);
    void DownloadVideo();
    void ShowModel();
    void Special();
    rt::Routine StartSpecialTemplate();

    // Prepares the cached file, sizes, places and starts it; started by the downloader as a routine of
    // this controller. A file the player cannot prepare is logged and removed from the cache.
    rt::Routine PlayVideo(std::string path);
    // The user's pause and resume (the overlays).
    void Pause();
    void Resume();
    // Return from the fullscreen view; no effect unless fullscreen.
    void OnFullscreenClosed();
    // Opens the fullscreen view on this controller's video (a control inside videoPlayerContainer).
    void OpenFullscreen();

    // The wait condition of PlayVideo: the player has finished preparing, either way.
    bool VideoPreparationEnded() const;

protected:
    void OnEnable() override;
    void OnDisable() override;
    void OnTracking() override;
    // The scenario leaves this object once it has appeared; it still ends with it.
    void OnDestroy() override;

private:
    bool DownloaderFinished() const;

    bool userPaused_ = false;
    rt::Event<>::Token foundToken_ = 0;
    rt::Event<>::Token lostToken_ = 0;
    bool subscribed_ = false;
};

}  // namespace orbisto::content

// Content controller: marker events, the content request and its dispatch, and the video operations.
#include "content/content_controller.h"

#include "bootstrap/api/kesta_record.h"
#include "bootstrap/api/network_utils.h"
#include "bootstrap/api/orbisto_api.h"
#include "content/dodge_model.h"
#include "content/fast_downloader.h"
#include "content/full_screen_video_player.h"
#include "platform/net/web_request.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"
#include "scenario/kesta_scenario_controller.h"
#include "wire/content_service.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace orbisto::content {
namespace {

// Takes one marker's content from the first sighting to the screen. OnFound starts
// RequestMetaData, whose answer goes through HandleAPIResponse into markerContent and from there,
// by type, to a video download, a model or a scenario. Tracking events keep arriving while these
// routines wait, so the handlers test markerContent and the scene references before using them.
// The two sides meet in shared flags: OnLost re-arms isFirstFound so that OnTracking shows the
// content once per sighting, and PlayVideo reads isTracking when preparation ends to choose
// between playing and pausing.
constexpr std::string_view kVideo = wire::kVideoContent;
constexpr std::string_view kModel = wire::kModelContent;
constexpr std::string_view kSpecial = wire::kSpecialContent;

// False for absent content and for content without a type, so callers need not test for either
// first.
bool IsType(const std::optional<OrbistoAPI::Content>& content, std::string_view type) {
    return content && content->Type && *content->Type == type;
}

std::string FormatVector(const rt::Vec3& v) {
    char text[128];
    std::snprintf(text, sizeof text, "(%.2f, %.2f, %.2f)", static_cast<double>(v.x), static_cast<double>(v.y),
                  static_cast<double>(v.z));
    return text;
}

void Place(rt::GameObject& object, const OrbistoAPI::Transform& transform) {
    object.SetLocalPosition(transform.Position.ToGlm());
    object.SetLocalEulerAngles(transform.Rotation.ToGlm());
    object.SetLocalScale(transform.Scale.ToGlm());
}

// Points into the content passed in, so the result must not be kept once that content is replaced.
// Null when any level on the way to the transform is absent.
const OrbistoAPI::Transform* TransformOf(const std::optional<OrbistoAPI::Content>& content) {
    if (content && content->Data && content->Data->Transform) {
        return &*content->Data->Transform;
    }
    return nullptr;
}

}  // namespace

// The uid must be in place before the first found event, because the request address is built from
// it.
void ContentController::Init(std::optional<std::string> uid, std::optional<std::string> name) {
    markerUID = std::move(uid);
    markerName = std::move(name);
}

// The guard keeps one pair of subscriptions however often this runs. A second pair would overwrite
// the tokens, and OnDisable could then no longer remove the first.
void ContentController::OnEnable() {
    if (subscribed_) {
        return;
    }
    foundToken_ = TargetFound.Subscribe([this] { OnFound(); });
    lostToken_ = TargetLost.Subscribe([this] { OnLost(); });
    subscribed_ = true;
}

void ContentController::OnDisable() {
    if (!subscribed_) {
        return;
    }
    TargetFound.Unsubscribe(foundToken_);
    TargetLost.Unsubscribe(lostToken_);
    subscribed_ = false;
}

// A downloader that is unset or already destroyed counts as not finished.
bool ContentController::DownloaderFinished() const {
    return videoDownloader.exists() && videoDownloader->finished;
}

void ContentController::OnFound() {
    rt::Log::Info("++++++++++++++++++++ OnFound");
    if (markerContent && !DownloaderFinished() && initStarted && IsType(markerContent, kVideo) &&
        videoDownloader.exists()) {
        // The transfer is still running: its bar comes back with the marker.
        videoDownloader->ShowHideBar(true);
    }
    // The flag stays set whatever the request brings, so later sightings with this same controller
    // do not send another.
    if (!initStarted) {
        StartRoutine(RequestMetaData());
    }
}

void ContentController::OnDestroy() {
    // The holder is destroyed explicitly, ahead of the base class's own clean-up. Both references
    // are tested because either object may already be gone.
    if (kestaScenarioControllerMain.exists() && kestaScenarioControllerMain->holder().exists()) {
        scene().Destroy(*kestaScenarioControllerMain->holder());
    }
    ar::ImageTargetController::OnDestroy();
}

void ContentController::OnLost() {
    rt::Log::Info("++++++++++++++++++++ OnLost");
    isTracking = false;
    if (markerContent) {
        if (!DownloaderFinished() && IsType(markerContent, kVideo) && initStarted && videoDownloader.exists()) {
            videoDownloader->ShowHideBar(false);
        }
        if (IsType(markerContent, kModel) && model.exists()) {
            model->SetActive(false);
        }
        // The next sighting starts afresh: the label has to earn its frames again, and
        // isFirstFound lets OnTracking show the content once more.
        foundFrames = 0;
        showAnim = false;
        if (videoPlayerContainer.exists()) {
            videoPlayerContainer->SetActive(false);
        }
        isFirstFound = true;
    }
    // While the fullscreen view is open the video keeps its state.
    if (!fullscreen && videoPlayer.exists()) {
        videoPlayer->Pause();
    }
}

void ContentController::OnTracking() {
    if (kestaScenarioControllerMain.exists()) {
        kestaScenarioControllerMain->PlayClip();
    }
    isTracking = true;
    if (!markerContent) {
        return;
    }

    // The first 20 calls with content only count up from 0 to 20; the 21st shows the label. A
    // marker glimpsed for fewer calls is not announced, and showAnim then prevents repeats until
    // OnLost clears it.
    if (foundFrames < 20) {
        ++foundFrames;
    } else if (!showAnim) {
        if (bottomLabel.exists()) {
            bottomLabel->MarkerFound(markerName.value_or("") + " был найден");
        }
        showAnim = true;
    }

    ar::ImageTargetController::OnTracking();

    // What follows runs once per sighting. A video that becomes ready later in the same sighting
    // is not picked up here; PlayVideo starts it itself.
    if (!isFirstFound) {
        return;
    }
    if (IsType(markerContent, kModel)) {
        if (model.exists()) {
            model->SetActive(true);
        }
    } else if (IsType(markerContent, kVideo)) {
        const bool downloaded = DownloaderFinished();
        if (!fullscreen && videoPlayer.exists()) {
            // A pause chosen by the user outlasts losing and finding the marker again, so finding
            // it must not restart the video.
            if (!downloaded || UserPaused()) {
                videoPlayer->Pause();
            } else {
                videoPlayer->Play();
            }
        }
        // The container stays hidden until the player is prepared; before that PlayVideo has not
        // yet given it a texture for this video.
        if (downloaded && videoPlayer.exists() && videoPlayer->isPrepared() && videoPlayerContainer.exists()) {
            videoPlayerContainer->SetActive(true);
        }
    }
    isFirstFound = false;
}

rt::Routine ContentController::RequestMetaData() {
    initStarted = true;
    if (!markerUID) {
        rt::Log::Error("Marker UID is null!");
    }
    const std::string address = OrbistoAPI::MarkerDataUrl(markerUID.value_or(""));
    rt::Log::Info("Making request to: " + address);

    // Released on every exit path, the abandoned wait included, with the routine's frame.
    net::WebRequest request(address);
    request.Send();
    co_await rt::Done(request);

    if (NetworkUtils::IsSuccess(request)) {
        // False means the answer could not be parsed at all. An answer that reports an error or
        // lacks content returns true and carries on with markerContent unchanged.
        if (!HandleAPIResponse(request.text())) {
            co_return;
        }
    } else {
        rt::Log::Error("Meta data request failed:\n " + request.error());
    }
    request.Dispose();

    // The transfer was started inside HandleAPIResponse; if it has already finished, the bar is
    // not brought up.
    if (markerContent && !DownloaderFinished() && IsType(markerContent, kVideo) && videoDownloader.exists() &&
        videoDownloader->progressBar.exists()) {
        videoDownloader->progressBar->gameObject().SetActive(true);
    }
    isTracking = true;
}

bool ContentController::HandleAPIResponse(const std::string& apiResponseString) {
    std::string error;
    auto answer = OrbistoAPI::ParseAPIResponse(apiResponseString, &error);
    if (!answer) {
        rt::Log::Error("API Response could not be read: " + error);
        return false;
    }
    rt::Log::Info("API Response String: " + apiResponseString);
    if (!answer->HasNoError()) {
        rt::Log::Error("API Response error: " + *answer->Error);
        return true;
    }
    if (!answer->Response || !answer->Response->Content) {
        rt::Log::Error("API Response has no content; nothing is shown");
        return true;
    }
    // Stored before the dispatch, since the three branches take no arguments and read the member.
    // A type that matches none of them is kept but starts nothing.
    markerContent = std::move(answer->Response->Content);

    if (IsType(markerContent, kVideo)) {
        DownloadVideo();
    } else if (IsType(markerContent, kModel)) {
        ShowModel();
    } else if (IsType(markerContent, kSpecial)) {
        Special();
    }
    return true;
}

void ContentController::DownloadVideo() {
    if (!videoDownloader.exists()) {
        rt::Log::Error("ContentController: no video downloader on the content object; the video is not shown");
        return;
    }
    if (!markerContent || !markerContent->Url) {
        rt::Log::Error("ContentController: the video answer has no \"url\"; the video is not shown");
        return;
    }
    videoDownloader->DownloadFile(*markerContent->Url);
}

void ContentController::ShowModel() {
    rt::Log::Info("Это Модель!!!");
    const rt::TemplatePtr tmpl = scene().resources().Load(std::string(kDodgeTemplateName));
    if (!tmpl) {
        return;  // Resources logged why
    }
    // The instance becomes a child of this object, so the answer's position, rotation and scale
    // are relative to the marker's object. Keeping the reference in model lets OnLost and
    // OnTracking hide and show it.
    rt::GameObject& instance = scene().Instantiate(*tmpl, &gameObject());
    model = instance.ref();
    if (const auto* transform = TransformOf(markerContent)) {
        Place(instance, *transform);
    } else {
        rt::Log::Error("ContentController: the model answer has no \"transform\"; the model keeps its own placement");
    }
    rt::Log::Info(FormatVector(instance.localPosition()));
}

void ContentController::Special() {
    if (videoObject.exists()) {
        videoObject->SetActive(true);
    }
    const std::string data = markerContent && markerContent->Data ? markerContent->Data->data.value_or("") : "";
    std::string error;
    // Parsed here to reject bad data before a routine is started and to log the clip number.
    // StartSpecialTemplate parses markerContent again for itself, so no result has to be handed
    // over.
    const auto special = ParseKestaSpecial(data, &error);
    rt::Log::Info(data);
    if (!special) {
        rt::Log::Error("Scenario data could not be read: " + error);
        return;
    }
    rt::Log::Info("Scenario Number" + std::to_string(special->clipNumber));
    StartRoutine(StartSpecialTemplate());
}

rt::Routine ContentController::StartSpecialTemplate() {
    const std::string data = markerContent && markerContent->Data ? markerContent->Data->data.value_or("") : "";
    const auto special = ParseKestaSpecial(data);
    if (!special) {
        rt::Log::Error("Scenario data could not be read; no scenario is placed");
        co_return;
    }
    const std::string templateName = special->templateName.value_or("");
    const std::shared_ptr<rt::ResourceRequest> load = scene().resources().LoadAsync(templateName);
    // Looks once per frame and passes the progress to the bar. The references are tested in each
    // round because their objects may be destroyed between frames.
    while (!load->isDone()) {
        if (videoDownloader.exists() && videoDownloader->progressBar.exists()) {
            videoDownloader->progressBar->SetValue(load->progress());
        }
        co_await rt::NextFrame{};
    }

    // Ends the display that Special switched on for the loading time. It comes before the asset
    // test so that a failed load hides it too.
    if (videoObject.exists()) {
        videoObject->SetActive(false);
    }
    if (!load->asset()) {
        rt::Log::Error("Scenario template \"" + templateName + "\" could not be loaded: " + load->error());
        co_return;
    }
    rt::GameObject& instance = scene().Instantiate(*load->asset(), &gameObject());
    auto* scenarioController = instance.GetComponent<scenario::KestaScenarioController>();
    if (scenarioController == nullptr) {
        rt::Log::Error("Scenario template \"" + templateName + "\" has no KestaScenarioController");
        co_return;
    }
    // The clip is selected before the reference is stored, because from then on OnTracking calls
    // PlayClip through it.
    scenarioController->SelectScenario(special->clipNumber);
    kestaScenarioControllerMain = rt::RefOf(*scenarioController);
}

// Also true when the player is gone or has failed, otherwise PlayVideo could wait forever. The
// caller has to find out afterwards which case it was.
bool ContentController::VideoPreparationEnded() const {
    return !videoPlayer.exists() || videoPlayer->isPrepared() || videoPlayer->preparationFailed();
}

// Takes the path by value: the routine's frame outlives the call, and a reference to the caller's
// string could dangle after the first wait.
rt::Routine ContentController::PlayVideo(std::string path) {
    rt::Log::Info("Playing video from " + path);
    if (!videoPlayer.exists()) {
        rt::Log::Error("ContentController: no video player on the content object; " + path + " is not played");
        co_return;
    }
    videoPlayer->SetUrl(path);
    videoPlayer->Prepare();
    co_await rt::WaitUntil{[this] { return VideoPreparationEnded(); }};

    // The player may have been destroyed during the wait, which also ends it.
    if (!videoPlayer.exists()) {
        co_return;
    }
    if (!videoPlayer->isPrepared()) {
        // A damaged file or an error page stored as the video: drop it so that the next content object for
        // this marker downloads it again.
        rt::Log::Error("Video could not be prepared: " + path + ": " + videoPlayer->error());
        std::error_code ec;
        // The regular-file test keeps remove from deleting an empty directory, and the error_code
        // forms report failures without throwing into the routine.
        if (std::filesystem::is_regular_file(path, ec) && std::filesystem::remove(path, ec)) {
            rt::Log::Error("Removed the unplayable video from the cache: " + path);
        } else if (ec) {
            rt::Log::Error("The unplayable video could not be removed from the cache: " + path + ": " + ec.message());
        }
        co_return;
    }

    const uint32_t width = videoPlayer->width();
    const uint32_t height = videoPlayer->height();
    // Made only now because the picture size is known after preparation. Player and image share
    // this one texture: the first draws into it, the second shows it.
    videoTexture = std::make_shared<rt::Texture>(static_cast<int>(width), static_cast<int>(height), 0);
    videoPlayer->SetTargetTexture(videoTexture);
    if (videoRawImage.exists()) {
        videoRawImage->texture = videoTexture;
    }

    if (aspectRatioFitter.exists()) {
        const uint32_t w = videoPlayer->width();
        const uint32_t h = videoPlayer->height();
        // Avoids dividing by zero; a 1920 by 1080 video gives about 1.78.
        if (h != 0) {
            aspectRatioFitter->SetAspectRatio(static_cast<float>(w) / static_cast<float>(h));
        }
        const int64_t mode = markerContent && markerContent->Data ? markerContent->Data->AspectRatioMode : 0;
        // Keeps the low 32 bits of the 64-bit value and reads them as signed: -1 stays -1, and
        // 4294967297 becomes 1. Content without data gives mode 0.
        aspectRatioFitter->SetAspectMode(static_cast<int32_t>(static_cast<uint32_t>(mode)));
    }
    if (const auto* transform = TransformOf(markerContent); transform && videoObject.exists()) {
        Place(*videoObject, *transform);
    }

    rt::Log::Info(std::string("is trackign: ") + (isTracking ? "True" : "False"));
    // If the marker was lost during preparation, the video waits paused and its container stays
    // hidden. OnLost has re-armed isFirstFound if content was present, so the next OnTracking
    // plays and shows it.
    if (isTracking) {
        videoPlayer->Play();
        if (videoPlayerContainer.exists()) {
            videoPlayerContainer->SetActive(true);
        }
    } else {
        videoPlayer->Pause();
    }
    rt::Log::Info("Video prepared " + path);
}

void ContentController::Pause() {
    if (videoPlayer.exists()) {
        videoPlayer->Pause();
    }
    // Set even without a player, so the user's choice already holds for a video that is found
    // later.
    SetUserPaused(true);
}

void ContentController::Resume() {
    if (videoPlayer.exists()) {
        videoPlayer->Play();
    }
    SetUserPaused(false);
}

void ContentController::OnFullscreenClosed() {
    if (!fullscreen) {
        return;
    }
    fullscreen = false;
    // Makes up for the pause that OnLost skips while the fullscreen view is open. With the marker
    // still tracked, the video simply goes on.
    if (!isTracking && videoPlayer.exists()) {
        videoPlayer->Pause();
    }
}

void ContentController::OpenFullscreen() {
    // Without a view in the scene there is nothing to close later, so the flag stays down.
    if (FullScreenVideoPlayer::OpenFullscreen(rt::RefOf(*this))) {
        fullscreen = true;
    }
}

}  // namespace orbisto::content

// Start-up routine and the target registry.
#include "bootstrap/startup/ar_pre_init.h"

#include "bootstrap/api/orbisto_api.h"
#include "bootstrap/api/service_config.h"
#include "content/content_controller.h"
#include "platform/ar/ar_sdk.h"
#include "platform/json/base64.h"
#include "platform/net/web_request.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"
#include "shell/bottom_label.h"

#include <algorithm>

namespace orbisto::bootstrap {
namespace {

// The target-load line. The uid is the one the load was for: by the time the event runs the target may be
// disposed already and no longer tell its uid.
void LogTargetLoad(const std::string& uid, bool status) {
    rt::Log::Info(std::string("<color=\"#00ffff\">TargetLoad</color> ") + (status ? "True" : "False") + " " + uid);
}

}  // namespace

std::string ArPreInit::Reverse(std::string_view s) {
    return text::Reverse(s);
}

void ArPreInit::Start() {
    if (connectingInProgressInfoPanel.exists()) {
        connectingInProgressInfoPanel->SetActive(true);
    }
    StartRoutine(InitCloudRecognition());
}

rt::Routine ArPreInit::InitCloudRecognition() {
    net::WebRequest request(OrbistoAPI::BaseUrl() + std::string(kConfigPath));
    request.Send();
    co_await rt::Done(request);

    if (request.isNetworkError()) {
        if (!arBroughtUp_ && markerPack.exists() && markerPack->hasPack()) {
            // The AR side comes up at once and recognises from the pack while the configuration is asked again.
            rt::Log::Info("Start-up: the server does not answer; recognising from the marker pack");
            if (connectingInProgressInfoPanel.exists()) {
                connectingInProgressInfoPanel->SetActive(false);
            }
            arBroughtUp_ = true;
            ar::ArSdk::Initialize();
            while (!ar::ArSdk::initialized()) {
                co_await rt::NextFrame{};
            }
            ListenAndActivate();
        }
        co_await rt::WaitForSeconds{1.0};
        // A fresh run sends a new request; this run (and its request) ends right after.
        StartRoutine(InitCloudRecognition());
        co_return;
    }
    if (request.isHttpError()) {
        if (connectingInProgressInfoText.exists()) {
            connectingInProgressInfoText->text = "Ошибка на сервере!\n" + request.error();
        }
        rt::Log::Error("webRequest.error: " + request.error());
        co_return;
    }

    std::string error;
    const auto config = DecodeServiceConfig(request.text(), &error);
    if (!config) {
        // The decoded text may hold credentials: only the failing step is logged.
        rt::Log::Error("Start-up configuration could not be read: " + error);
        co_return;
    }
    if (connectingInProgressInfoPanel.exists()) {
        connectingInProgressInfoPanel->SetActive(false);
    }
    if (cloudRecognizer.exists()) {
        cloudRecognizer->SetServiceConfig(
            ar::CloudServiceConfig{config->cloud_server.value_or(""), config->api_key.value_or(""),
                                   config->api_secret.value_or(""), config->crs_app_id.value_or("")});
    }
    // Started from the pack meanwhile: the recogniser takes the configuration at its next query.
    if (!arBroughtUp_) {
        arBroughtUp_ = true;
        ar::ArSdk::Initialize();
        while (!ar::ArSdk::initialized()) {
            co_await rt::NextFrame{};
        }
        ListenAndActivate();
    }
    if (markerPack.exists()) {
        markerPack->Fetch();
    }
}

void ArPreInit::ListenAndActivate() {
    if (cloudRecognizer.exists()) {
        auto self = rt::RefOf(*this);
        cloudRecognizer->CloudRecognition.Subscribe(
            [self](ar::CloudStatus status, const std::vector<ar::ImageTargetPtr>& targets) {
                if (self.exists()) {
                    self->OnCloudRecognition(status, targets);
                }
            });
    }
    if (arController.exists()) {
        arController->SetActive(true);
    }
}

void ArPreInit::OnCloudRecognition(ar::CloudStatus /*status*/, const std::vector<ar::ImageTargetPtr>& targets) {
    // A page may carry several markers: while the live controller's marker is still in the result, the
    // others must not replace it (each result would otherwise swap the controllers round). While the
    // tracker follows it, the recogniser blanks it out of its pictures, so its absence from a result
    // says nothing either.
    if (contentController.exists() && contentController->isTracked() && !targets.empty()) {
        return;
    }
    for (const auto& target : targets) {
        if (target && IsLiveControllerTarget(target->ReadUid())) {
            return;
        }
    }
    for (const auto& target : targets) {
        AddTarget(target);
    }
}

bool ArPreInit::IsLiveControllerTarget(const ar::TargetRead& uid) const {
    if (!uid.ok() || !contentController.exists()) {
        return false;
    }
    const auto it = loadedCloudTargetUids.find(uid.value);
    return it != loadedCloudTargetUids.end() && !it->second->isDisposed() &&
           contentController->targetSource() == it->second;
}

bool ArPreInit::TargetIsDisposed(const ar::ImageTargetPtr& target) {
    if (target->ReadUid().error == ar::TargetError::ObjectDisposed) {
        rt::Log::Info("<color=\"#ff0000\">DISPOSED</color>");
        return true;
    }
    return false;
}

void ArPreInit::AddTarget(const ar::ImageTargetPtr& target) {
    if (!target) {
        return;
    }
    const ar::TargetRead uid = target->ReadUid();
    if (!uid.ok()) {
        rt::Log::Error("A reported target was already disposed; it is skipped");
        return;
    }
    ar::ImageTargetPtr entry;
    auto it = loadedCloudTargetUids.find(uid.value);
    if (it == loadedCloudTargetUids.end() || TargetIsDisposed(it->second)) {
        entry = target->Clone();
        loadedCloudTargetUids[uid.value] = entry;
    } else {
        entry = it->second;
    }

    if (contentController.exists() && contentController->targetSource() != entry) {
        // The object goes at the end of the frame and disposes its target then; disposing it now makes a
        // report of the same uid later in this frame take a fresh copy instead of sharing the doomed one.
        if (const auto& replaced = contentController->targetSource()) {
            replaced->Dispose();
        }
        scene().Destroy(contentController->gameObject());
        contentController.reset();
    }
    if (contentController.exists()) {
        return;
    }
    if (!contentTemplate) {
        rt::Log::Error("ArPreInit: no content template is set; no content is spawned");
        return;
    }
    rt::GameObject& object = scene().Instantiate(*contentTemplate, nullptr);
    object.SetPosition(rt::Vec3(0.0f));
    object.SetRotation(rt::Quat(1.0f, 0.0f, 0.0f, 0.0f));
    auto* controller = object.GetComponent<content::ContentController>();
    if (controller == nullptr) {
        rt::Log::Error("ArPreInit: the content template has no ContentController");
        scene().Destroy(object);
        return;
    }
    contentController = rt::RefOf(*controller);
    controller->TargetLoad.Subscribe(
        [uid = uid.value](const ar::ImageTargetPtr&, bool status) { LogTargetLoad(uid, status); });
    controller->SetTargetSource(entry);
    controller->bottomLabel = bottomLabel;
    controller->markerPack = markerPack;
    controller->SetEnabled(true);
    controller->Init(uid.value, entry->ReadName().value);
    controller->SetTracker(imageTracker);
}

}  // namespace orbisto::bootstrap

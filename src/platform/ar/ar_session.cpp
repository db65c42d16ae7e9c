// AR session: opens the camera source and steps it.
#include "platform/ar/ar_session.h"

#include "platform/ar/camera_source_factory.h"
#include "platform/runtime/log.h"

namespace ar {

// Runs a camera source through its life: activation builds one from cameraSpec if none was set,
// opens it and raises opened_, and each AdvanceFrame() then moves one frame into current_. Until
// opened_ is true no frame is read and cameraSource() gives null.
ArSession::ArSession() = default;
ArSession::~ArSession() = default;

void ArSession::SetCameraSource(std::unique_ptr<CameraSource> source) {
    source_ = std::move(source);
    // Cleared before OnEnable(), which returns at once while opened_ is true and would leave the
    // new source unopened.
    opened_ = false;
    if (source_ && isActiveAndEnabled()) {
        OnEnable();
    }
}

CameraSource* ArSession::cameraSource() const {
    return opened_ ? source_.get() : nullptr;
}

void ArSession::OnEnable() {
    if (opened_) {
        return;
    }
    if (!source_) {
        if (cameraSpec.empty()) {
            return;
        }
        auto choice = MakeCameraSource(cameraSpec, sourceSettings);
        if (!choice.source) {
            lastError_ = choice.error;
            orbisto::rt::Log::Error("Camera: " + choice.error);
            return;
        }
        source_ = std::move(choice.source);
    }
    std::string error;
    if (!source_->Open(error)) {
        lastError_ = error;
        orbisto::rt::Log::Error("Camera: " + source_->Describe() + ": " + error);
        return;
    }
    opened_ = true;
    orbisto::rt::Log::Info("Camera: " + source_->Describe());
}

bool ArSession::AdvanceFrame() {
    if (!opened_) {
        return false;
    }
    auto frame = source_->NextFrame();
    // At the end of the source or on an error, current_ keeps the last frame.
    if (!frame) {
        return false;
    }
    current_ = std::move(frame);
    return true;
}

}  // namespace ar

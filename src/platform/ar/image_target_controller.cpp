// Image-target controller base.
#include "platform/ar/image_target_controller.h"

#include "platform/ar/image_tracker.h"
#include "platform/runtime/game_object.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtx/matrix_decompose.hpp>

namespace ar {

void ImageTargetController::SetTracker(orbisto::rt::Ref<ImageTracker> tracker) {
    if (tracker_.exists() && !tracker_.SameAs(tracker)) {
        tracker_->UnloadTarget(*this);
    }
    tracker_ = std::move(tracker);
    if (tracker_.exists()) {
        tracker_->LoadTarget(orbisto::rt::RefOf(*this));
    }
}

void ImageTargetController::DeliverLoaded(bool status) {
    TargetLoad.Raise(target_, status);
}

void ImageTargetController::DeliverFound() {
    // A replaced controller disposes its target at once but lives to the end of the frame: the tracker may
    // still find that target in between, and its content must not start for a controller on its way out.
    if (tracked_ || (target_ && target_->isDisposed())) {
        return;
    }
    tracked_ = true;
    TargetFound.Raise();
}

void ImageTargetController::DeliverLost() {
    if (!tracked_) {
        return;
    }
    tracked_ = false;
    TargetLost.Raise();
}

void ImageTargetController::DeliverTrackedFrame(const orbisto::rt::Mat4& worldFromMarker) {
    glm::vec3 scale, translation, skew;
    glm::vec4 perspective;
    glm::quat rotation;
    if (glm::decompose(worldFromMarker, scale, rotation, translation, skew, perspective)) {
        auto& object = gameObject();
        object.SetPosition(translation);
        object.SetRotation(glm::normalize(rotation));
    }
    DeliverTrackedFrame();
}

void ImageTargetController::DeliverTrackedFrame() {
    OnTracking();
}

void ImageTargetController::OnTracking() {
    auto& object = gameObject();
    if (object.localScale() != orbisto::rt::Vec3(targetScale)) {
        object.SetLocalScale(orbisto::rt::Vec3(targetScale));
    }
}

void ImageTargetController::OnDestroy() {
    if (tracker_.exists()) {
        tracker_->UnloadTarget(*this);
    }
    if (target_) {
        target_->Dispose();
    }
}

}  // namespace ar

// Image-tracking component on the tracker core.
#include "platform/ar/image_tracker.h"

#include "platform/ar/ar_session.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <map>

namespace ar {

// State shared by loading and Step(). The core stays null until the first LoadTarget that can read
// a uid, and takes a copy of settings then, so later changes to settings do not reach it. Core and
// controllers use the same uid, which is how events find their controller.
struct ImageTracker::Impl {
    std::unique_ptr<ImageTrackerCore> core;
    std::map<std::string, orbisto::rt::Ref<ImageTargetController>> controllers;  // by target uid
    std::vector<TrackedRegion> regions;                                          // of the latest Step()
};

ImageTracker::ImageTracker() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
ImageTracker::~ImageTracker() = default;

void ImageTracker::LoadTarget(orbisto::rt::Ref<ImageTargetController> controller) {
    if (!controller.exists() || !controller->targetSource()) {
        return;
    }
    const TargetRead uid = controller->targetSource()->ReadUid();
    if (!uid.ok()) {
        // Posted instead of raised inside this call; the controller may be gone when the job runs,
        // hence the second check.
        scene().mainThread()->Post([controller] {
            if (controller.exists()) controller->DeliverLoaded(false);
        });
        return;
    }
    if (!impl_->core) {
        impl_->core = std::make_unique<ImageTrackerCore>(settings);
    }
    // A later controller with the same uid takes the entry over. When the earlier one unloads, its
    // address no longer matches, so the target stays loaded for the newcomer.
    impl_->controllers[uid.value] = controller;
    if (!impl_->core->AddTarget(uid.value, controller->targetSource()->image())) {
        // Already loaded for an earlier controller of the same marker: report its state at once.
        const bool ready = impl_->core->LoadState(uid.value) == TargetLoadState::Ready;
        scene().mainThread()->Post([controller, ready] {
            if (controller.exists()) controller->DeliverLoaded(ready);
        });
    }
}

void ImageTracker::UnloadTarget(const ImageTargetController& controller) {
    for (auto it = impl_->controllers.begin(); it != impl_->controllers.end();) {
        // Entries whose controller no longer exists are swept out along with the one asked for.
        if (!it->second.exists() || it->second.get() == &controller) {
            if (impl_->core) impl_->core->RemoveTarget(it->first);
            it = impl_->controllers.erase(it);
        } else {
            ++it;
        }
    }
}

size_t ImageTracker::loadedCount() const {
    return impl_->controllers.size();
}

orbisto::rt::Mat4 ImageTracker::WorldFromMarker(const orbisto::rt::Mat4& cameraWorld,
                                                const glm::mat4& cvCameraFromMarker) {
    // OpenCV's camera has y down; the scene's camera has y up.
    const glm::mat4 cameraFromCv = glm::scale(glm::mat4(1.0f), glm::vec3(1.0f, -1.0f, 1.0f));
    // The scene's marker frame in OpenCV's marker frame: x stays, +y (out of the picture) is -z, +z (the
    // picture's top) is -y.
    glm::mat4 cvFromMarker(0.0f);
    cvFromMarker[0] = glm::vec4(1.0f, 0.0f, 0.0f, 0.0f);
    cvFromMarker[1] = glm::vec4(0.0f, 0.0f, -1.0f, 0.0f);
    cvFromMarker[2] = glm::vec4(0.0f, -1.0f, 0.0f, 0.0f);
    cvFromMarker[3] = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
    // Read right to left: scene marker, OpenCV marker, OpenCV camera, scene camera, world. With
    // the marker unrotated 2 units ahead, its point (0, 0, 1) becomes (0, -1, 0), then (0, -1, 2),
    // then (0, 1, 2): up and in front of the camera. Each axis change mirrors on its own; the two
    // together cancel, so a rotation stays a rotation.
    return cameraWorld * cameraFromCv * cvCameraFromMarker * cvFromMarker;
}

const std::vector<TrackedRegion>& ImageTracker::trackedRegions() const {
    return impl_->regions;
}

CameraIntrinsics ImageTracker::intrinsics() const {
    return impl_->core ? impl_->core->Intrinsics() : CameraIntrinsics{};
}

void ImageTracker::Step() {
    // Cleared before either early return, so regions of an older frame do not linger when no frame
    // arrives.
    impl_->regions.clear();
    if (!impl_->core) {
        return;
    }
    const CameraFrame* frame = session.exists() ? session->currentFrame() : nullptr;
    if (frame == nullptr) {
        // No camera frame yet: target loads still complete.
        for (const auto& event : impl_->core->PollEvents()) {
            if (auto it = impl_->controllers.find(event.uid);
                it != impl_->controllers.end() && it->second.exists() && event.kind == TrackerEventKind::TargetLoaded) {
                it->second->DeliverLoaded(event.ok);
            }
        }
        return;
    }
    const FrameReport report = impl_->core->ProcessFrame(frame->image);
    auto controllerOf = [&](const std::string& uid) -> ImageTargetController* {
        auto it = impl_->controllers.find(uid);
        return it != impl_->controllers.end() && it->second.exists() ? it->second.get() : nullptr;
    };
    // Events go out before the tracked loop, so a controller hears of the find before its first
    // tracked frame.
    for (const auto& event : report.events) {
        ImageTargetController* c = controllerOf(event.uid);
        if (c == nullptr) continue;
        switch (event.kind) {
            case TrackerEventKind::TargetLoaded:
                c->DeliverLoaded(event.ok);
                break;
            case TrackerEventKind::Lost:
                c->DeliverLost();
                break;
            case TrackerEventKind::Found:
                c->DeliverFound();
                break;
        }
    }
    const orbisto::rt::Mat4 cameraWorld =
        camera.exists() ? camera->gameObject().localToWorld() : orbisto::rt::Mat4(1.0f);
    for (const auto& tracked : report.tracked) {
        ImageTargetController* c = controllerOf(tracked.uid);
        // A controller spawned for a marker that is already tracked missed its find: it gets it now.
        if (c != nullptr && !c->isTracked()) c->DeliverFound();
        // Asked again because DeliverFound does nothing for a disposed target. The region is still
        // listed then, with goodPose false, but no tracked frame is delivered.
        const bool followed = c != nullptr && c->isTracked();
        impl_->regions.push_back(
            {tracked.uid, tracked.corners, followed && !tracked.coasting && tracked.cameraFromTarget.has_value()});
        if (!followed) continue;
        if (tracked.cameraFromTarget) {
            c->DeliverTrackedFrame(WorldFromMarker(cameraWorld, *tracked.cameraFromTarget));
        } else {
            // No pose could be computed: the object keeps its place and only the per-frame
            // operation runs.
            c->DeliverTrackedFrame();
        }
    }
}

}  // namespace ar

// The image-tracking component: loads controllers' targets and drives their found/lost/tracking calls.
#pragma once

#include "platform/ar/image_target_controller.h"
#include "platform/ar/image_tracker_core.h"
#include "platform/runtime/component.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/ref.h"

#include <memory>
#include <string>
#include <vector>

namespace ar {

class ArSession;

// A marker the tracker follows in the current camera frame.
struct TrackedRegion {
    std::string uid;
    Corners corners{};      // in camera frame pixels, top-left, top-right, bottom-right, bottom-left
    bool goodPose = false;  // measured in this frame (not coasting) with a pose, and its controller tracks it
};

// Loading a target extracts its features off the main thread; the controller's TargetLoad event is raised
// on the main thread, in a later frame's AR step, with the status. Step() (the frame loop's AR step) hands
// the session's current camera frame to the tracker core and calls the controllers' Deliver* operations:
// found once per find (a controller that arrives while its marker is already tracked gets it on its first
// tracked frame), the tracked frame (with the marker's world pose seen from `camera`) on every tracked
// frame from the find on, lost once per loss. The marker's frame is the scene's: the picture lies in the
// x-z plane with its top towards +z and +y out of the picture. Main thread only.
class ImageTracker : public orbisto::rt::Component {
public:
    orbisto::rt::Ref<ArSession> session;
    orbisto::rt::Ref<orbisto::rt::Camera> camera;
    TrackerSettings settings;

    ImageTracker();
    ~ImageTracker() override;

    void LoadTarget(orbisto::rt::Ref<ImageTargetController> controller);
    void UnloadTarget(const ImageTargetController& controller);
    size_t loadedCount() const;
    // One AR step: the current camera frame through the tracker, events to the controllers.
    void Step();
    // The camera model of the frames seen so far; invalid before the first frame.
    CameraIntrinsics intrinsics() const;
    // The markers followed in the frame of the latest Step(); empty before the first frame and when none is.
    // Valid until the next Step().
    const std::vector<TrackedRegion>& trackedRegions() const;
    // The world pose of a marker from its pose in OpenCV's camera frame (x right, y down, z forward; marker
    // x right, y down on the picture, z into it), for a camera object at `cameraWorld` that looks along +z
    // with +y up.
    static orbisto::rt::Mat4 WorldFromMarker(const orbisto::rt::Mat4& cameraWorld, const glm::mat4& cvCameraFromMarker);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ar

// The image-tracking component: loads controllers' targets and drives their found/lost/tracking calls.
#pragma once

#include "platform/ar/image_target_controller.h"
#include "platform/runtime/component.h"
#include "platform/runtime/ref.h"

#include <memory>
#include <vector>

namespace ar {

// Loading a target extracts its features off the main thread; the controller's TargetLoad event is raised
// on the main thread, in a later frame, with the status. Per frame (the AR step) the tracker looks for its
// loaded targets in the current camera frame and calls the controllers' Deliver* operations.
// Main thread only.
class ImageTracker : public orbisto::rt::Component {
public:
    ImageTracker();
    ~ImageTracker() override;

    void LoadTarget(orbisto::rt::Ref<ImageTargetController> controller);
    void UnloadTarget(const ImageTargetController& controller);
    size_t loadedCount() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ar

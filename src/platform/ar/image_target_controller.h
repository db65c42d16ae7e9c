// Base of components that follow one image target: target source, tracker, load/found/lost events, pose.
#pragma once

#include "platform/ar/image_target.h"
#include "platform/runtime/component.h"
#include "platform/runtime/event.h"
#include "platform/runtime/math.h"
#include "platform/runtime/ref.h"

namespace ar {

class ImageTracker;

// Lifecycle: set the target source, then the tracker (which loads the target; TargetLoad is raised with the
// status once loaded). While the marker is tracked the tracker, in the frame loop's AR step, calls
// DeliverFound() once per find, DeliverTrackedFrame() on every tracked frame beginning with the frame of the
// find (after the found event), and DeliverLost() once per loss. Tests may call these directly. Destroying
// the object unloads the target from the tracker and disposes the target object. Main thread only.
class ImageTargetController : public orbisto::rt::Component {
public:
    void SetTargetSource(ImageTargetPtr target) { target_ = std::move(target); }
    const ImageTargetPtr& targetSource() const { return target_; }
    // Loads the target into the tracker (replacing a previous tracker's load).
    void SetTracker(orbisto::rt::Ref<ImageTracker> tracker);
    const orbisto::rt::Ref<ImageTracker>& tracker() const { return tracker_; }
    bool isTracked() const { return tracked_; }
    // Width of the target in scene units (the marker's physical size); the object is scaled by it.
    float targetScale = 1.0f;

    orbisto::rt::Event<const ImageTargetPtr&, bool> TargetLoad;
    orbisto::rt::Event<> TargetFound;
    orbisto::rt::Event<> TargetLost;

    // Called by the tracker (or a test) in the AR step.
    void DeliverLoaded(bool status);
    void DeliverFound();
    void DeliverLost();
    // Moves the object onto the marker's pose (camera-relative: the tracker gives the world pose), then
    // calls the per-frame tracking operation.
    void DeliverTrackedFrame(const orbisto::rt::Mat4& worldFromMarker);
    void DeliverTrackedFrame();

protected:
    // The per-frame tracking operation; subclasses override it and call this base behaviour where they
    // need it, which keeps the target's physical scale in step with the object.
    virtual void OnTracking();
    void OnDestroy() override;

private:
    ImageTargetPtr target_;
    orbisto::rt::Ref<ImageTracker> tracker_;
    bool tracked_ = false;
};

}  // namespace ar

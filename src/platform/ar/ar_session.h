// The AR session: the camera frame source of the AR layer and the frame it delivers each frame.
#pragma once

#include "platform/ar/camera_source.h"
#include "platform/ar/camera_source_factory.h"
#include "platform/runtime/component.h"

#include <memory>
#include <optional>
#include <string>

namespace ar {

// The session opens its camera source when its object becomes active (from `cameraSpec`, or a source given
// with SetCameraSource) and closes it when destroyed. cameraSource() is the assembled frame source: null
// until it is open. A source that IsDevice() is a video-camera device; its RequestFocusOnce() is the
// device's focus request. Main thread only.
class ArSession : public orbisto::rt::Component {
public:
    std::string cameraSpec;
    SourceSettings sourceSettings;

    ArSession();
    ~ArSession() override;

    // Replaces the source (tests, or an app that opened one itself); opened on activation if not open yet.
    void SetCameraSource(std::unique_ptr<CameraSource> source);
    CameraSource* cameraSource() const;
    const std::string& lastError() const { return lastError_; }

    // The camera frame of the current frame loop iteration (taken in the AR step); null before the first.
    const CameraFrame* currentFrame() const { return current_ ? &*current_ : nullptr; }
    // Takes the next frame from the source; false at the end of a finite source or on a read error.
    bool AdvanceFrame();

protected:
    void OnEnable() override;

private:
    std::unique_ptr<CameraSource> source_;
    bool opened_ = false;
    std::optional<CameraFrame> current_;
    std::string lastError_;
};

}  // namespace ar

// The image tracker: finds registered marker pictures in camera frames and follows them frame to frame.
#pragma once

// Supports:
//  [x] targets added and removed by uid at any time; feature extraction runs on a worker thread and
//      completes with a TargetLoaded event carrying a boolean status
//  [x] per frame: detection (ORB on a downscaled frame, descriptor matching, robust homography,
//      alignment, appearance check) until found, then tracking (pyramidal optical flow of the
//      target's points against the frame rectified through the predicted pose, homography
//      re-estimation, appearance check), re-detection on loss
//  [x] Found and Lost once per transition; a short grace period bridges single bad frames
//  [x] corners (top-left, top-right, bottom-right, bottom-left of the picture) in frame pixels, and
//      the pose from the camera intrinsics (view angle or calibration)
//  [x] adaptive smoothing of corners and pose, so a still marker stays still
//  [x] detection on a worker (never stalls the frame loop) or synchronous (deterministic tests)
// Lifecycle: construct -> AddTarget(...) -> ProcessFrame(frame) per camera frame (events and poses
// come back in its report) -> RemoveTarget / destroy. Destruction waits for a running extraction or
// detection job to end; no event is produced after it.
// Threads: every member function must be called from one thread (the owner's frame loop); workers
// never call back, their results are picked up by ProcessFrame() and PollEvents().

#include "platform/ar/camera_intrinsics.h"
#include "platform/ar/corner_smoother.h"
#include "platform/ar/frame_detector.h"
#include "platform/ar/geometry.h"
#include "platform/ar/image.h"
#include "platform/ar/template_aligner.h"

#include <glm/glm.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ar {

struct TrackerSettings {
    bool synchronous = false;            // detect inside ProcessFrame (deterministic) instead of on a worker
    bool track = true;                   // false: detect in every frame (for measuring detection; always synchronous)
    int lostAfterFrames = 3;             // consecutive failed frames before a tracked target is lost
    float detectMinScore = 0.5f;         // appearance check needed to report a find
    float trackMinScore = 0.6f;          // appearance check needed to keep tracking
    double horizontalFovDegrees = 60.0;  // camera model when no intrinsics are given
    std::optional<CameraIntrinsics> intrinsics;  // rescaled to the frame size when it differs
    double targetWidth = 1.0;                    // pose units: the target picture's width
    DetectorSettings detector;
    AlignSettings align;
    SmoothingSettings smoothing;
};

enum class TargetLoadState { Unknown, Loading, Ready, Failed };

enum class TrackerEventKind { TargetLoaded, Found, Lost };

struct TrackerEvent {
    TrackerEventKind kind = TrackerEventKind::Found;
    std::string uid;
    bool ok = true;     // TargetLoaded: whether the target can be tracked
    std::string error;  // TargetLoaded with ok == false: why not
};

struct TrackedTarget {
    std::string uid;
    Corners corners{};                          // smoothed, frame pixels (continuous coordinates)
    Corners measuredCorners{};                  // this frame's own measurement (or prediction while coasting)
    std::optional<glm::mat4> cameraFromTarget;  // pose from the smoothed corners (see target_pose.h)
    bool coasting = false;                      // not measured in this frame; inside the grace period
    float score = 0.0f;                         // appearance check of the measurement
};

struct FrameReport {
    std::int64_t frame = 0;              // 0, 1, 2, ... per ProcessFrame call
    std::vector<TrackerEvent> events;    // in order: TargetLoaded, then Lost, then Found
    std::vector<TrackedTarget> tracked;  // every target tracked in this frame, from its Found frame on
    double detectMs = 0.0;               // spent on detection in this call (synchronous part)
    double trackMs = 0.0;                // spent on following tracked targets
    bool detectionRan = false;           // a synchronous detection ran in this frame
};

class ImageTrackerCore {
public:
    explicit ImageTrackerCore(TrackerSettings settings = {});
    ~ImageTrackerCore();
    ImageTrackerCore(const ImageTrackerCore&) = delete;
    ImageTrackerCore& operator=(const ImageTrackerCore&) = delete;

    // Starts extracting the picture's features on the worker. Returns false (and nothing starts) when
    // the uid is empty or already present. The outcome arrives as a TargetLoaded event.
    bool AddTarget(const std::string& uid, Image picture);
    // Forgets a target: no event about it follows, not even for a load still running. False if unknown.
    bool RemoveTarget(const std::string& uid);
    bool HasTarget(const std::string& uid) const;
    TargetLoadState LoadState(const std::string& uid) const;
    bool IsTracked(const std::string& uid) const;
    std::vector<std::string> TargetUids() const;

    // Load completions since the last call (ProcessFrame also delivers them, in its report).
    std::vector<TrackerEvent> PollEvents();
    // Blocks until no extraction is pending or the timeout passes; true when none is pending.
    bool WaitForLoads(std::chrono::milliseconds timeout);
    // Blocks until no detection job is in flight (asynchronous mode); true when none is.
    bool WaitForDetection(std::chrono::milliseconds timeout);

    // Processes one camera frame (any pixel format). Frames of a new size reset tracking (Lost events)
    // and the camera model.
    FrameReport ProcessFrame(const Image& frame);

    // Drops every tracked target back to searching, with a Lost event each in the next report.
    void ResetTracking();

    const TrackerSettings& Settings() const;
    // The camera model used for poses; valid after the first frame.
    CameraIntrinsics Intrinsics() const;
    void SetIntrinsics(const CameraIntrinsics& intrinsics);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ar

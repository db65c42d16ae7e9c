// The camera-source interface: where camera frames come from (a device, a file, pictures, a synthetic clip).
#pragma once

// Supports:
//  [x] V4L2 devices (/dev/videoN), with a focus-once request where the device has an autofocus control
//  [x] libcamera cameras (a phone's camera pipeline), with the sensor's mounting rotation
//  [x] video files, still pictures, numbered picture sequences
//  [x] synthetic sequences that also give each frame's ground-truth marker corners and pose
// Lifecycle: create (OpenCameraSource or a concrete class) -> Open() -> NextFrame() until it returns
// nullopt -> destroy. Open() may be called once; NextFrame() before a successful Open() returns nullopt.
// Threads: a source is used by one thread at a time (any thread); NextFrame() of a device blocks until
// the device delivers a frame.

#include "platform/ar/geometry.h"
#include "platform/ar/image.h"

#include <glm/glm.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace ar {

// What a synthetic frame really shows; absent for real cameras and files.
struct GroundTruth {
    int marker = -1;                // index of the marker in view (0 = A, 1 = B, ...), -1 when none is
    Corners corners{};              // its corners in frame pixels (continuous coordinates)
    glm::mat4 cameraFromMarker{1};  // its pose; marker units: width 1, origin at the centre, y down
    float visibleFraction = 0.0f;   // share of the marker's area inside the frame and not occluded
    bool occluded = false;          // an occluder covers part of it
    bool still = false;             // the camera did not move since the previous frame
};

struct CameraFrame {
    Image image;                    // Rgb8, of the source's frame size
    std::int64_t index = 0;         // 0, 1, 2, ... in delivery order
    double timestampSeconds = 0.0;  // from the start of the source
    std::optional<GroundTruth> truth;
};

class CameraSource {
public:
    virtual ~CameraSource() = default;
    CameraSource() = default;
    CameraSource(const CameraSource&) = delete;
    CameraSource& operator=(const CameraSource&) = delete;

    // Opens the device or file. On failure returns false and a sentence in `error`.
    virtual bool Open(std::string& error) = 0;
    virtual bool IsOpen() const = 0;
    // The next frame, or nullopt at the end of the source or on a read failure (then Error() says why).
    virtual std::optional<CameraFrame> NextFrame() = 0;
    // Valid after a successful Open().
    virtual FrameSize Size() const = 0;
    // Frames per second the source delivers (nominal; 30 where a source has none).
    virtual double FrameRate() const { return 30.0; }
    // Number of frames for finite sources; nullopt for devices and endless sources.
    virtual std::optional<std::int64_t> FrameCount() const { return std::nullopt; }
    // True for a live camera device.
    virtual bool IsDevice() const { return false; }
    // How far the picture must turn clockwise to be upright with the device in its natural orientation,
    // as the camera reports its sensor's mounting (0, 90, 180, 270); 0 where a source does not know.
    virtual int MountingRotation() const { return 0; }
    // Asks the camera to focus once. True when the request reached a device that supports it; false
    // (and nothing happens) for files, pictures, synthetic sources and devices without autofocus.
    virtual bool RequestFocusOnce() { return false; }
    // Why the last Open() or NextFrame() failed; empty after a clean end of the source.
    const std::string& Error() const { return error_; }
    // A short description for logs, e.g. "video file clip.mp4".
    virtual std::string Describe() const = 0;

protected:
    std::string error_;
};

}  // namespace ar

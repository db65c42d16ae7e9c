// A camera behind libcamera: the way a phone's camera pipeline (sensor, ISP) is reached on Linux.
#pragma once

// Supports:
//  [x] the cameras libcamera lists, the first one or one by its id; a viewfinder stream in a format
//      ConvertCapturedFrame() reads, at the requested size where the pipeline offers it
//  [x] the sensor's mounting rotation (MountingRotation()), a focus-once request where the camera has
//      an autofocus trigger
//  [x] builds without libcamera (ORBISTO_LIBCAMERA off or not found): Available() is false and Open()
//      says so
// Only one libcamera camera manager may exist in a process: every source shares one, started with
// the first source that needs it and stopped after the last one goes.
// Threads: one thread at a time, like every source; libcamera completes requests on its own thread and
// hands them over through a queue.

#include "platform/ar/camera_source.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ar {

// libcamera's Rotation property (how far the picture must turn counter-clockwise) as the clockwise turn
// the app's sources report, in 0..270; values that are no quarter turn give 0.
int ClockwiseTurnFromSensorRotation(int counterClockwiseDegrees);

class LibcameraSource final : public CameraSource {
public:
    // `cameraId` empty: the first camera libcamera lists. A requested size of 0 x 0 keeps the
    // pipeline's default viewfinder size.
    explicit LibcameraSource(std::string cameraId = {}, FrameSize requested = {});
    ~LibcameraSource() override;

    // True when this build has libcamera.
    static bool Available();
    // The ids of the cameras libcamera lists now; empty (and why in `error`) when none or no libcamera.
    static std::vector<std::string> ListCameras(std::string* error = nullptr);

    bool Open(std::string& error) override;
    bool IsOpen() const override;
    std::optional<CameraFrame> NextFrame() override;
    FrameSize Size() const override;
    double FrameRate() const override;
    bool IsDevice() const override { return true; }
    bool RequestFocusOnce() override;
    int MountingRotation() const override;
    std::string Describe() const override;

    // How long NextFrame() waits for the camera before it reports a stalled camera.
    static constexpr std::chrono::seconds kFrameTimeout{5};

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ar

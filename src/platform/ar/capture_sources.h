// Camera sources read through a capture backend: a V4L2 camera device and a video file.
#pragma once

// Supports:
//  [x] DeviceSource: /dev/videoN through V4L2, requested frame size (the device may pick another),
//      a focus-once request through the device's autofocus controls (start-focus trigger, or a
//      continuous-autofocus off/on toggle), a no-op when the device has neither
//  [x] VideoFileSource: any container/codec the installed FFmpeg decodes; optional looping
// Threads: one thread at a time; RequestFocusOnce() may be called from another thread than
// NextFrame() (it uses its own handle on the device node).
// Lifetimes: the device or file is held from Open() until destruction.

#include "platform/ar/camera_source.h"

#include <filesystem>
#include <memory>
#include <string>

namespace ar {

class DeviceSource final : public CameraSource {
public:
    // `devicePath` like "/dev/video0"; a requested size of 0 x 0 keeps the device's default.
    explicit DeviceSource(std::string devicePath, FrameSize requested = {});
    ~DeviceSource() override;

    bool Open(std::string& error) override;
    bool IsOpen() const override;
    std::optional<CameraFrame> NextFrame() override;
    FrameSize Size() const override;
    double FrameRate() const override;
    bool IsDevice() const override { return true; }
    bool RequestFocusOnce() override;
    std::string Describe() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class VideoFileSource final : public CameraSource {
public:
    explicit VideoFileSource(std::filesystem::path path, bool loop = false);
    ~VideoFileSource() override;

    bool Open(std::string& error) override;
    bool IsOpen() const override;
    std::optional<CameraFrame> NextFrame() override;
    FrameSize Size() const override;
    double FrameRate() const override;
    std::optional<std::int64_t> FrameCount() const override;
    std::string Describe() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ar

// Choosing a camera source from one text: a device, a video file, a picture, a sequence or "synthetic:".
#pragma once

// Supports:
//  [x] "/dev/videoN"                      a V4L2 camera
//  [x] "libcamera" or "libcamera:ID"      the first camera libcamera lists, or the one of that id
//  [x] "synthetic" or "synthetic:K=V,..." a synthetic sequence (options: SyntheticHelp())
//  [x] "shots/f%04d.png"                  a numbered picture sequence (printf pattern with one %d)
//  [x] "photo.jpg" (known picture suffix) a still picture, repeated
//  [x] any other existing file            a video file
//  [x] no text at all: OpenDefaultCamera() tries libcamera's first camera, then the /dev/video* devices
// The returned source is not opened yet: call Open() and report its error.
// Threads: reentrant.

#include "platform/ar/camera_source.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ar {

struct SourceChoice {
    std::unique_ptr<CameraSource> source;  // null on error
    std::string error;                     // why the text names no usable source
};

struct SourceSettings {
    FrameSize deviceSize{};                   // requested camera frame size; 0 x 0 keeps the device default
    bool loopVideo = false;                   // restart a video file at its end
    std::optional<std::int64_t> stillFrames;  // frames a still picture yields; nullopt = endless
};

SourceChoice MakeCameraSource(std::string_view text, const SourceSettings& settings = {});

// Which kind of source a text names, without touching the file system beyond what telling a picture
// sequence from a file needs.
enum class SourceKind { Invalid, Device, Libcamera, Synthetic, PictureSequence, StillPicture, VideoFile };
SourceKind ClassifySource(std::string_view text);

// The V4L2 device nodes of `deviceDir` ("video0", "video1", ...), as paths, in the order of their numbers.
std::vector<std::string> CameraDeviceCandidates(const std::filesystem::path& deviceDir = "/dev");

struct DefaultCamera {
    std::unique_ptr<CameraSource> source;  // open, and it has delivered a frame; null when no device did
    std::vector<std::string> passedOver;   // one sentence per device tried in vain
};
struct CameraSearch {
    bool libcamera = true;                   // ask libcamera first (where the build has it)
    std::filesystem::path deviceDir = "/dev";  // then its V4L2 device nodes
};
// Opens the first camera that delivers frames: libcamera's first camera, then
// CameraDeviceCandidates(deviceDir) in order. A device may take a few seconds to refuse.
DefaultCamera OpenDefaultCamera(const SourceSettings& settings = {}, const CameraSearch& search = {});

// Help text on camera sources (all kinds, including the synthetic options), for a program's --help.
std::string CameraSourceHelp();

}  // namespace ar

// Records rendered frames to an H.264 mp4 file or to numbered PNG files in a folder.
#pragma once

// FrameRecorder:
//  [x] "FILE.mp4": H.264 (libx264 when present, else any H.264 encoder FFmpeg has), yuv420p, constant
//      frame rate; the video size is the first frame's, rounded down to even numbers; later frames of
//      another size are scaled to it
//  [x] "DIR/" (or an existing directory): frame_000001.png, frame_000002.png, ... (RGBA); the folder is
//      made if missing, files of an earlier run with the same numbers are replaced
//  [x] parent folders of the target are made
//  [ ] audio, other containers
// Failures (cannot create the file, no encoder, a write error) are logged and returned as false; the
// recorder then takes no more frames. Finish() (or the destructor) completes the mp4 so it plays.
// Threads: any one thread at a time. Encoding runs inside AddFrame().

#include "platform/render/rgba_image.h"

#include <filesystem>
#include <memory>
#include <string>

namespace orbisto::render {

class FrameRecorder {
public:
    enum class Format { Mp4, PngFolder };

    // Null with the reason in `error` for a target that is neither "*.mp4" nor a folder, a folder that
    // cannot be made, or a frame rate outside 1..240.
    static std::unique_ptr<FrameRecorder> Open(const std::filesystem::path& target, int fps, std::string* error);
    ~FrameRecorder();
    FrameRecorder(const FrameRecorder&) = delete;
    FrameRecorder& operator=(const FrameRecorder&) = delete;

    // Writes one frame. False when it could not be written (logged) or after a failure or Finish().
    bool AddFrame(const RgbaImage& frame);
    // Flushes and closes; true when everything was written. Further calls do nothing and repeat the result.
    bool Finish();

    long framesWritten() const { return frames_; }
    Format format() const { return format_; }
    const std::filesystem::path& path() const { return path_; }
    bool failed() const { return failed_; }

private:
    FrameRecorder() = default;
    struct Mp4Writer;
    bool AddPng(const RgbaImage& frame);

    Format format_ = Format::Mp4;
    std::filesystem::path path_;
    int fps_ = 30;
    long frames_ = 0;
    bool failed_ = false;
    bool finished_ = false;
    std::unique_ptr<Mp4Writer> mp4_;
};

}  // namespace orbisto::render

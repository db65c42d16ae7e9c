// Camera sources made of picture files: one still picture, or a numbered picture sequence.
#pragma once

// Supports:
//  [x] StillPictureSource: the same picture as every frame, a given number of times or endlessly
//  [x] PictureSequenceSource: files named by a printf pattern with one integer conversion
//      ("shots/frame%04d.png"); it starts at index 0, or 1 when there is no file 0, and ends at the
//      first missing index; every picture must have the first one's size
// Threads: one thread at a time. Lifetimes: files are read when needed; nothing is held open.

#include "platform/ar/camera_source.h"

#include <filesystem>
#include <optional>
#include <string>

namespace ar {

class StillPictureSource final : public CameraSource {
public:
    // `frames` = nullopt repeats the picture for ever.
    explicit StillPictureSource(std::filesystem::path path, std::optional<std::int64_t> frames = std::nullopt);

    bool Open(std::string& error) override;
    bool IsOpen() const override { return open_; }
    std::optional<CameraFrame> NextFrame() override;
    FrameSize Size() const override { return {picture_.width, picture_.height}; }
    std::optional<std::int64_t> FrameCount() const override { return frames_; }
    std::string Describe() const override { return "picture " + path_.string(); }

private:
    std::filesystem::path path_;
    std::optional<std::int64_t> frames_;
    Image picture_;
    std::int64_t next_ = 0;
    bool open_ = false;
};

class PictureSequenceSource final : public CameraSource {
public:
    explicit PictureSequenceSource(std::string pattern);

    // A printf pattern with exactly one %d-style conversion (flags '0', width digits) and no other
    // conversion but "%%". Returns false and the cause in `error` otherwise.
    static bool ValidPattern(const std::string& pattern, std::string* error = nullptr);
    // The pattern with `index` substituted.
    static std::string Expand(const std::string& pattern, std::int64_t index);

    bool Open(std::string& error) override;
    bool IsOpen() const override { return open_; }
    std::optional<CameraFrame> NextFrame() override;
    FrameSize Size() const override { return size_; }
    std::optional<std::int64_t> FrameCount() const override { return count_; }
    std::string Describe() const override { return "picture sequence " + pattern_; }

private:
    std::string pattern_;
    std::int64_t first_ = 0;
    std::int64_t next_ = 0;
    std::int64_t count_ = 0;
    FrameSize size_;
    bool open_ = false;
};

}  // namespace ar

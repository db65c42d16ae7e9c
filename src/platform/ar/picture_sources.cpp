// Still-picture and numbered-picture-sequence sources.
#include "platform/ar/picture_sources.h"

#include <cctype>
#include <system_error>
#include <utility>

namespace ar {
namespace {

// Upper bound on the files probed when counting a sequence; keeps a bad pattern from scanning for ever.
constexpr std::int64_t kMaxSequenceFiles = 10'000'000;

// The error_code overload turns a file system error into false instead of an exception. A
// directory with a matching name does not count as a picture.
bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// StillPictureSource

StillPictureSource::StillPictureSource(std::filesystem::path path, std::optional<std::int64_t> frames)
    : path_(std::move(path)), frames_(frames) {}

bool StillPictureSource::Open(std::string& error) {
    // Opening again is a no-op: next_ keeps its place, so this does not rewind the source.
    if (open_) return true;
    std::optional<Image> picture = LoadImage(path_, PixelFormat::Rgb8, &error);
    if (!picture) {
        error_ = error;
        return false;
    }
    picture_ = std::move(*picture);
    open_ = true;
    error_.clear();
    return true;
}

std::optional<CameraFrame> StillPictureSource::NextFrame() {
    if (!open_) return std::nullopt;
    // The end of the clip leaves the source open; a frame count of 0 gives no frame at all.
    if (frames_ && next_ >= *frames_) return std::nullopt;
    CameraFrame frame;
    // Copied, not moved: picture_ has to serve the following frames and Size().
    frame.image = picture_;
    frame.index = next_++;
    frame.timestampSeconds = static_cast<double>(frame.index) / FrameRate();
    return frame;
}

// ---------------------------------------------------------------------------------------------------
// PictureSequenceSource

PictureSequenceSource::PictureSequenceSource(std::string pattern) : pattern_(std::move(pattern)) {}

bool PictureSequenceSource::ValidPattern(const std::string& pattern, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = "bad picture sequence pattern \"" + pattern + "\": " + why;
        return false;
    };
    int conversions = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        ++i;
        // "%%" is a literal percent sign; both characters are passed over and it does not count as
        // a conversion.
        if (i < pattern.size() && pattern[i] == '%') continue;
        std::size_t digits = 0;
        while (i < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i]))) {
            ++i;
            ++digits;
        }
        // The leading 0 flag is counted as a digit too: %04d has two and passes, %010d has three
        // and is refused.
        if (digits > 2) return fail("the field width is too large");
        if (i >= pattern.size() || pattern[i] != 'd') return fail("only %d, %0Nd and %% conversions are allowed");
        ++conversions;
    }
    if (conversions != 1) return fail("it needs exactly one %d conversion");
    return true;
}

// Relies on a pattern that ValidPattern() has accepted, which Open() checks first.
// "shots/frame%04d.png" with index 7 gives "shots/frame0007.png".
std::string PictureSequenceSource::Expand(const std::string& pattern, std::int64_t index) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        ++i;
        if (i < pattern.size() && pattern[i] == '%') {
            out += '%';
            continue;
        }
        bool zeroPad = false;
        int width = 0;
        // The 0 is only noted here, not skipped: the loop below reads it as a leading digit, which
        // leaves the width unchanged (04 gives 4).
        if (i < pattern.size() && pattern[i] == '0') zeroPad = true;
        while (i < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i]))) {
            width = width * 10 + (pattern[i] - '0');
            ++i;
        }
        std::string number = std::to_string(index);
        // The width is a minimum: index 12345 under %04d keeps all five digits.
        if (static_cast<int>(number.size()) < width) {
            number.insert(0, static_cast<std::size_t>(width) - number.size(), zeroPad ? '0' : ' ');
        }
        out += number;  // pattern[i] is the 'd' (checked by ValidPattern)
    }
    return out;
}

bool PictureSequenceSource::Open(std::string& error) {
    auto fail = [&](const std::string& why) {
        error = why;
        error_ = why;
        return false;
    };
    if (open_) return true;
    std::string patternError;
    if (!ValidPattern(pattern_, &patternError)) return fail(patternError);
    if (Exists(Expand(pattern_, 0))) {
        first_ = 0;
    } else if (Exists(Expand(pattern_, 1))) {
        first_ = 1;
    } else {
        return fail("cannot open picture sequence " + pattern_ + ": neither " + Expand(pattern_, 0) + " nor " +
                    Expand(pattern_, 1) + " exists");
    }
    std::string loadError;
    // Decoded here only to learn the size and to fail early; NextFrame() loads the first file
    // again.
    const std::optional<Image> firstPicture = LoadImage(Expand(pattern_, first_), PixelFormat::Rgb8, &loadError);
    if (!firstPicture) return fail(loadError);
    size_ = {firstPicture->width, firstPicture->height};
    // Starts at 1 because the first file has just been loaded. With files 1 to 120, first_ is 1
    // and the probing stops at the missing 121, leaving count_ at 120.
    count_ = 1;
    while (count_ < kMaxSequenceFiles && Exists(Expand(pattern_, first_ + count_))) ++count_;
    next_ = 0;
    open_ = true;
    error_.clear();
    return true;
}

std::optional<CameraFrame> PictureSequenceSource::NextFrame() {
    if (!open_ || next_ >= count_) return std::nullopt;
    // next_ counts frames from 0 and first_ shifts it to the file number, so a sequence starting
    // at file 1 still delivers frame index 0 first.
    const std::string path = Expand(pattern_, first_ + next_);
    std::string loadError;
    std::optional<Image> picture = LoadImage(path, PixelFormat::Rgb8, &loadError);
    if (!picture) {
        error_ = loadError;
        return std::nullopt;
    }
    // next_ has not moved yet, here or after a failed load, so another call tries the same file
    // again rather than skipping it.
    if (picture->width != size_.width || picture->height != size_.height) {
        error_ = "picture " + path + " differs in size from the first picture of the sequence";
        return std::nullopt;
    }
    CameraFrame frame;
    frame.image = std::move(*picture);
    frame.index = next_++;
    frame.timestampSeconds = static_cast<double>(frame.index) / FrameRate();
    return frame;
}

}  // namespace ar

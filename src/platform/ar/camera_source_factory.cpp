// Source-text parsing and the camera source factory.
#include "platform/ar/camera_source_factory.h"

#include "platform/ar/capture_sources.h"
#include "platform/ar/libcamera_source.h"
#include "platform/ar/picture_sources.h"
#include "platform/ar/synthetic_source.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace ar {
namespace {

// Turns a source text into an unopened camera source, or finds a default camera by trying the
// machine's devices. For a text, ClassifySource() decides the kind from the characters alone, and
// MakeCameraSource() then checks what that kind needs and builds the object or fills in an error.
// The default search works differently: it opens each candidate and demands a frame, so what it
// returns is already open. Prefixes and suffixes below are shared between the classifying and the
// building step, which must agree on them.
constexpr std::string_view kSyntheticPrefix = "synthetic:";
constexpr std::string_view kLibcameraPrefix = "libcamera:";
constexpr std::array<std::string_view, 11> kPictureSuffixes = {".png",  ".jpg", ".jpeg", ".bmp", ".tif", ".tiff",
                                                               ".webp", ".pgm", ".ppm",  ".pnm", ".pbm"};

std::string Lower(std::string_view s) {
    std::string out(s);
    // The lambda takes unsigned char because std::tolower() is undefined for negative values,
    // which a plain char above 127 may be.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool HasPictureSuffix(std::string_view text) {
    const std::string lower = Lower(text);
    for (std::string_view suffix : kPictureSuffixes) {
        // The strict size test demands a name before the suffix: "Photo.JPG" passes, a bare ".png"
        // does not.
        if (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

// Accepts one to three digits after the prefix: "/dev/video0" and "/dev/video999" pass,
// "/dev/video" and "/dev/video1234" do not.
bool IsDevicePath(std::string_view text) {
    constexpr std::string_view prefix = "/dev/video";
    if (text.substr(0, prefix.size()) != prefix || text.size() == prefix.size() || text.size() > prefix.size() + 3)
        return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The order of the tests is the rule. Prefixes come first, and '%' comes before the suffix test,
// so "shots/f%04d.png" is a sequence and not a still picture. Whatever is left counts as a video
// file, whether or not it exists; MakeCameraSource() finds that out.
SourceKind ClassifySource(std::string_view text) {
    if (text.empty()) return SourceKind::Invalid;
    if (text == "synthetic" || text.substr(0, kSyntheticPrefix.size()) == kSyntheticPrefix)
        return SourceKind::Synthetic;
    // "libcamera:" with nothing after the colon is the one text here of exactly the prefix's
    // length, so the size alone tells it from "libcamera" and "libcamera:ID".
    if (text == "libcamera" || text.substr(0, kLibcameraPrefix.size()) == kLibcameraPrefix)
        return text.size() == kLibcameraPrefix.size() ? SourceKind::Invalid : SourceKind::Libcamera;
    // A malformed device name stops here as Invalid, so that the user is told about the device
    // form and not about a missing video file.
    if (text.substr(0, 10) == "/dev/video") return IsDevicePath(text) ? SourceKind::Device : SourceKind::Invalid;
    if (text.find('%') != std::string_view::npos) return SourceKind::PictureSequence;
    if (HasPictureSuffix(text)) return SourceKind::StillPicture;
    return SourceKind::VideoFile;
}

// Each path returns with either a source or an error text. Nothing is opened here, so a device
// that is absent or busy shows up only at Open().
SourceChoice MakeCameraSource(std::string_view text, const SourceSettings& settings) {
    SourceChoice choice;
    std::string quoted(1, '"');  // appended: GCC 12 misreports `"\"" + std::string` at -O3
    quoted += text;
    quoted += '"';
    switch (ClassifySource(text)) {
        case SourceKind::Invalid:
            // Invalid covers three cases of ClassifySource(); they are told apart again here to
            // give each its own message.
            if (text.empty()) {
                choice.error = "no camera source given";
            } else if (text == kLibcameraPrefix) {
                choice.error = "camera source " + quoted + " names no camera id (\"libcamera\" alone takes the first)";
            } else {
                choice.error = "camera source " + quoted + " is not a /dev/videoN device";
            }
            return choice;
        case SourceKind::Device:
            choice.source = std::make_unique<DeviceSource>(std::string(text), settings.deviceSize);
            return choice;
        case SourceKind::Libcamera:
            // The bare word passes an empty id, which stands for the first camera; it is shorter
            // than the prefix, so substr() on it would throw.
            choice.source = std::make_unique<LibcameraSource>(
                std::string(text == "libcamera" ? std::string_view() : text.substr(kLibcameraPrefix.size())),
                settings.deviceSize);
            return choice;
        case SourceKind::Synthetic: {
            const std::string_view options =
                text == "synthetic" ? std::string_view() : text.substr(kSyntheticPrefix.size());
            std::string error;
            std::optional<SyntheticOptions> parsed = ParseSyntheticOptions(options, error);
            if (!parsed) {
                choice.error = error;
                return choice;
            }
            choice.source = std::make_unique<SyntheticSource>(std::move(*parsed));
            return choice;
        }
        case SourceKind::PictureSequence: {
            std::string error;
            // Having a '%' was enough to classify the text as a sequence; whether the pattern is
            // usable is settled here, before a source is built.
            if (!PictureSequenceSource::ValidPattern(std::string(text), &error)) {
                choice.error = error;
                return choice;
            }
            choice.source = std::make_unique<PictureSequenceSource>(std::string(text));
            return choice;
        }
        case SourceKind::StillPicture:
            choice.source =
                std::make_unique<StillPictureSource>(std::filesystem::path(std::string(text)), settings.stillFrames);
            return choice;
        case SourceKind::VideoFile: {
            std::error_code ec;
            const std::filesystem::path path{std::string(text)};
            // Tested before existence, since a directory exists too and would otherwise go on to
            // VideoFileSource. The error_code overloads keep file system errors from being thrown.
            if (std::filesystem::is_directory(path, ec)) {
                choice.error = "camera source " + quoted +
                               " is a directory (for numbered pictures give a pattern such as dir/%04d.png)";
                return choice;
            }
            if (!std::filesystem::exists(path, ec)) {
                choice.error =
                    "camera source " + quoted + " names no device, no existing file and no synthetic sequence";
                return choice;
            }
            choice.source = std::make_unique<VideoFileSource>(path, settings.loopVideo);
            return choice;
        }
    }
    // Reached only for a value outside the cases above; it keeps the promise of a source or an
    // error.
    choice.error = "camera source " + quoted + " is not understood";
    return choice;
}

std::vector<std::string> CameraDeviceCandidates(const std::filesystem::path& deviceDir) {
    std::vector<std::pair<int, std::string>> found;
    std::error_code ec;
    // A directory that is missing or cannot be read sets ec and ends the loop, so the result is an
    // empty or shorter list and no exception.
    for (std::filesystem::directory_iterator it(deviceDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view prefix = "video";
        // At most three digits are let through, which also keeps std::stoi() below from
        // overflowing.
        if (name.size() <= prefix.size() || name.size() > prefix.size() + 3 ||
            name.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        found.emplace_back(std::stoi(name.substr(prefix.size())), it->path().string());
    }
    // Pairs sort by number first, so "video2" comes before "video10"; sorting the paths as text
    // would swap them.
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [number, path] : found) paths.push_back(std::move(path));
    return paths;
}

namespace {

// Keeps `candidate` in `camera` when it opens and delivers a frame; else says why it was passed over.
bool TakeIfItDelivers(std::unique_ptr<CameraSource> candidate, DefaultCamera& camera) {
    std::string error;
    // The candidate is owned by this call, so returning false destroys it before the next device
    // is tried.
    if (!candidate->Open(error)) {
        camera.passedOver.push_back(error);
        return false;
    }
    // Some nodes open but never deliver a picture (a webcam's metadata node): only a frame counts.
    if (!candidate->NextFrame()) {
        // An empty Error() means the source ended without a failure, so a sentence is made up from
        // its description.
        camera.passedOver.push_back(candidate->Error().empty() ? candidate->Describe() + " delivered no frame"
                                                               : candidate->Error());
        return false;
    }
    // The frame used as a test is dropped; the caller's first NextFrame() gives the one after it.
    camera.source = std::move(candidate);
    return true;
}

}  // namespace

// Stops at the first camera that delivers. passedOver keeps the failures met on the way even when
// a later camera works; when none does, source stays null and the list holds the reasons.
DefaultCamera OpenDefaultCamera(const SourceSettings& settings, const CameraSearch& search) {
    DefaultCamera camera;
    // A phone's camera pipeline is whole only behind libcamera; its raw V4L2 nodes come after.
    if (search.libcamera && LibcameraSource::Available() &&
        TakeIfItDelivers(std::make_unique<LibcameraSource>(std::string(), settings.deviceSize), camera))
        return camera;
    for (const std::string& path : CameraDeviceCandidates(search.deviceDir)) {
        if (TakeIfItDelivers(std::make_unique<DeviceSource>(path, settings.deviceSize), camera)) break;
    }
    return camera;
}

std::string CameraSourceHelp() {
    return std::string(R"(Camera sources (--camera SOURCE)
  (none given)             the first camera that delivers frames: libcamera's first camera, then
                           /dev/video0, /dev/video1, ...; without one the app says so and keeps running
  /dev/videoN              a V4L2 camera; focus requests use its autofocus control if it has one
  libcamera, libcamera:ID  libcamera's first camera, or the one of that id (a phone's camera); its
                           sensor's mounting rotation turns the picture upright
  FILE.mp4, FILE.mkv, ...  a video file (any format FFmpeg decodes)
  PICTURE.png, .jpg, ...   a still picture, shown as every frame
  DIR/NAME%04d.png         numbered pictures (printf pattern with one %d); starts at 0 or 1 and ends
                           at the first missing number
)") + SyntheticHelp();
}

}  // namespace ar

// Source-text parsing and the camera source factory.
#include "platform/ar/camera_source_factory.h"

#include "platform/ar/capture_sources.h"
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

constexpr std::string_view kSyntheticPrefix = "synthetic:";
constexpr std::array<std::string_view, 11> kPictureSuffixes = {".png",  ".jpg", ".jpeg", ".bmp", ".tif", ".tiff",
                                                               ".webp", ".pgm", ".ppm",  ".pnm", ".pbm"};

std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool HasPictureSuffix(std::string_view text) {
    const std::string lower = Lower(text);
    for (std::string_view suffix : kPictureSuffixes) {
        if (lower.size() > suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

bool IsDevicePath(std::string_view text) {
    constexpr std::string_view prefix = "/dev/video";
    if (text.substr(0, prefix.size()) != prefix || text.size() == prefix.size() || text.size() > prefix.size() + 3)
        return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

SourceKind ClassifySource(std::string_view text) {
    if (text.empty()) return SourceKind::Invalid;
    if (text == "synthetic" || text.substr(0, kSyntheticPrefix.size()) == kSyntheticPrefix)
        return SourceKind::Synthetic;
    if (text.substr(0, 10) == "/dev/video") return IsDevicePath(text) ? SourceKind::Device : SourceKind::Invalid;
    if (text.find('%') != std::string_view::npos) return SourceKind::PictureSequence;
    if (HasPictureSuffix(text)) return SourceKind::StillPicture;
    return SourceKind::VideoFile;
}

SourceChoice MakeCameraSource(std::string_view text, const SourceSettings& settings) {
    SourceChoice choice;
    std::string quoted(1, '"');  // appended: GCC 12 misreports `"\"" + std::string` at -O3
    quoted += text;
    quoted += '"';
    switch (ClassifySource(text)) {
        case SourceKind::Invalid:
            if (text.empty()) {
                choice.error = "no camera source given";
            } else {
                choice.error = "camera source " + quoted + " is not a /dev/videoN device";
            }
            return choice;
        case SourceKind::Device:
            choice.source = std::make_unique<DeviceSource>(std::string(text), settings.deviceSize);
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
    choice.error = "camera source " + quoted + " is not understood";
    return choice;
}

std::vector<std::string> CameraDeviceCandidates(const std::filesystem::path& deviceDir) {
    std::vector<std::pair<int, std::string>> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(deviceDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view prefix = "video";
        if (name.size() <= prefix.size() || name.size() > prefix.size() + 3 ||
            name.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        found.emplace_back(std::stoi(name.substr(prefix.size())), it->path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& [number, path] : found) paths.push_back(std::move(path));
    return paths;
}

DefaultCamera OpenDefaultCamera(const SourceSettings& settings, const std::filesystem::path& deviceDir) {
    DefaultCamera camera;
    for (const std::string& path : CameraDeviceCandidates(deviceDir)) {
        auto device = std::make_unique<DeviceSource>(path, settings.deviceSize);
        std::string error;
        if (!device->Open(error)) {
            camera.passedOver.push_back(error);
            continue;
        }
        // Some nodes open but never deliver a picture (a webcam's metadata node): only a frame counts.
        if (!device->NextFrame()) {
            camera.passedOver.push_back(device->Error().empty() ? "camera " + path + " delivered no frame"
                                                                : device->Error());
            continue;
        }
        camera.source = std::move(device);
        break;
    }
    return camera;
}

std::string CameraSourceHelp() {
    return std::string(R"(Camera sources (--camera SOURCE)
  (none given)             the first camera of /dev/video0, /dev/video1, ... that delivers frames;
                           without one the app says so and keeps running
  /dev/videoN              a V4L2 camera; focus requests use its autofocus control if it has one
  FILE.mp4, FILE.mkv, ...  a video file (any format FFmpeg decodes)
  PICTURE.png, .jpg, ...   a still picture, shown as every frame
  DIR/NAME%04d.png         numbered pictures (printf pattern with one %d); starts at 0 or 1 and ends
                           at the first missing number
)") + SyntheticHelp();
}

}  // namespace ar

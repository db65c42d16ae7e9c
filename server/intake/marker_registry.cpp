// Registering and removing markers: checks the inputs, copies the files, stores record and features.
#include "server/intake/marker_registry.h"

#include <algorithm>
#include <ctime>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>
#include <vector>

#include "server/common/crypto.h"
#include "recognition/image_probe.h"
#include "server/http/request_policy.h"
#include "server/service/wire_forms.h"

namespace orbisto::server {
namespace {

namespace fs = std::filesystem;

bool Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
}

bool CheckName(const std::string& name, std::string* error) {
    if (name.empty()) return Fail(error, "--name must not be empty");
    if (name.size() > 200) return Fail(error, "--name is longer than 200 bytes");
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
    if (control) return Fail(error, "--name must not hold tabs, newlines or other control characters");
    return true;
}

std::optional<std::vector<std::uint8_t>> ReadFileLimited(const fs::path& path, std::uintmax_t limit, const char* what,
                                                         std::string* error) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        Fail(error, std::string(what) + " " + path.string() + " is not a readable file");
        return std::nullopt;
    }
    const auto size = fs::file_size(path, ec);
    if (ec || size > limit) {
        Fail(error, std::string(what) + " " + path.string() + (ec ? " cannot be read" : " is too large"));
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Fail(error, std::string(what) + " " + path.string() + " cannot be opened");
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        Fail(error, std::string(what) + " " + path.string() + " cannot be read");
        return std::nullopt;
    }
    return bytes;
}

// Writes beside the destination, then renames: a reader never sees half a file.
bool PlaceFile(const fs::path& destination, const fs::path& source, std::string* error) {
    const fs::path temp = destination.string() + ".partial";
    std::error_code ec;
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temp, destination, ec);
    if (ec) {
        fs::remove(temp, ec);
        return Fail(error, "cannot copy " + source.string() + " into " + destination.parent_path().string());
    }
    return true;
}

bool CheckAspectMode(std::int64_t mode, std::string* error) {
    if (mode >= 0 && mode <= 4) return true;
    return Fail(error,
                "--aspect-mode must be 0 (none), 1 (width controls height), 2 (height controls width), "
                "3 (fit in parent) or 4 (envelope parent)");
}

std::optional<Placement> ReadPlacement(const std::string& json, std::string* error) {
    std::string why;
    auto placement = ParsePlacement(json, &why);
    if (!placement) Fail(error, "--transform: " + why);
    return placement;
}

struct CheckedPicture {
    PictureVerdict verdict;
    std::string extension;  // ".png" or ".jpg"
};

// Reads, rates and compares a marker picture; refuses one that looks like a registered marker unless forced.
std::optional<CheckedPicture> ReadPicture(Store& store, const fs::path& path, std::string_view except_uid, bool force,
                                          std::string* error, RegistrationReport* report) {
    auto image = ReadFileLimited(path, kMaxMarkerImageBytes, "--image", error);
    if (!image) return std::nullopt;
    const auto info = recognition::ProbeImage(*image);
    if (!info) {
        Fail(error, "--image " + path.string() + " is not a PNG or JPEG picture");
        return std::nullopt;
    }
    std::string why;
    auto verdict = JudgePicture(store, *image, except_uid, &why);
    if (!verdict) {
        Fail(error, "--image " + path.string() + ": " + why);
        return std::nullopt;
    }
    if (report != nullptr) {
        report->quality = verdict->quality;
        report->look_alikes = verdict->look_alikes;
    }
    if (!verdict->look_alikes.empty() && !force) {
        Fail(error, LookAlikeRefusal(verdict->look_alikes));
        return std::nullopt;
    }
    return CheckedPicture{std::move(*verdict), info->format == recognition::ImageFormat::Png ? ".png" : ".jpg"};
}

// Files placed for a change that is not yet committed; removed again unless kept.
class FilesInPlace {
public:
    FilesInPlace() = default;
    FilesInPlace(const FilesInPlace&) = delete;
    FilesInPlace& operator=(const FilesInPlace&) = delete;
    ~FilesInPlace() {
        std::error_code ec;
        if (!kept_) {
            for (const auto& p : placed_) fs::remove(p, ec);
        }
    }

    bool Picture(const fs::path& destination, const fs::path& source, std::string* error) {
        if (!PlaceFile(destination, source, error)) return false;
        placed_.push_back(destination);
        return true;
    }

    // The video is checked and stored as an MP4 beside the destination, then renamed into place.
    bool Video(const fs::path& destination, const fs::path& source, const VideoProgress& progress, std::string* error) {
        std::error_code ec;
        if (!fs::is_regular_file(source, ec))
            return Fail(error, "--video " + source.string() + " is not a readable file");
        const auto size = fs::file_size(source, ec);
        if (ec || size > kMaxVideoBytes)
            return Fail(error, "--video " + source.string() + " is too large or unreadable");
        const fs::path temp = destination.string() + ".partial";
        std::string why;
        if (!StoreVideoAsMp4(source, temp, progress, &why))
            return Fail(error, "--video " + source.string() + ": " + why);
        fs::rename(temp, destination, ec);
        if (ec) {
            fs::remove(temp, ec);
            return Fail(error, "cannot place the video in " + destination.parent_path().string());
        }
        placed_.push_back(destination);
        return true;
    }

    void Keep() { kept_ = true; }

private:
    std::vector<fs::path> placed_;
    bool kept_ = false;
};

// The words spare a running server (and the next start) the quantising; missing ones are made again at
// load, so a failure here costs time, not the marker.
void StoreWords(Store& store, const std::string& uid, const recognition::FeatureSet& features) {
    std::string words_error;
    if (auto vocabulary = StoredVocabulary(store, &words_error)) {
        const auto words = vocabulary->Words(features);
        (void)store.SaveMarkerWords(uid, vocabulary->Fingerprint(), words, &words_error);
    }
}

}  // namespace

std::optional<RegisteredMarker> RegisterMarker(const DataDir& dir, Store& store, const NewMarker& in,
                                               std::string* error, RegistrationReport* report) {
    if (!CheckName(in.name, error)) return std::nullopt;
    MarkerRecord record;
    record.name = in.name;
    record.kind = in.kind;
    record.placement = DefaultPlacement(in.kind);
    if (in.kind == ContentKind::Video) {
        if (!CheckAspectMode(in.aspect_mode, error)) return std::nullopt;
        record.aspect_mode = in.aspect_mode;
    }
    if (in.kind == ContentKind::Special) {
        if (!CheckSpecialContent(in.special_template, in.clip, error)) return std::nullopt;
        record.special_template = in.special_template;
        record.special_clip = static_cast<std::int32_t>(in.clip);
    }
    if (!in.transform_json.empty()) {
        if (in.kind == ContentKind::Special) {
            Fail(error, "--transform applies to video and model content only");
            return std::nullopt;
        }
        auto placement = ReadPlacement(in.transform_json, error);
        if (!placement) return std::nullopt;
        record.placement = *placement;
    }
    auto picture = ReadPicture(store, in.image, {}, in.force, error, report);
    if (!picture) return std::nullopt;

    auto uid = RandomUuid();
    if (!uid) {
        Fail(error, "the system's random generator failed");
        return std::nullopt;
    }
    record.uid = *uid;
    record.created_at = static_cast<std::int64_t>(std::time(nullptr));
    record.image_file = record.uid + picture->extension;
    FilesInPlace placed;
    if (!placed.Picture(dir.Markers() / record.image_file, in.image, error)) return std::nullopt;
    if (in.kind == ContentKind::Video) {
        record.video_file = record.uid + ".mp4";
        if (!placed.Video(dir.Media() / record.video_file, in.video, in.progress, error)) return std::nullopt;
    }
    if (!store.AddRatedMarker(record, picture->verdict.features, picture->verdict.quality, error)) return std::nullopt;
    placed.Keep();
    StoreWords(store, record.uid, picture->verdict.features);
    return RegisteredMarker{std::move(record), picture->verdict.quality};
}

std::optional<RegisteredMarker> EditMarker(const DataDir& dir, Store& store, const std::string& uid,
                                           const MarkerEdit& edit, std::string* error, RegistrationReport* report) {
    auto found = store.FindMarker(uid, error);
    if (!found) return std::nullopt;
    MarkerRecord record = *found;
    const MarkerRecord before = *found;
    if (edit.name) {
        if (!CheckName(*edit.name, error)) return std::nullopt;
        record.name = *edit.name;
    }
    const int kinds = (edit.video ? 1 : 0) + (edit.model ? 1 : 0) + (edit.special_template ? 1 : 0);
    if (kinds > 1) {
        Fail(error, "give at most one of a video, the model, a special template");
        return std::nullopt;
    }
    if (edit.video) record.kind = ContentKind::Video;
    if (edit.model) record.kind = ContentKind::Model;
    if (edit.special_template) record.kind = ContentKind::Special;
    const bool kind_changed = record.kind != before.kind;
    if (record.kind == ContentKind::Video && before.kind != ContentKind::Video && !edit.video) {
        Fail(error, "a marker becomes a video marker only with a video");
        return std::nullopt;
    }
    if (record.kind != ContentKind::Video) {
        if (edit.aspect_mode) {
            Fail(error, "--aspect-mode applies to video content only");
            return std::nullopt;
        }
        record.video_file.clear();
        record.aspect_mode = 0;
    } else if (edit.aspect_mode) {
        if (!CheckAspectMode(*edit.aspect_mode, error)) return std::nullopt;
        record.aspect_mode = *edit.aspect_mode;
    } else if (kind_changed) {
        record.aspect_mode = 3;
    }
    if (record.kind == ContentKind::Special) {
        if (edit.special_template) record.special_template = *edit.special_template;
        if (edit.clip)
            record.special_clip = static_cast<std::int32_t>(std::clamp<std::int64_t>(*edit.clip, -1, 1000000));
        if (kind_changed && !edit.clip) {
            Fail(error, "a special marker needs a template and a clip");
            return std::nullopt;
        }
        const std::int64_t clip = edit.clip ? *edit.clip : record.special_clip;
        if (!CheckSpecialContent(record.special_template, clip, error)) return std::nullopt;
    } else {
        if (edit.clip) {
            Fail(error, "--clip applies to special content only");
            return std::nullopt;
        }
        record.special_template.clear();
        record.special_clip = 0;
    }
    if (edit.transform_json) {
        if (record.kind == ContentKind::Special) {
            Fail(error, "--transform applies to video and model content only");
            return std::nullopt;
        }
        auto placement = ReadPlacement(*edit.transform_json, error);
        if (!placement) return std::nullopt;
        record.placement = *placement;
    } else if (kind_changed) {
        record.placement = DefaultPlacement(record.kind);
    }

    std::optional<CheckedPicture> picture;
    if (edit.image) {
        picture = ReadPicture(store, *edit.image, uid, edit.force, error, report);
        if (!picture) return std::nullopt;
    }
    // New files get new names, so the app's caches and readers of the old ones are never confused.
    FilesInPlace placed;
    if (picture || edit.video) {
        const auto tag = RandomHex(4);
        if (!tag) {
            Fail(error, "the system's random generator failed");
            return std::nullopt;
        }
        if (picture) {
            record.image_file = uid + "-" + *tag + picture->extension;
            if (!placed.Picture(dir.Markers() / record.image_file, *edit.image, error)) return std::nullopt;
        }
        if (edit.video) {
            record.video_file = uid + "-" + *tag + ".mp4";
            if (!placed.Video(dir.Media() / record.video_file, *edit.video, edit.progress, error)) return std::nullopt;
        }
    }
    if (!store.UpdateMarker(record, picture ? &picture->verdict.features : nullptr,
                            picture ? &picture->verdict.quality : nullptr, error)) {
        return std::nullopt;
    }
    placed.Keep();
    if (picture) StoreWords(store, uid, picture->verdict.features);
    std::error_code ec;
    if (before.image_file != record.image_file && IsSafeMediaName(before.image_file)) {
        fs::remove(dir.Markers() / before.image_file, ec);
    }
    if (!before.video_file.empty() && before.video_file != record.video_file && IsSafeMediaName(before.video_file)) {
        fs::remove(dir.Media() / before.video_file, ec);
    }
    std::string ignored;
    recognition::MarkerQuality quality =
        picture ? picture->verdict.quality : store.FindQuality(uid, &ignored).value_or(recognition::MarkerQuality{});
    return RegisteredMarker{std::move(record), quality};
}

std::optional<MarkerRecord> UnregisterMarker(const DataDir& dir, Store& store, const std::string& uid,
                                             std::string* error) {
    auto removed = store.RemoveMarker(uid, error);
    if (!removed) return std::nullopt;
    // Files go after the commit: a failed removal keeps a complete marker.
    std::error_code ec;
    if (IsSafeMediaName(removed->image_file)) fs::remove(dir.Markers() / removed->image_file, ec);
    if (!removed->video_file.empty() && IsSafeMediaName(removed->video_file))
        fs::remove(dir.Media() / removed->video_file, ec);
    return removed;
}

}  // namespace orbisto::server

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

// Where a refusal goes: its text for the terminal, its kind for the console.
struct Refusal {
    // Both pointers may be null: whatever has no place to go is dropped, so IsRegisteredAs can
    // reuse the file checks without reporting anything.
    std::string* error;
    RegistrationReport* report;

    // The false result lets a bool check refuse and fail in one statement, while functions that
    // return an optional ignore it and return nullopt themselves.
    bool operator()(RefusalKind kind, std::string text) const {
        if (error != nullptr) *error = std::move(text);
        return Kind(kind);
    }
    // For a refusal whose text a shared check has written already.
    bool Kind(RefusalKind kind) const {
        if (report != nullptr) report->kind = kind;
        return false;
    }
};

bool CheckName(const std::string& name, const Refusal& refuse) {
    if (name.empty()) return refuse(RefusalKind::Name, "--name must not be empty");
    // The length is counted in bytes, not letters: 100 two-byte UTF-8 letters just fit, 101 do
    // not.
    if (name.size() > 200) return refuse(RefusalKind::Name, "--name is longer than 200 bytes");
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, the bytes of a UTF-8 letter such as 0xC3 are negative and would
        // pass for control characters below 0x20; the cast keeps accented names acceptable.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
    if (control) return refuse(RefusalKind::Name, "--name must not hold tabs, newlines or other control characters");
    return true;
}

std::optional<std::vector<std::uint8_t>> ReadFileLimited(const fs::path& path, std::uintmax_t limit, const char* what,
                                                         const Refusal& refuse) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        refuse(RefusalKind::PictureFile, std::string(what) + " " + path.string() + " is not a readable file");
        return std::nullopt;
    }
    // The size is taken before reading, so an oversized file is refused without being loaded. A
    // file of exactly `limit` bytes is accepted.
    const auto size = fs::file_size(path, ec);
    if (ec || size > limit) {
        // When file_size fails it returns the largest uintmax_t, which also exceeds the limit, so
        // `ec` has to be asked first to tell an unreadable file from a large one.
        refuse(ec ? RefusalKind::PictureFile : RefusalKind::PictureTooLarge,
               std::string(what) + " " + path.string() + (ec ? " cannot be read" : " is too large"));
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        refuse(RefusalKind::PictureFile, std::string(what) + " " + path.string() + " cannot be opened");
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        refuse(RefusalKind::PictureFile, std::string(what) + " " + path.string() + " cannot be read");
        return std::nullopt;
    }
    return bytes;
}

// Writes beside the destination, then renames: a reader never sees half a file.
bool PlaceFile(const fs::path& destination, const fs::path& source, const Refusal& refuse) {
    // The temporary file shares the destination's directory so that the rename stays within one
    // file system. A leftover of the same name from an interrupted copy is overwritten.
    const fs::path temp = destination.string() + ".partial";
    std::error_code ec;
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temp, destination, ec);
    if (ec) {
        // The removal reuses `ec` and so replaces the copy's own error; the refusal below must not
        // depend on its value.
        fs::remove(temp, ec);
        return refuse(RefusalKind::Server, "cannot copy " + source.string() + " into " + destination.parent_path().string());
    }
    return true;
}

bool CheckAspectMode(std::int64_t mode, const Refusal& refuse) {
    if (mode >= 0 && mode <= 4) return true;
    return refuse(RefusalKind::AspectMode,
                "--aspect-mode must be 0 (none), 1 (width controls height), 2 (height controls width), "
                "3 (fit in parent) or 4 (envelope parent)");
}

std::optional<Placement> ReadPlacement(const std::string& json, const Refusal& refuse) {
    std::string why;
    // The parser's reason goes into the refusal, and the empty optional is handed on, so callers
    // need just return when there is no placement.
    auto placement = ParsePlacement(json, &why);
    if (!placement) refuse(RefusalKind::Transform, "--transform: " + why);
    return placement;
}

struct CheckedPicture {
    PictureVerdict verdict;
    std::string extension;  // ".png" or ".jpg"
};

// Compares an examined picture with the registered markers; refuses one that looks like a registered
// marker unless forced. The examination's own refusal is passed on as it was made.
std::optional<CheckedPicture> ReadPicture(Store& store, ExaminedPicture examined, std::string_view except_uid, bool force,
                                          const Refusal& refuse) {
    // A picture that failed its examination arrives without a verdict; its kind and text are
    // repeated here, which lets an examination made earlier on another thread be refused at its
    // turn among the checks.
    if (!examined.verdict) {
        refuse(examined.refusal, examined.error);
        if (refuse.report != nullptr) refuse.report->picture = std::move(examined.picture_refusal);
        return std::nullopt;
    }
    std::string why;
    // The comparison belongs here rather than in the examination because it needs the store, and
    // markers may have been registered since the picture was examined.
    if (!CompareWithRegistered(store, *examined.verdict, except_uid, &why)) {
        refuse(RefusalKind::Server, "--image " + examined.path.string() + ": " + why);
        return std::nullopt;
    }
    // The report is filled before the look-alike decision, so it carries the rating and the
    // similar markers both when the picture is refused and when `force` lets it through.
    if (refuse.report != nullptr) {
        refuse.report->quality = examined.verdict->quality;
        refuse.report->look_alikes = examined.verdict->look_alikes;
    }
    // `force` overrides the look-alike refusal alone: an unusable picture or a failed comparison
    // has already returned above.
    if (!examined.verdict->look_alikes.empty() && !force) {
        refuse(RefusalKind::LookAlike, LookAlikeRefusal(examined.verdict->look_alikes));
        return std::nullopt;
    }
    return CheckedPicture{std::move(*examined.verdict), examined.extension};
}

// Files placed for a change that is not yet committed; removed again unless kept.
class FilesInPlace {
public:
    FilesInPlace() = default;
    // Copying is ruled out because two owners of the same list would both delete its files, one of
    // them perhaps after the other was told to keep them.
    FilesInPlace(const FilesInPlace&) = delete;
    FilesInPlace& operator=(const FilesInPlace&) = delete;
    // This is what undoes a half-finished registration or edit: an early return after a file was
    // placed ends the object's life with kept_ still false. Removal errors are ignored, as the
    // refusal has already been reported.
    ~FilesInPlace() {
        std::error_code ec;
        if (!kept_) {
            for (const auto& p : placed_) fs::remove(p, ec);
        }
    }

    bool Picture(const fs::path& destination, const fs::path& source, const Refusal& refuse) {
        if (!PlaceFile(destination, source, refuse)) return false;
        // The path is listed after the file has reached its final name; a failed placement cleans
        // up its own temporary file in PlaceFile.
        placed_.push_back(destination);
        return true;
    }

    // The video is checked and stored as an MP4 beside the destination, then renamed into place.
    bool Video(const fs::path& destination, const fs::path& source, const VideoProgress& progress,
               const Refusal& refuse) {
        std::error_code ec;
        if (!fs::is_regular_file(source, ec))
            return refuse(RefusalKind::VideoFile, "--video " + source.string() + " is not a readable file");
        // The limit applies to the source file and is checked before the conversion, which may
        // take long. As with pictures, `ec` decides the kind because a failed file_size also looks
        // too large.
        const auto size = fs::file_size(source, ec);
        if (ec || size > kMaxVideoBytes)
            return refuse(ec ? RefusalKind::VideoFile : RefusalKind::VideoTooLarge,
                          "--video " + source.string() + " is too large or unreadable");
        // The conversion writes under a temporary name, so the final name appears when the MP4 is
        // complete, and the rename stays in the same directory.
        const fs::path temp = destination.string() + ".partial";
        std::string why;
        if (!StoreVideoAsMp4(source, temp, progress, &why))
            return refuse(RefusalKind::Video, "--video " + source.string() + ": " + why);
        fs::rename(temp, destination, ec);
        if (ec) {
            fs::remove(temp, ec);
            return refuse(RefusalKind::Server, "cannot place the video in " + destination.parent_path().string());
        }
        placed_.push_back(destination);
        return true;
    }

    // To be called once the store has committed: from then on the record refers to these files,
    // and the destructor must leave them.
    void Keep() { kept_ = true; }

private:
    std::vector<fs::path> placed_;
    bool kept_ = false;
};

// The words spare a running server (and the next start) the quantising; missing ones are made again at
// load, so a failure here costs time, not the marker.
void StoreWords(Store& store, const std::string& uid, const PictureVerdict& verdict) {
    std::string words_error;
    if (auto vocabulary = StoredVocabulary(store, &words_error)) {
        // The verdict's words are reused if there is one per feature, since they were made with
        // the same built-in vocabulary that StoredVocabulary returns. With 500 features and no
        // words, the counts differ and the words are computed here.
        const auto words = verdict.words.size() == verdict.features.Count() ? verdict.words : vocabulary->Words(verdict.features);
        (void)store.SaveMarkerWords(uid, vocabulary->Fingerprint(), words, &words_error);
    }
}

}  // namespace

const char* RefusalKindName(RefusalKind kind) {
    // The switch has no default, so compilers that warn about unhandled enumerators can point out
    // a new kind that lacks a name here.
    switch (kind) {
        case RefusalKind::None: return "none";
        case RefusalKind::Name: return "name";
        case RefusalKind::PictureFile: return "picture_file";
        case RefusalKind::PictureTooLarge: return "picture_too_large";
        case RefusalKind::Picture: return "picture";
        case RefusalKind::LookAlike: return "look_alike";
        case RefusalKind::VideoFile: return "video_file";
        case RefusalKind::VideoTooLarge: return "video_too_large";
        case RefusalKind::Video: return "video";
        case RefusalKind::AspectMode: return "aspect_mode";
        case RefusalKind::Transform: return "transform";
        case RefusalKind::Special: return "special";
        case RefusalKind::Content: return "content";
        case RefusalKind::NotFound: return "not_found";
        case RefusalKind::Server: return "server";
    }
    // Reached just for a value outside the enumeration; it is then reported like a server failure.
    return "server";
}

ExaminedPicture ExamineMarkerPicture(const fs::path& path) {
    ExaminedPicture out;
    out.path = path;
    // A local report catches the kind that the shared checks set, and `finish` copies it into the
    // result; the text goes straight into out.error.
    RegistrationReport report;
    const Refusal refuse{&out.error, &report};
    // Calling this moves `out` away, so its result has to be returned at once and `out` not
    // touched afterwards.
    const auto finish = [&] {
        out.refusal = report.kind;
        return std::move(out);
    };
    auto image = ReadFileLimited(path, kMaxMarkerImageBytes, "--image", refuse);
    if (!image) return finish();
    // Probing comes before the feature extraction: it turns away files that are not pictures with
    // their own problem code, and it supplies the format that decides the extension.
    const auto info = recognition::ProbeImage(*image);
    if (!info) {
        refuse(RefusalKind::Picture, "--image " + path.string() + " is not a PNG or JPEG picture");
        out.picture_refusal = PictureRefusal{PictureProblem::NotAPicture};
        return finish();
    }
    std::string why;
    PictureRefusal picture_refusal;
    out.verdict = ExaminePicture(*image, &why, &picture_refusal);
    if (!out.verdict) {
        refuse(RefusalKind::Picture, "--image " + path.string() + ": " + why);
        out.picture_refusal = std::move(picture_refusal);
        return finish();
    }
    // The extension follows the format found in the bytes, not the given file name: a JPEG called
    // photo.png is stored as ".jpg".
    out.extension = info->format == recognition::ImageFormat::Png ? ".png" : ".jpg";
    return finish();
}

std::optional<RegisteredMarker> RegisterMarker(const DataDir& dir, Store& store, const NewMarker& in,
                                               std::string* error, RegistrationReport* report) {
    // Passing nullopt puts off reading the picture until the name and content settings have been
    // accepted.
    return RegisterMarker(dir, store, in, std::nullopt, error, report);
}

std::optional<RegisteredMarker> RegisterMarker(const DataDir& dir, Store& store, const NewMarker& in,
                                               std::optional<ExaminedPicture> examined, std::string* error,
                                               RegistrationReport* report) {
    const Refusal refuse{error, report};
    // The steps run from cheap to costly: settings, picture, files, then the store. Nothing is
    // written to the data directory until the picture has been accepted, so refusals before that
    // have nothing to undo.
    if (!CheckName(in.name, refuse)) return std::nullopt;
    MarkerRecord record;
    record.name = in.name;
    record.kind = in.kind;
    record.placement = DefaultPlacement(in.kind);
    if (in.kind == ContentKind::Video) {
        if (!CheckAspectMode(in.aspect_mode, refuse)) return std::nullopt;
        record.aspect_mode = in.aspect_mode;
    }
    if (in.kind == ContentKind::Special) {
        // The clip is checked at its full 64-bit width before it is narrowed for the record;
        // narrowing first could turn a huge number into a valid clip.
        if (!CheckSpecialContent(in.special_template, in.clip, error)) {
            refuse.Kind(RefusalKind::Special);
            return std::nullopt;
        }
        record.special_template = in.special_template;
        record.special_clip = static_cast<std::int32_t>(in.clip);
    }
    if (!in.transform_json.empty()) {
        if (in.kind == ContentKind::Special) {
            refuse(RefusalKind::Content, "--transform applies to video and model content only");
            return std::nullopt;
        }
        auto placement = ReadPlacement(in.transform_json, refuse);
        if (!placement) return std::nullopt;
        record.placement = *placement;
    }
    // A given examination must be of `in.image` itself: features and extension come from the
    // examination, while the file copied below is `in.image`. The empty except_uid means that no
    // registered marker is left out of the comparison.
    auto picture =
        ReadPicture(store, examined ? std::move(*examined) : ExamineMarkerPicture(in.image), {}, in.force, refuse);
    if (!picture) return std::nullopt;

    auto uid = RandomUuid();
    if (!uid) {
        refuse(RefusalKind::Server, "the system's random generator failed");
        return std::nullopt;
    }
    // The uid also names the files, so a marker's picture and video share one stem, such as
    // UID.jpg and UID.mp4, and do not collide with those of other markers.
    record.uid = *uid;
    record.created_at = static_cast<std::int64_t>(std::time(nullptr));
    record.image_file = record.uid + picture->extension;
    // Declared before the first file is placed, so that the returns below, including the one after
    // a failed store call, take the placed files away again.
    FilesInPlace placed;
    if (!placed.Picture(dir.Markers() / record.image_file, in.image, refuse)) return std::nullopt;
    if (in.kind == ContentKind::Video) {
        record.video_file = record.uid + ".mp4";
        if (!placed.Video(dir.Media() / record.video_file, in.video, in.progress, refuse)) return std::nullopt;
    }
    // The files are in place before the record is added, so whoever finds the new marker in the
    // store also finds its files.
    if (!store.AddRatedMarker(record, picture->verdict.features, picture->verdict.quality, error)) {
        refuse.Kind(RefusalKind::Server);
        return std::nullopt;
    }
    // This must directly follow the successful store call; a return in between would delete the
    // files of a marker that is registered.
    placed.Keep();
    StoreWords(store, record.uid, picture->verdict);
    return RegisteredMarker{std::move(record), picture->verdict.quality};
}

namespace {

// The record as `edit` changes it: name, content kind and its settings, placement (picture and video
// files are the caller's). False after a refusal.
bool ApplyEdit(const MarkerEdit& edit, const MarkerRecord& before, MarkerRecord& record, const Refusal& refuse,
               std::string* error) {
    // A refusal further down can leave `record` partly changed, so the caller has to discard it,
    // as EditMarker does by returning without storing it.
    if (edit.name) {
        if (!CheckName(*edit.name, refuse)) return false;
        record.name = *edit.name;
    }
    // The three ways to choose a kind exclude each other: a video together with a template counts
    // 2 and is refused, while 0 keeps the present kind.
    const int kinds = (edit.video ? 1 : 0) + (edit.model ? 1 : 0) + (edit.special_template ? 1 : 0);
    if (kinds > 1) {
        refuse(RefusalKind::Content, "give at most one of a video, the model, a special template");
        return false;
    }
    if (edit.video) record.kind = ContentKind::Video;
    if (edit.model) record.kind = ContentKind::Model;
    if (edit.special_template) record.kind = ContentKind::Special;
    // A new video for a video marker is not a change of kind, so its aspect mode and placement
    // stay unless they are given too.
    const bool kind_changed = record.kind != before.kind;
    if (record.kind == ContentKind::Video && before.kind != ContentKind::Video && !edit.video) {
        refuse(RefusalKind::Content, "a marker becomes a video marker only with a video");
        return false;
    }
    if (record.kind != ContentKind::Video) {
        if (edit.aspect_mode) {
            refuse(RefusalKind::Content, "--aspect-mode applies to video content only");
            return false;
        }
        // Clearing the name does more than tidy the record: EditMarker compares it with the
        // earlier one and deletes the video file that is no longer used.
        record.video_file.clear();
        record.aspect_mode = 0;
    } else if (edit.aspect_mode) {
        if (!CheckAspectMode(*edit.aspect_mode, refuse)) return false;
        record.aspect_mode = *edit.aspect_mode;
    } else if (kind_changed) {
        // A marker that has just become a video has no mode of its own yet and gets 3, the same
        // default as NewMarker.
        record.aspect_mode = 3;
    }
    if (record.kind == ContentKind::Special) {
        if (edit.special_template) record.special_template = *edit.special_template;
        // The clamp keeps the narrowing to 32 bits within range. It does not decide validity: the
        // check below sees the number as given, so 5000000000 is held as 1000000 here but tested
        // as 5000000000.
        if (edit.clip)
            record.special_clip = static_cast<std::int32_t>(std::clamp<std::int64_t>(*edit.clip, -1, 1000000));
        // Without this, a marker that turns special would silently take the clip number left in
        // its record from its former kind.
        if (kind_changed && !edit.clip) {
            refuse(RefusalKind::Content, "a special marker needs a template and a clip");
            return false;
        }
        // The pair is checked even if just one half was given. A marker on clip 2 that moves to a
        // template with clips 0..1 is refused unless the edit names a new clip as well.
        const std::int64_t clip = edit.clip ? *edit.clip : record.special_clip;
        if (!CheckSpecialContent(record.special_template, clip, error)) {
            refuse.Kind(RefusalKind::Special);
            return false;
        }
    } else {
        if (edit.clip) {
            refuse(RefusalKind::Content, "--clip applies to special content only");
            return false;
        }
        // Settings of a former special kind are wiped, so the stored record describes its present
        // content alone.
        record.special_template.clear();
        record.special_clip = 0;
    }
    if (edit.transform_json) {
        if (record.kind == ContentKind::Special) {
            refuse(RefusalKind::Content, "--transform applies to video and model content only");
            return false;
        }
        auto placement = ReadPlacement(*edit.transform_json, refuse);
        if (!placement) return false;
        record.placement = *placement;
    } else if (kind_changed) {
        // A placement made for one kind does not suit another: a video is turned to lie flat, a
        // model stands at its own scale. Without a change of kind the old placement stays.
        record.placement = DefaultPlacement(record.kind);
    }
    return true;
}

}  // namespace

std::optional<RegisteredMarker> EditMarker(const DataDir& dir, Store& store, const std::string& uid,
                                           const MarkerEdit& edit, std::string* error, RegistrationReport* report) {
    const Refusal refuse{error, report};
    auto found = store.FindMarker(uid, error);
    if (!found) {
        // The store call yields no record both for an unknown uid and for a failure; an empty
        // error text marks the first. With a null `error` the two cannot be told apart, and the
        // kind is Server.
        refuse.Kind(error != nullptr && error->empty() ? RefusalKind::NotFound : RefusalKind::Server);
        return std::nullopt;
    }
    MarkerRecord record = *found;
    // The untouched copy is needed after the update, to see which files the new record no longer
    // names.
    const MarkerRecord before = *found;
    if (!ApplyEdit(edit, before, record, refuse, error)) return std::nullopt;

    std::optional<CheckedPicture> picture;
    if (edit.image) {
        // The marker's own uid is left out of the comparison; otherwise a slightly improved
        // picture would be refused for resembling the one it replaces.
        picture = ReadPicture(store, ExamineMarkerPicture(*edit.image), uid, edit.force, refuse);
        if (!picture) return std::nullopt;
    }
    // New files get new names, so the app's caches and readers of the old ones are never confused.
    FilesInPlace placed;
    if (picture || edit.video) {
        // One tag serves both files of an edit, giving names such as UID-TAG.png and UID-TAG.mp4.
        // An edit without new files needs none and keeps the present names.
        const auto tag = RandomHex(4);
        if (!tag) {
            refuse(RefusalKind::Server, "the system's random generator failed");
            return std::nullopt;
        }
        if (picture) {
            record.image_file = uid + "-" + *tag + picture->extension;
            if (!placed.Picture(dir.Markers() / record.image_file, *edit.image, refuse)) return std::nullopt;
        }
        if (edit.video) {
            record.video_file = uid + "-" + *tag + ".mp4";
            if (!placed.Video(dir.Media() / record.video_file, *edit.video, edit.progress, refuse)) return std::nullopt;
        }
    }
    // Null features and quality stand for an unchanged picture, for example when just the name is
    // edited.
    if (!store.UpdateMarker(record, picture ? &picture->verdict.features : nullptr,
                            picture ? &picture->verdict.quality : nullptr, error)) {
        refuse.Kind(RefusalKind::Server);
        return std::nullopt;
    }
    placed.Keep();
    if (picture) StoreWords(store, uid, picture->verdict);
    std::error_code ec;
    // The old files go after the update has succeeded, as until then the stored record still
    // refers to them. The name is joined to a path that gets deleted, so it has to pass
    // IsSafeMediaName first. A failed removal leaves a stray file but does not undo the edit.
    if (before.image_file != record.image_file && IsSafeMediaName(before.image_file)) {
        fs::remove(dir.Markers() / before.image_file, ec);
    }
    // This covers both a replaced video and a marker that stopped being one: its new name is
    // empty, differs from the old one, and the old file is removed.
    if (!before.video_file.empty() && before.video_file != record.video_file && IsSafeMediaName(before.video_file)) {
        fs::remove(dir.Media() / before.video_file, ec);
    }
    std::string ignored;
    // With an unchanged picture the rating is looked up in the store. The edit is already
    // committed, so a failed lookup yields a default rating instead of an error.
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
    // The names come from the removed record, which is the last place that knows them once the
    // store has dropped the marker.
    if (IsSafeMediaName(removed->image_file)) fs::remove(dir.Markers() / removed->image_file, ec);
    if (!removed->video_file.empty() && IsSafeMediaName(removed->video_file))
        fs::remove(dir.Media() / removed->video_file, ec);
    return removed;
}

namespace {

// Gives "UID1 (Cat), UID2 (Dog)", so that an operator can pick a uid from an ambiguity message.
std::string MarkerList(const std::vector<MarkerRecord>& markers) {
    std::string out;
    for (const auto& m : markers) {
        if (!out.empty()) out += ", ";
        out += m.uid + " (" + m.name + ")";
    }
    return out;
}

// The comparison is exact, without tolerance: a scale of 0.6 and one of 0.6001 count as different
// placements.
bool SameVector(const Vec3& a, const Vec3& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

}  // namespace

std::optional<std::string> ResolveMarker(Store& store, const std::string& given, std::string* error) {
    std::string ignored;
    // The code below reads the text to tell "not found" from a failure, so it needs a string even
    // if the caller passed none.
    std::string& why = error != nullptr ? *error : ignored;
    if (given.empty()) {
        why = "give a marker's uid or name";
        return std::nullopt;
    }
    if (auto exact = store.FindMarker(given, &why)) return exact->uid;
    // Text after a failed lookup means that the store failed; searching on would hide that behind
    // "no marker has the uid or name".
    if (!why.empty()) return std::nullopt;
    auto markers = store.ListMarkers(&why);
    if (!markers) return std::nullopt;
    std::vector<MarkerRecord> named;
    std::vector<MarkerRecord> prefixed;
    for (auto& m : *markers) {
        if (m.name == given) named.push_back(m);
        // rfind with position 0 tests for a beginning only. A marker may enter both lists, once by
        // name and once by uid.
        if (m.uid.rfind(given, 0) == 0) prefixed.push_back(m);
    }
    // Names go before uid beginnings: with "ab" given, a single marker named "ab" wins over
    // another whose uid starts with "ab". Several markers of that name are refused without trying
    // the beginnings.
    if (named.size() == 1) return named.front().uid;
    if (named.size() > 1) {
        why = std::to_string(named.size()) + " markers are named \"" + given + "\": " + MarkerList(named) +
              "; give the uid (or its first characters)";
        return std::nullopt;
    }
    if (prefixed.size() == 1) return prefixed.front().uid;
    if (prefixed.size() > 1) {
        why = "\"" + given + "\" begins " + std::to_string(prefixed.size()) + " uids: " + MarkerList(prefixed) +
              "; give more of the uid";
        return std::nullopt;
    }
    why = "no marker has the uid or name \"" + given + "\" (`list` shows them)";
    return std::nullopt;
}

std::optional<std::vector<MarkerRecord>> MarkersNamed(Store& store, const std::string& name,
                                                      std::string_view except_uid, std::string* error) {
    auto markers = store.MarkersNamed(name, error);
    if (!markers) return std::nullopt;
    // An empty list therefore means that no other marker has the name, while nullopt is a failure
    // of the store.
    std::erase_if(*markers, [&](const MarkerRecord& m) { return m.uid == except_uid; });
    return markers;
}

bool IsRegisteredAs(const DataDir& dir, const MarkerRecord& registered, const NewMarker& marker) {
    if (registered.name != marker.name || registered.kind != marker.kind) return false;
    switch (marker.kind) {
        case ContentKind::Special:
            if (registered.special_template != marker.special_template || registered.special_clip != marker.clip)
                return false;
            break;
        case ContentKind::Video:
            if (registered.aspect_mode != marker.aspect_mode) return false;
            [[fallthrough]];
        case ContentKind::Model: {
            // The wanted placement is built just as RegisterMarker builds it, the default unless a
            // transform is given, so a marker registered without a transform matches a description
            // without one.
            Placement wanted = DefaultPlacement(marker.kind);
            if (!marker.transform_json.empty()) {
                std::string ignored;
                auto parsed = ParsePlacement(marker.transform_json, &ignored);
                // RegisterMarker refuses a transform that does not parse, so no registered marker
                // can be what this one describes.
                if (!parsed) return false;
                wanted = *parsed;
            }
            const Placement& have = registered.placement;
            if (!SameVector(have.position, wanted.position) || !SameVector(have.rotation, wanted.rotation) ||
                !SameVector(have.scale, wanted.scale))
                return false;
            break;
        }
    }
    // The picture files are read last, after the cheaper comparisons of the record's fields have
    // agreed.
    if (!IsSafeMediaName(registered.image_file)) return false;
    const Refusal quiet{nullptr, nullptr};
    const auto stored = ReadFileLimited(dir.Markers() / registered.image_file, kMaxMarkerImageBytes, "", quiet);
    const auto given = ReadFileLimited(marker.image, kMaxMarkerImageBytes, "", quiet);
    // An unreadable file on either side counts as a difference. Bytes are compared, not pixels:
    // the same picture saved again with other compression does not match.
    return stored && given && *stored == *given;
}

}  // namespace orbisto::server

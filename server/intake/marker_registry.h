// Registering and removing markers: checks the inputs, copies the files, stores record and features.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <string>

#include "server/store/data_dir.h"
#include "recognition/feature_extractor.h"
#include "server/intake/marker_content.h"
#include "server/store/marker_record.h"
#include "recognition/recognition_index.h"
#include "server/store/store.h"
#include "server/intake/video_intake.h"

// A registration either completes (files in place, one committed transaction) or leaves the data
// directory as it was. Thread guarantees: one registration per Store at a time.
namespace orbisto::server {

struct NewMarker {
    std::string name;
    std::filesystem::path image;
    ContentKind kind = ContentKind::Model;
    std::filesystem::path video;   // video only
    std::int64_t aspect_mode = 3;  // video only: 0..4
    std::string transform_json;    // video and model; empty for DefaultPlacement()
    std::string special_template;  // special only
    std::int64_t clip = 0;         // special only
    bool force = false;            // register a picture even if it looks like a registered one
    VideoProgress progress;        // told how far a video conversion is
};

struct RegisteredMarker {
    MarkerRecord record;
    recognition::MarkerQuality quality;
};

// What was wrong with a refused registration or edit: the console says it in its own words.
enum class RefusalKind {
    None,
    Name,             // empty, too long, control characters
    PictureFile,      // the picture file cannot be read
    PictureTooLarge,  // more bytes than kMaxMarkerImageBytes
    Picture,          // not usable as a marker; RegistrationReport::picture says why
    LookAlike,        // like a registered marker; RegistrationReport::look_alikes names them
    VideoFile,        // the video file cannot be read
    VideoTooLarge,    // more bytes than kMaxVideoBytes
    Video,            // not a video that can be decoded and stored
    AspectMode,
    Transform,  // the placement JSON
    Special,    // an unknown template or clip
    Content,    // options that do not fit the content kind
    NotFound,   // no such marker (edit)
    Server,     // the store, the file system or the random generator failed
};

// "name", "picture_file", ..., "server": the admin API's name of a refusal kind.
const char* RefusalKindName(RefusalKind kind);

// What a registration or edit found, also when it was refused (for the console's answer).
struct RegistrationReport {
    std::optional<recognition::MarkerQuality> quality;
    std::vector<LookAlike> look_alikes;     // non-empty: refused for them unless forced
    RefusalKind kind = RefusalKind::None;   // set when refused
    std::optional<PictureRefusal> picture;  // kind Picture: what is wrong with it
};

std::optional<RegisteredMarker> RegisterMarker(const DataDir& dir, Store& store, const NewMarker& marker,
                                               std::string* error, RegistrationReport* report = nullptr);

// A marker picture read and examined before its registration: everything but the comparison with the
// registered markers, which needs the store (and the markers registered in the meantime).
struct ExaminedPicture {
    std::filesystem::path path;
    std::optional<PictureVerdict> verdict;  // nullopt: refused, for `refusal` and `error`
    RefusalKind refusal = RefusalKind::None;
    std::string error;
    std::optional<PictureRefusal> picture_refusal;  // refusal Picture: what is wrong with it
    std::string extension;                          // ".png" or ".jpg"
};

// Reads the file and examines the picture. Stateless: runs on any thread.
ExaminedPicture ExamineMarkerPicture(const std::filesystem::path& image);

// RegisterMarker with `marker.image` examined already (by ExamineMarkerPicture; nullopt: examined when
// its turn comes): the same checks in the same order, the same refusals.
std::optional<RegisteredMarker> RegisterMarker(const DataDir& dir, Store& store, const NewMarker& marker,
                                               std::optional<ExaminedPicture> examined, std::string* error,
                                               RegistrationReport* report = nullptr);

// A change to a registered marker; what is not given stays. Giving a video, or a template and clip,
// or `model`, changes the content kind; a new kind without a transform takes its DefaultPlacement().
struct MarkerEdit {
    std::optional<std::string> name;
    std::optional<std::filesystem::path> image;
    std::optional<std::filesystem::path> video;
    bool model = false;
    std::optional<std::int64_t> aspect_mode;
    std::optional<std::string> transform_json;
    std::optional<std::string> special_template;
    std::optional<std::int64_t> clip;
    bool force = false;
    VideoProgress progress;
};

// Applies the edit in one transaction; new files are placed before it and old ones removed after it.
// nullopt with an empty `error` when there is no such uid.
std::optional<RegisteredMarker> EditMarker(const DataDir& dir, Store& store, const std::string& uid,
                                           const MarkerEdit& edit, std::string* error,
                                           RegistrationReport* report = nullptr);

// Removes the marker's record, then its files. nullopt with an empty `error` when there is no such uid.
std::optional<MarkerRecord> UnregisterMarker(const DataDir& dir, Store& store, const std::string& uid,
                                             std::string* error);

// The uid of the marker an operator means: its full uid, its exact name, or a unique beginning of its
// uid. nullopt with the reason (none, or several: their uids and names) in `error`.
std::optional<std::string> ResolveMarker(Store& store, const std::string& given, std::string* error);

// The other markers that carry `name` (but `except_uid`).
std::optional<std::vector<MarkerRecord>> MarkersNamed(Store& store, const std::string& name,
                                                      std::string_view except_uid, std::string* error);

// Whether a registered marker already is what `marker` describes: the same name, the same picture
// bytes and the same content settings (a video's own file is not compared).
bool IsRegisteredAs(const DataDir& dir, const MarkerRecord& registered, const NewMarker& marker);

inline constexpr std::uintmax_t kMaxMarkerImageBytes = 20u * 1024u * 1024u;
inline constexpr std::uintmax_t kMaxVideoBytes = 2ull * 1024u * 1024u * 1024u;

}  // namespace orbisto::server

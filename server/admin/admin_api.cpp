// The admin API under /admin/api/: markers listed, shown, added (multipart upload), edited and removed,
// pictures judged before saving, and scan statistics; every call signed in with the admin token.
#include "server/admin/admin_api.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "wire/special_templates.h"
#include "server/admin/admin_pack.h"
#include "server/admin/admin_token.h"
#include "server/common/crypto.h"
#include "server/common/decimal_text.h"
#include "recognition/image_probe.h"
#include "server/common/log.h"
#include "server/intake/marker_content.h"
#include "server/intake/marker_registry.h"
#include "server/admin/request_multipart.h"
#include "server/http/request_policy.h"
#include "server/service/wire_forms.h"

namespace orbisto::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Dumps the body compactly. The replace handler turns invalid UTF-8, such as in a stored name,
// into U+FFFD; with the default handler dump() would throw and the call would get no answer.
AdminResponse Json(int status, const json& body) {
    AdminResponse res;
    res.status = status;
    res.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    // Answers change with each edit and scan, so caches must not keep them. GetPicture builds its
    // response itself and sets its own rule.
    res.headers.emplace_back("Cache-Control", "no-store");
    return res;
}

// Every error names its kind, which the console turns into its own words; `error` is for people
// reading the API directly.
AdminResponse Error(int status, const std::string& kind, const std::string& reason) {
    return Json(status, json{{"error", reason}, {"kind", kind}});
}

AdminResponse Error(int status, const std::string& reason) {
    // The kind follows from the status, and the order matters: 503 has to be tested before the
    // general 500 range. So 500 gives "server", 503 gives "no_token", and a status not listed,
    // such as 400, gives "request". Callers needing another kind use the three-argument overload.
    const char* kind = status == 401   ? "token"
                       : status == 404 ? "not_found"
                       : status == 405 ? "method"
                       : status == 413 ? "too_large"
                       : status == 503 ? "no_token"
                       : status >= 500 ? "server"
                                       : "request";
    return Error(status, kind, reason);
}

json PictureRefusalJson(const PictureRefusal& r) {
    // The area numbers are copied one by one into an array that starts as an explicit JSON array,
    // so a picture without flat areas gives [] and not null.
    json areas = json::array();
    for (int a : r.flat_areas) areas.push_back(a);
    return json{{"problem", PictureProblemKind(r.problem)},
                {"width", r.width},
                {"height", r.height},
                {"features", r.features},
                {"min_features", kMinMarkerFeatures},
                {"min_side", kMinMarkerSide},
                {"flat_areas", areas}};
}

// 1 to 5 stars from a 0..100 rating, as the console shows it.
int Stars(int score) {
    // Integer division after adding 10 rounds to the nearest star: 29 gives 39 / 20 = 1, 30 gives
    // 2, 70 gives 4 and 90 gives 5. The clamp lifts scores 0 to 9, which come out as 0, to one
    // star.
    return std::clamp((score + 10) / 20, 1, 5);
}

json QualityJson(const std::optional<recognition::MarkerQuality>& q) {
    // A marker without a stored rating gets JSON null, which readers of the answer must tell apart
    // from a score of 0.
    if (!q) return nullptr;
    return json{{"score", q->score},
                {"stars", Stars(q->score)},
                {"features", q->feature_count},
                {"coverage", q->coverage},
                {"distinctiveness", q->distinctiveness},
                {"poor", q->poor},
                {"advice", q->advice}};
}

json LookAlikesJson(const std::vector<LookAlike>& look_alikes) {
    json out = json::array();
    // Two pairs with string keys make an object, so each entry becomes {"uid": ..., "name": ...}.
    // Without look-alikes the answer holds an empty array.
    for (const auto& l : look_alikes) out.push_back({{"uid", l.uid}, {"name", l.name}});
    return out;
}

// Builds the JSON for one marker, used both by the list and by the answers about a single one.
// `scans` may be null, and the three scan fields are then 0; `quality` may be empty and is then
// null.
json MarkerJson(const DataDir& dir, const MarkerRecord& m, const std::optional<recognition::MarkerQuality>& quality,
               const MarkerScanStats* scans) {
    json j{{"uid", m.uid},
           {"name", m.name},
           {"type", std::string(ContentKindName(m.kind))},
           {"created_at", m.created_at},
           {"quality", QualityJson(quality)},
           {"scans", scans != nullptr ? scans->total : 0},
           {"first_scan", scans != nullptr ? scans->first_at : 0},
           {"last_scan", scans != nullptr ? scans->last_at : 0}};
    // The fields depend on the kind: a special marker has a template and a clip but no transform,
    // the other kinds have a transform. Code reading the answer has to look at "type" first.
    if (m.kind == ContentKind::Special) {
        j["template"] = m.special_template;
        j["clip"] = m.special_clip;
    } else {
        j["transform"] = json::parse(PlacementJson(m.placement));  // floats as their shortest decimals
    }
    if (m.kind == ContentKind::Video) {
        j["aspect_mode"] = m.aspect_mode;
        j["video_url"] = "/" + MediaUrl(m.video_file);
        std::error_code ec;
        // The name is tested before it is joined to the media folder, so an unsafe one is reported
        // as missing without touching the disk. With `ec` given, a file system error also counts
        // as missing and does not throw.
        j["video_missing"] = !IsSafeMediaName(m.video_file) || !fs::is_regular_file(dir.Media() / m.video_file, ec);
    }
    return j;
}

// Splits "markers/UID/picture" into its segments.
std::vector<std::string> Segments(std::string_view path) {
    // Empty segments are dropped, so doubled, leading and trailing slashes make no difference:
    // "markers//ab/" gives "markers" and "ab". Nothing is decoded here; segments are the raw text
    // between slashes.
    std::vector<std::string> out;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        if (slash != 0) out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// The first part of that name wins when a form repeats it. The pointer goes into `parts`, so the
// vector must outlive it and stay unchanged meanwhile.
const FormPart* FindPart(const std::vector<FormPart>& parts, std::string_view name) {
    for (const auto& p : parts) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

// The size of a part's data, in memory or on disk.
std::uintmax_t PartSize(const FormPart& part) {
    if (part.file.empty()) return part.data.size();
    std::error_code ec;
    const auto size = fs::file_size(part.file, ec);
    // On failure file_size returns the largest value, not 0, hence the test of `ec`. A file that
    // cannot be measured counts as empty, and HasData then treats the part as not given.
    return ec ? 0 : size;
}

bool HasData(const FormPart* part) {
    return part != nullptr && PartSize(*part) > 0;
}

// Keeps an absent field (nullopt) apart from an empty one (""), which ChangeMarker needs to tell
// "leave as it is" from "set to this". It returns the part's in-memory data and does not read a
// part's file.
std::optional<std::string> Field(const std::vector<FormPart>& parts, std::string_view name) {
    const FormPart* p = FindPart(parts, name);
    if (p == nullptr) return std::nullopt;
    return p->data;
}

std::optional<std::int64_t> Integer(std::string_view text) {
    return ParseDecimal(text, 9);
}

// Uploaded files wait in the data directory's own folder while they are checked; removed on scope exit.
class Uploads {
public:
    // One object serves one request: each path it hands out is removed when it goes out of scope,
    // so it must live until the registration or edit using those paths has returned. It is not
    // copyable, since two copies would remove the same files.
    explicit Uploads(const DataDir& dir) : folder_(dir.root / "uploads") {}
    Uploads(const Uploads&) = delete;
    Uploads& operator=(const Uploads&) = delete;
    ~Uploads() {
        std::error_code ec;
        // Removing a path that no longer exists is no error, so a file already gone does no harm
        // here. Other failures are ignored as well, since a destructor has nobody to report them
        // to.
        for (const auto& f : files_) fs::remove(f, ec);
    }

    // A part already on disk (split from a spooled body) is taken as it is; one in memory is written.
    std::optional<fs::path> Save(const FormPart& part, std::string* error) {
        if (!part.file.empty()) {
            // An adopted file is listed for removal too. SplitParts may remove it a second time,
            // which has no effect.
            files_.push_back(part.file);
            return part.file;
        }
        return Save(part.data, error);
    }

    std::optional<fs::path> Save(const std::string& data, std::string* error) {
        // Results of creating the folder and setting its permissions are not looked at. If the
        // folder cannot be used, opening the file below fails and the check after close() reports
        // it.
        std::error_code ec;
        fs::create_directories(folder_, ec);
        // Replaces the folder's permissions with read, write and search for the owner alone, on
        // each save, so a folder that existed before is brought to the same state.
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace, ec);
        const auto tag = RandomHex(8);
        if (!tag) {
            *error = "the system's random generator failed";
            return std::nullopt;
        }
        const fs::path path = folder_ / ("upload-" + *tag);
        // Listed before the first byte is written, so that a file left half written by a full disk
        // is removed as well.
        files_.push_back(path);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        // Closing flushes the stream's buffer, and a failure there shows in the stream's state
        // only afterwards. The one test that follows therefore covers opening, writing and
        // flushing.
        out.close();
        if (!out) {
            *error = "cannot store the upload in " + folder_.string();
            return std::nullopt;
        }
        return path;
    }

private:
    fs::path folder_;
    std::vector<fs::path> files_;
};

// Answers a refused registration or edit: 409 with the look-alikes, otherwise 400.
AdminResponse Refusal(const std::string& error, const RegistrationReport& report) {
    // A failure that reported no kind is taken as the server's own, so it answers 500 and does not
    // blame the request.
    const RefusalKind kind = report.kind == RefusalKind::None ? RefusalKind::Server : report.kind;
    json body{{"error", error}, {"kind", RefusalKindName(kind)}, {"quality", QualityJson(report.quality)}};
    if (report.picture) body["picture"] = PictureRefusalJson(*report.picture);
    // NotFound answers 404 and Server 500, both before the look-alike case; the refusals that
    // remain are faults of what was sent and give 400.
    if (kind == RefusalKind::NotFound) return Json(404, body);
    if (kind == RefusalKind::Server) return Json(500, body);
    if (kind == RefusalKind::LookAlike) {
        body["look_alikes"] = LookAlikesJson(report.look_alikes);
        return Json(409, body);
    }
    return Json(400, body);
}

// Bodies that are not multipart uploads are requests, read into memory: this much at most.
constexpr std::uint64_t kMaxPlainAdminBody = 1u << 20;

// Removes the files of split parts that no one adopted, whatever the answer.
class SplitParts {
public:
    // Holds a reference, not a copy: the optional must outlive this object. Handle ensures it by
    // keeping `split` in the enclosing scope.
    explicit SplitParts(const std::optional<std::vector<FormPart>>& parts) : parts_(parts) {}
    SplitParts(const SplitParts&) = delete;
    SplitParts& operator=(const SplitParts&) = delete;
    ~SplitParts() {
        // After a failed split there is no list of parts and so nothing to remove here.
        if (!parts_) return;
        std::error_code ec;
        for (const auto& part : *parts_) {
            if (!part.file.empty()) fs::remove(part.file, ec);
        }
    }

private:
    const std::optional<std::vector<FormPart>>& parts_;
};

// Reads the whole file into memory, so callers check the size first where it matters. An empty
// file gives an empty string, not nullopt: inserting no characters sets the fail bit on `buffer`,
// while the tests look at `in`.
std::optional<std::string> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buffer).str();
}

// What a route's handler works on. `marker` is the marker a path under markers/UID names (loaded
// before the route is chosen: an unknown uid is 404 whatever follows it).
struct RouteCall {
    // Holds references into Route's arguments and members, and `marker` points to a local of
    // Route. A handler must not keep the call or its pointers beyond its own return.
    const AdminRequest& request;
    const DataDir& dir;
    Store& store;
    const MarkerRecord* marker = nullptr;

    // The request's form: parsed by the transport, or from the body here.
    std::optional<std::vector<FormPart>> Form() const {
        // Returns a copy of the form. Handlers keep it in a local, `fields`, because the FormPart
        // pointers they take point into that copy.
        if (request.form) return request.form;
        return ParseMultipart(request.Header("content-type"), request.body);
    }
};

// Reads the statistics of the markers and searches them for one uid, which suits a single answer;
// ListMarkers reads them once for its whole list. A failed read and a uid without an entry both
// give nullopt.
std::optional<MarkerScanStats> ScanStatsOf(Store& store, const std::string& uid) {
    std::string ignored;
    auto stats = store.Stats({}, &ignored);
    if (!stats) return std::nullopt;
    for (auto& s : stats->markers) {
        if (s.uid == uid) return s;
    }
    return std::nullopt;
}

// Quality and scans are extras: if either cannot be read, the answer still goes out with null or
// zeros. This matters after an add or edit, which has already taken effect and must not be
// reported as failed.
AdminResponse MarkerAnswer(const RouteCall& call, int status, const MarkerRecord& m) {
    std::string ignored;
    const auto quality = call.store.FindQuality(m.uid, &ignored);
    const auto scans = ScanStatsOf(call.store, m.uid);
    return Json(status, MarkerJson(call.dir, m, quality, scans ? &*scans : nullptr));
}

// Does no check of its own: Handle refuses a request that is not signed in before routing it, so
// getting here already means the token was accepted.
AdminResponse GetSession(const RouteCall&) {
    return Json(200, json{{"ok", true}});
}

AdminResponse GetTemplates(const RouteCall&) {
    json templates = json::array();
    for (const auto& t : wire::kSpecialTemplates) templates.push_back({{"name", std::string(t.name)}, {"clips", t.clips}});
    return Json(200, json{{"templates", templates},
                          {"video_transform", json::parse(PlacementJson(DefaultPlacement(ContentKind::Video)))},
                          {"model_transform", json::parse(PlacementJson(DefaultPlacement(ContentKind::Model)))},
                          {"max_upload_bytes", kMaxAdminUploadBytes}});
}

AdminResponse GetStats(const RouteCall& call) {
    std::string error;
    // A missing `since` is passed on as an empty text, the same as one given without a value.
    const std::string since = QueryParameter(call.request.query, "since").value_or("");
    auto stats = call.store.Stats(since, &error);
    if (!stats) return Error(500, "cannot read the statistics");
    json markers = json::array();
    for (const auto& s : stats->markers) {
        json days = json::array();
        for (const auto& d : s.days) days.push_back({{"day", d.day}, {"count", d.count}});
        markers.push_back({{"uid", s.uid},
                           {"name", s.name},
                           {"total", s.total},
                           {"first_scan", s.first_at},
                           {"last_scan", s.last_at},
                           {"days", days}});
    }
    json unknown = json::array();
    for (const auto& d : stats->unknown_days) unknown.push_back({{"day", d.day}, {"count", d.count}});
    return Json(200, json{{"markers", markers}, {"unknown_total", stats->unknown_total}, {"unknown_days", unknown}});
}

AdminResponse CheckPicture(const RouteCall& call) {
    std::string error;
    auto fields = call.Form();
    if (!fields) return Error(400, "send the picture as multipart/form-data");
    const FormPart* picture = FindPart(*fields, "picture");
    if (!HasData(picture)) return Error(400, "picture_missing", "no picture given");
    // The size is tested before a spooled picture is read, so an upload over the limit is not
    // loaded into memory.
    if (PartSize(*picture) > kMaxMarkerImageBytes) return Error(413, "picture_too_large", "the picture is too large");
    std::optional<std::string> on_disk;
    if (!picture->file.empty() && !(on_disk = ReadFile(picture->file))) {
        return Error(500, "picture_file", "cannot read the upload");
    }
    // Refers to whichever copy holds the bytes without copying them again. `on_disk` and `fields`
    // both stay alive past JudgePicture, which works on a span over this data.
    const std::string& data = on_disk ? *on_disk : picture->data;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    const std::string except = Field(*fields, "uid").value_or("");
    PictureRefusal refusal;
    auto verdict = JudgePicture(call.store, bytes, except, &error, &refusal);
    if (!verdict) {
        // No verdict can mean two things. With a problem named, the picture is at fault and the
        // answer is 400 with the details; without one the judging itself failed, which is 500.
        if (refusal.problem == PictureProblem::None) return Error(500, error);
        json body{{"error", error}, {"kind", "picture"}, {"picture", PictureRefusalJson(refusal)}};
        return Json(400, body);
    }
    return Json(200,
                json{{"quality", QualityJson(verdict->quality)}, {"look_alikes", LookAlikesJson(verdict->look_alikes)}});
}

AdminResponse ListMarkers(const RouteCall& call) {
    std::string error;
    auto markers = call.store.ListMarkers(&error);
    auto stats = call.store.Stats({}, &error);
    if (!markers || !stats) return Error(500, "cannot read the markers");
    json list = json::array();
    for (std::size_t i = 0; i < markers->size(); ++i) {
        std::string ignored;
        const auto& m = (*markers)[i];
        // Looks for the statistics at the marker's own position and accepts them if the uid
        // agrees, which avoids a search per marker. It counts on the store giving both lists in
        // the same order; a marker whose position does not agree is shown with zero scans.
        const MarkerScanStats* scans =
            i < stats->markers.size() && stats->markers[i].uid == m.uid ? &stats->markers[i] : nullptr;
        list.push_back(MarkerJson(call.dir, m, call.store.FindQuality(m.uid, &ignored), scans));
    }
    return Json(200, json{{"markers", list}});
}

// Checks the form's type and picture before anything is stored, then fills a NewMarker and leaves
// the registration to RegisterMarker. Uploads cleans up on each of the early returns that follow
// its declaration.
AdminResponse AddMarker(const RouteCall& call) {
    std::string error;
    auto fields = call.Form();
    if (!fields) return Error(400, "send the marker as multipart/form-data");
    const auto kind = ContentKindFromName(Field(*fields, "type").value_or(""));
    if (!kind) return Error(400, "content", "type must be video, model or special");
    const FormPart* picture = FindPart(*fields, "picture");
    if (!HasData(picture)) return Error(400, "picture_missing", "no picture given");
    Uploads uploads(call.dir);
    NewMarker m;
    m.name = Field(*fields, "name").value_or("");
    m.kind = *kind;
    m.transform_json = Field(*fields, "transform").value_or("");
    m.force = Field(*fields, "force").value_or("") == "1";
    auto picture_path = uploads.Save(*picture, &error);
    if (!picture_path) return Error(500, error);
    m.image = *picture_path;
    if (*kind == ContentKind::Video) {
        const FormPart* video = FindPart(*fields, "video");
        if (!HasData(video)) return Error(400, "video_missing", "no video given");
        auto video_path = uploads.Save(*video, &error);
        if (!video_path) return Error(500, error);
        m.video = *video_path;
        // An absent or empty mode leaves the default of NewMarker in place; text that is no number
        // is refused here.
        if (auto mode = Field(*fields, "aspect_mode"); mode && !mode->empty()) {
            const auto parsed = Integer(*mode);
            if (!parsed) return Error(400, "aspect_mode", "aspect_mode must be a number 0..4");
            m.aspect_mode = *parsed;
        }
    }
    if (*kind == ContentKind::Special) {
        m.special_template = Field(*fields, "template").value_or("");
        const auto clip = Integer(Field(*fields, "clip").value_or(""));
        if (!clip) return Error(400, "special", "clip must be a number");
        m.clip = *clip;
    }
    RegistrationReport report;
    // The paths in `m` belong to `uploads`, which removes what is left of them when this handler
    // returns.
    auto registered = RegisterMarker(call.dir, call.store, m, &error, &report);
    if (!registered) return Refusal(error, report);
    LogInfo("admin: registered marker " + registered->record.uid);
    return MarkerAnswer(call, 201, registered->record);
}

AdminResponse ShowMarker(const RouteCall& call) {
    return MarkerAnswer(call, 200, *call.marker);
}

// Answers with the picture's bytes instead of JSON. A name unfit for a path and a file that cannot
// be read get the same 404.
AdminResponse GetPicture(const RouteCall& call) {
    const MarkerRecord& found = *call.marker;
    if (!IsSafeMediaName(found.image_file)) return Error(404, "no picture");
    auto bytes = ReadFile(call.dir.Markers() / found.image_file);
    if (!bytes) return Error(404, "no picture");
    // The content type comes from the bytes, not from the file's extension. A format the probe
    // does not recognise is sent as plain binary data.
    const auto info =
        recognition::ProbeImage(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    AdminResponse res;
    res.content_type = std::string(info ? recognition::MimeTypeOf(info->format) : "application/octet-stream");
    res.body = std::move(*bytes);
    // The caller's browser may reuse the picture for a minute, shared caches may not keep it.
    // After a change of picture the old one can therefore still show for up to 60 seconds.
    res.headers.emplace_back("Cache-Control", "private, max-age=60");
    return res;
}

AdminResponse RemoveMarker(const RouteCall& call) {
    std::string error;
    // Refers to the record Route loaded, not to the store's data, so the uid can still be used for
    // the log and the answer after the removal.
    const std::string& uid = call.marker->uid;
    auto removed = UnregisterMarker(call.dir, call.store, uid, &error);
    // An empty error text means there was no such marker. Route found it a moment ago, so this
    // covers one that has disappeared since.
    if (!removed) return error.empty() ? Error(404, "no marker with uid " + uid) : Error(500, error);
    LogInfo("admin: removed marker " + uid);
    return Json(200, json{{"removed", uid}});
}

// Translates the form into a MarkerEdit in which a member left unset stands for a part that was
// not sent. PATCH and POST on a marker's path both come here.
AdminResponse ChangeMarker(const RouteCall& call) {
    std::string error;
    const MarkerRecord& found = *call.marker;
    const std::string& uid = found.uid;
    auto fields = call.Form();
    if (!fields) return Error(400, "send the change as multipart/form-data");
    Uploads uploads(call.dir);
    MarkerEdit edit;
    // An absent field stays nullopt, while a name sent empty is handed on as an empty name for
    // EditMarker to judge.
    edit.name = Field(*fields, "name");
    edit.transform_json = Field(*fields, "transform");
    edit.force = Field(*fields, "force").value_or("") == "1";
    if (const FormPart* picture = FindPart(*fields, "picture"); HasData(picture)) {
        auto path = uploads.Save(*picture, &error);
        if (!path) return Error(500, error);
        edit.image = *path;
    }
    const std::string type = Field(*fields, "type").value_or("");
    // A video with data is taken whatever `type` says, so the video of a video marker can be
    // replaced without sending a type.
    if (const FormPart* video = FindPart(*fields, "video"); HasData(video)) {
        auto path = uploads.Save(*video, &error);
        if (!path) return Error(500, error);
        edit.video = *path;
    }
    // Naming the kind the marker already has is no change. For "special" the template is set in
    // either case, and falls back to the present one, so a form with just a new clip keeps it.
    if (type == "model" && found.kind != ContentKind::Model) edit.model = true;
    if (type == "special") edit.special_template = Field(*fields, "template").value_or(found.special_template);
    if (auto clip = Field(*fields, "clip"); clip && !clip->empty()) {
        // Assigned before it is tested: text that is no number leaves the member unset, and the
        // next line refuses it. An empty field skips the block and means no change.
        edit.clip = Integer(*clip);
        if (!edit.clip) return Error(400, "special", "clip must be a number");
    }
    if (auto mode = Field(*fields, "aspect_mode"); mode && !mode->empty()) {
        edit.aspect_mode = Integer(*mode);
        if (!edit.aspect_mode) return Error(400, "aspect_mode", "aspect_mode must be a number 0..4");
    }
    // A marker turned into a video needs one in the same form; one that is a video already keeps
    // its file.
    if (type == "video" && found.kind != ContentKind::Video && !edit.video)
        return Error(400, "video_missing", "no video given");
    RegistrationReport report;
    auto edited = EditMarker(call.dir, call.store, uid, edit, &error, &report);
    if (!edited) return Refusal(error.empty() ? "no marker with uid " + uid : error, report);
    LogInfo("admin: changed marker " + uid);
    return MarkerAnswer(call, 200, edited->record);
}

AdminResponse MarkerPack(const RouteCall& call) {
    return HandleMarkerPackAdmin(call.dir, call.request);
}

struct AdminRoute {
    std::string_view method;  // "*": any method, the handler answers those it does not take
    // Segments after /admin/api/; ":uid" stands for a registered marker's uid.
    std::vector<std::string_view> pattern;
    // A plain function pointer, so handlers hold no state and get all they work on through the
    // RouteCall.
    AdminResponse (*handler)(const RouteCall&);
};

const std::vector<AdminRoute>& AdminRoutes() {
    // Built once, on first use, in a way the language makes thread-safe. Route takes the first row
    // that fits both path and method; a new path under markers with two or three segments gets its
    // marker loaded before the rows are tried.
    static const std::vector<AdminRoute> routes = {
        {"GET", {"session"}, GetSession},
        {"GET", {"templates"}, GetTemplates},
        {"*", {"marker-pack"}, MarkerPack},
        {"GET", {"stats"}, GetStats},
        {"POST", {"check"}, CheckPicture},
        {"GET", {"markers"}, ListMarkers},
        {"POST", {"markers"}, AddMarker},
        {"GET", {"markers", ":uid"}, ShowMarker},
        {"DELETE", {"markers", ":uid"}, RemoveMarker},
        {"PATCH", {"markers", ":uid"}, ChangeMarker},
        {"POST", {"markers", ":uid"}, ChangeMarker},
        {"GET", {"markers", ":uid", "picture"}, GetPicture},
    };
    return routes;
}

// Both must have the same number of segments. ":uid" accepts any text, since Route has already
// checked that the marker exists.
bool PatternMatches(const std::vector<std::string_view>& pattern, const std::vector<std::string>& parts) {
    if (pattern.size() != parts.size()) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (pattern[i] != ":uid" && pattern[i] != parts[i]) return false;
    }
    return true;
}

}  // namespace

AdminResponse AdminUploadTooLarge(std::size_t max_upload_bytes) {
    return Error(413, "the upload is larger than " + std::to_string(max_upload_bytes) + " bytes");
}

std::unique_ptr<AdminApi> AdminApi::Create(const DataDir& dir, std::function<void()> on_change, std::string* error,
                                           std::size_t max_upload_bytes) {
    // Opens the database twice, so that Admit, under its own mutex, can check a token while Handle
    // is busy with a long registration on the other store. The database must exist already:
    // neither call creates it.
    auto store = Store::OpenFor(dir, /*create=*/false, error);
    if (!store) return nullptr;
    auto token_store = Store::OpenFor(dir, /*create=*/false, error);
    if (!token_store) return nullptr;
    return std::unique_ptr<AdminApi>(
        new AdminApi(dir, std::move(*store), std::move(*token_store), std::move(on_change), max_upload_bytes));
}

AdminApi::AdminApi(DataDir dir, Store store, Store token_store, std::function<void()> on_change,
                   std::size_t max_upload_bytes)
    : dir_(std::move(dir)),
      max_upload_bytes_(max_upload_bytes),
      store_(std::move(store)),
      on_change_(std::move(on_change)),
      token_store_(std::move(token_store)) {}

// Returns nullopt when the request is signed in, otherwise the answer to send. The digest is read
// on each call, so a changed token counts from the next request on. The caller must hold the mutex
// that belongs to `store`.
std::optional<AdminResponse> AdminApi::SignInRefusal(Store& store, const AdminRequest& request) {
    std::string error;
    const auto digest = store.LoadAdminTokenDigest(&error);
    if (!digest) {
        // A failed read and a token never set are both 503 but differ in kind: the first is
        // "server", with the details in the log alone, the second "no_token".
        if (!error.empty()) {
            LogError("admin API: " + error);
            return Error(503, "server", "the server cannot read its database; try again later");
        }
        return Error(503, "no admin token is set; run `orbisto-server rotate-admin-token`");
    }
    const std::string auth = request.Header("authorization");
    const std::string_view scheme = "Bearer ";
    // rfind from position 0 tests for the prefix. A header that is absent or of another scheme
    // gives an empty token, which goes through the same comparison.
    const std::string token = auth.rfind(scheme, 0) == 0 ? auth.substr(scheme.size()) : std::string();
    if (!AdminTokenMatches(token, *digest)) {
        AdminResponse refused = Error(401, "the admin token is missing or wrong");
        refused.headers.emplace_back("WWW-Authenticate", "Bearer");
        return refused;
    }
    return std::nullopt;
}

// The check a transport can make from the headers before it takes in a body. It uses just the
// token store and its mutex, so it does not wait for a request Handle is working on.
std::optional<AdminResponse> AdminApi::Admit(const AdminRequest& request) {
    std::lock_guard lock(token_mutex_);
    return SignInRefusal(token_store_, request);
}

// Runs one request from size check to answer: sign-in, splitting a spooled body if there is one,
// then Route. Requests take turns under `mutex_`, which guards `store_`.
AdminResponse AdminApi::Handle(const AdminRequest& request) {
    std::size_t size = request.body.size();
    if (request.form) {
        // Counts what is held in memory; a body spooled to disk is measured by its `body_size`
        // further down.
        for (const auto& part : *request.form) size += part.data.size();
    }
    if (size > max_upload_bytes_) return AdminUploadTooLarge(max_upload_bytes_);
    bool changed = false;
    AdminResponse response;
    {
        std::lock_guard lock(mutex_);
        // The admission check read the token on these very headers; a caller without one reads it here.
        if (!request.signed_in) {
            if (auto refused = SignInRefusal(store_, request)) return std::move(*refused);
        }
        // Applies to a body that exists just as a file. If the transport has already supplied a
        // body or a form, the request goes to Route as it is.
        if (!request.body_file.empty() && request.body.empty() && !request.form) {
            // Signed in: only now is a spooled upload read, and split into files as it is read.
            if (request.body_size > max_upload_bytes_) return AdminUploadTooLarge(max_upload_bytes_);
            std::string error;
            // A copy of the request without its spooled file, so that handlers find either a form
            // or a body in memory.
            AdminRequest split;
            split.method = request.method;
            split.path = request.path;
            split.query = request.query;
            split.headers = request.headers;
            if (!MultipartBoundary(request.Header("content-type"))) {
                // Another kind of body (a JSON request) is small: read as it is.
                if (request.body_size > kMaxPlainAdminBody) return Error(413, "the request body is too large");
                auto body = ReadFile(request.body_file);
                if (!body) return Error(500, "cannot read the upload");
                split.body = std::move(*body);
                response = Route(split);
            } else {
                split.form = SplitMultipartFile(request.Header("content-type"), request.body_file,
                                                dir_.root / "uploads", MultipartLimits{}, &error);
                // Set up after the split and before the failure return, and destroyed after Route
                // has run, so handlers can still read the files of the parts.
                const SplitParts cleanup(split.form);
                if (!split.form) return Error(400, "send the upload as multipart/form-data (" + error + ")");
                response = Route(split);
            }
        } else {
            response = Route(request);
        }
        // A successful call other than GET counts as a change: 201 for a new marker does, a 409
        // refusal does not. "check" is excluded since it judges a picture without registering it.
        changed = request.method != "GET" && response.status >= 200 && response.status < 300 &&
                  request.path != std::string(kAdminApiPrefix) + "check" &&
                  request.path != std::string(kAdminApiPrefix) + "marker-pack";
    }
    // Called after the lock is released, so the callback may take its time or call Handle again
    // without a deadlock.
    if (changed && on_change_) on_change_();
    return response;
}

// A path no route has is 404; a path some route has, asked with another method, is 405.
AdminResponse AdminApi::Route(const AdminRequest& request) {
    const std::string_view prefix = kAdminApiPrefix;
    if (request.path.rfind(prefix, 0) != 0) return Error(404, "not found");
    const auto parts = Segments(std::string_view(request.path).substr(prefix.size()));
    RouteCall call{request, dir_, store_};
    // Declared outside the block because `call.marker` points into it until the handler returns.
    std::optional<MarkerRecord> marker;
    // Two or three segments are the lengths of the routes with a uid. A longer path is not looked
    // up and ends as 404 because no pattern fits it.
    if (parts.size() >= 2 && parts.size() <= 3 && parts[0] == "markers") {
        std::string error;
        const std::string& uid = parts[1];
        marker = store_.FindMarker(uid, &error);
        // An empty error text means the uid is unknown, otherwise the store failed. This comes
        // before the method is looked at, so PUT on an unknown marker is 404, not 405.
        if (!marker) return error.empty() ? Error(404, "no marker with uid " + uid) : Error(500, "cannot read the markers");
        call.marker = &*marker;
    }
    bool path_known = false;
    for (const auto& route : AdminRoutes()) {
        if (!PatternMatches(route.pattern, parts)) continue;
        if (route.method == request.method || route.method == "*") return route.handler(call);
        // The search goes on, as a later row may have the same path with the right method: PATCH
        // on a marker passes the GET and DELETE rows first. PUT finds none and ends as 405.
        path_known = true;
    }
    return path_known ? Error(405, "method not allowed") : Error(404, "not found");
}

}  // namespace orbisto::server

// The server's SQLite store: credentials, markers with their content and features, scan counts.
#include "server/store.h"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <map>

namespace orbisto::server {
namespace {

// Keeps credentials, markers, image features, ratings and scan counts in one SQLite database and
// returns them as plain records. A Store comes from Create, Open or OpenReadOnly, and its methods
// prepare their statements on the one connection db_. Methods that change rows open a Transaction
// and commit last, so an early return rolls back; InsertMarker, WriteFeatures and WriteQuality
// open none and run inside their caller's. The Find methods and LoadAdminTokenDigest clear `error`
// first, so no result with an empty error means that the row does not exist.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS markers (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    uid TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    content_type TEXT NOT NULL CHECK (content_type IN ('video', 'model', 'special')),
    image_file TEXT NOT NULL,
    video_file TEXT,
    aspect_mode INTEGER NOT NULL DEFAULT 0,
    pos_x REAL NOT NULL, pos_y REAL NOT NULL, pos_z REAL NOT NULL,
    rot_x REAL NOT NULL, rot_y REAL NOT NULL, rot_z REAL NOT NULL,
    scale_x REAL NOT NULL, scale_y REAL NOT NULL, scale_z REAL NOT NULL,
    special_template TEXT,
    special_clip INTEGER,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS marker_features (
    uid TEXT PRIMARY KEY REFERENCES markers(uid) ON DELETE CASCADE,
    width INTEGER NOT NULL,
    height INTEGER NOT NULL,
    points BLOB NOT NULL,
    descriptors BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS scans (
    id TEXT PRIMARY KEY,
    count INTEGER NOT NULL
);
INSERT OR IGNORE INTO meta (key, value) VALUES ('schema_version', '1');
)sql";

// Tables added after the first release; made on open, so that older data directories gain them.
constexpr const char* kSchemaAdditions = R"sql(
CREATE TABLE IF NOT EXISTS marker_quality (
    uid TEXT PRIMARY KEY REFERENCES markers(uid) ON DELETE CASCADE,
    score INTEGER NOT NULL,
    feature_count INTEGER NOT NULL,
    coverage REAL NOT NULL,
    distinctiveness REAL NOT NULL,
    poor INTEGER NOT NULL,
    advice TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS scan_days (
    uid TEXT NOT NULL REFERENCES markers(uid) ON DELETE CASCADE,
    day TEXT NOT NULL,
    count INTEGER NOT NULL,
    first_at INTEGER NOT NULL,
    last_at INTEGER NOT NULL,
    PRIMARY KEY (uid, day)
);
CREATE TABLE IF NOT EXISTS unknown_scan_days (
    day TEXT PRIMARY KEY,
    count INTEGER NOT NULL
);
)sql";

// The order is a contract with ReadMarker, which reads by position: a column put in the middle
// shifts every later index. The names need the alias `m` for the markers table. As a macro the
// list joins the neighbouring string literals at compile time.
#define ORBISTO_MARKER_COLUMNS                                                                          \
    "m.uid, m.name, m.content_type, m.image_file, m.video_file, m.aspect_mode, m.pos_x, m.pos_y, m.pos_z, " \
    "m.rot_x, m.rot_y, m.rot_z, m.scale_x, m.scale_y, m.scale_z, m.special_template, m.special_clip, "      \
    "m.created_at"
// Must equal the number of columns in the list above. They take positions 0 to 17, so
// ForEachMarkerFeatures finds its own columns at 18 to 21.
constexpr int kMarkerColumnCount = 18;

void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// Expects a row whose first columns are ORBISTO_MARKER_COLUMNS; further columns may follow and are
// ignored.
MarkerRecord ReadMarker(const Statement& row) {
    MarkerRecord m;
    m.uid = row.Text(0);
    m.name = row.Text(1);
    // The CHECK on content_type limits stored names to three; a name that ContentKindFromName does
    // not know is read as Model.
    m.kind = ContentKindFromName(row.Text(2)).value_or(ContentKind::Model);
    m.image_file = row.Text(3);
    // Undoes the writing side, which stores an empty file name as NULL.
    m.video_file = row.IsNull(4) ? std::string() : row.Text(4);
    m.aspect_mode = row.Int(5);
    // The columns hold doubles. A float widened to double on writing comes back here as exactly
    // the same float.
    auto real = [&](int c) { return static_cast<float>(row.Real(c)); };
    m.placement.position = {real(6), real(7), real(8)};
    m.placement.rotation = {real(9), real(10), real(11)};
    m.placement.scale = {real(12), real(13), real(14)};
    m.special_template = row.IsNull(15) ? std::string() : row.Text(15);
    m.special_clip = static_cast<std::int32_t>(row.Int(16));
    m.created_at = row.Int(17);
    return m;
}

// A key without a row counts as an error, with a text such as "missing app_id". Values that may
// rightly be absent need their own query, as in LoadAdminTokenDigest.
std::optional<std::string> ReadMeta(Database& db, std::string_view key, std::string* error) {
    auto stmt = db.Prepare("SELECT value FROM meta WHERE key = ?1", error);
    if (!stmt || !stmt->Bind(1, key)) return std::nullopt;
    switch (stmt->Next()) {
        case Statement::Step::Row: return stmt->Text(0);
        case Statement::Step::Done: SetError(error, "missing " + std::string(key)); return std::nullopt;
        case Statement::Step::Error: SetError(error, db.LastError()); return std::nullopt;
    }
    return std::nullopt;
}

// Inserts the key or replaces its value. It opens no transaction, so a caller can write several
// keys that take effect together.
bool WriteMeta(Database& db, std::string_view key, std::string_view value, std::string* error) {
    auto stmt = db.Prepare("INSERT INTO meta (key, value) VALUES (?1, ?2) "
                           "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                           error);
    if (!stmt || !stmt->Bind(1, key) || !stmt->Bind(2, value) || !stmt->Run()) {
        SetError(error, db.LastError());
        return false;
    }
    return true;
}

}  // namespace

// Also works on a database that already has the tables: IF NOT EXISTS and INSERT OR IGNORE leave
// its rows and its schema version as they are.
std::optional<Store> Store::Create(const std::filesystem::path& path, std::string* error) {
    auto db = Database::Open(path, /*create=*/true, error);
    if (!db) return std::nullopt;
    // Declared after `db`, so on an early return it is destroyed first and can still roll back on
    // the open connection. On success it has committed before the connection is moved into the
    // Store.
    Transaction tx(*db);
    if (!db->ExecuteScript(kSchema, error) || !db->ExecuteScript(kSchemaAdditions, error) || !tx.Commit(error)) {
        return std::nullopt;
    }
    return Store(std::move(*db));
}

namespace {

// Tells a missing database from one the user may not read.
bool CheckDatabaseFile(const std::filesystem::path& path, std::string* error) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A missing path is let through on purpose: the next test then gives the message that points
    // to `init`. Other errors, such as a folder that may not be searched, are reported as they
    // are.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        SetError(error, "cannot read " + path.string() + ": " + ec.message());
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        SetError(error, "no database at " + path.string() + " (run `orbisto-server init` first)");
        return false;
    }
    // Reading a file's status needs no right to read the file itself, so opening it is the actual
    // test.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
        SetError(error, "cannot read " + path.string() + ": permission denied");
        return false;
    }
    return true;
}

// The underlying error is dropped: a file that is not SQLite, one without a meta table and one
// with another version all get the same message. The added tables leave the version at 1, so
// databases with and without them pass.
bool CheckSchema(Database& db, const std::filesystem::path& path, std::string* error) {
    std::string meta_error;
    auto version = ReadMeta(db, "schema_version", &meta_error);
    if (!version || *version != "1") {
        SetError(error, path.string() + " is not an orbisto-server database (run `orbisto-server init`)");
        return false;
    }
    return true;
}

}  // namespace

// The order matters. The file test comes first for its clearer messages, and the schema test comes
// before the additions so that some other program's database is refused before tables are created
// in it.
std::optional<Store> Store::Open(const std::filesystem::path& path, std::string* error) {
    if (!CheckDatabaseFile(path, error)) return std::nullopt;
    auto db = Database::Open(path, /*create=*/false, error);
    if (!db) {
        // Replaces the message from the failed open when the cause is a missing write permission.
        if (::access(path.c_str(), W_OK) != 0) SetError(error, "cannot write " + path.string() + ": permission denied");
        return std::nullopt;
    }
    if (!CheckSchema(*db, path, error)) return std::nullopt;
    // Runs without a Transaction: each statement does nothing if its table exists, so a run that
    // stopped halfway is completed by the next Open.
    if (!db->ExecuteScript(kSchemaAdditions, error)) return std::nullopt;
    return Store(std::move(*db));
}

// Leaves out kSchemaAdditions because nothing may be written here. The added tables are present
// only if Create or Open has made them before.
std::optional<Store> Store::OpenReadOnly(const std::filesystem::path& path, std::string* error) {
    if (!CheckDatabaseFile(path, error)) return std::nullopt;
    auto db = Database::OpenReadOnly(path, error);
    if (!db || !CheckSchema(*db, path, error)) return std::nullopt;
    return Store(std::move(*db));
}

// The three values belong together, so they share one transaction: if one write fails, the chain
// stops before Commit and the previous set stays whole.
bool Store::SaveCredentials(const Credentials& c, std::string* error) {
    Transaction tx(db_);
    return WriteMeta(db_, "app_id", c.app_id, error) && WriteMeta(db_, "api_key", c.api_key, error) &&
           WriteMeta(db_, "api_secret", c.api_secret, error) && tx.Commit(error);
}

std::optional<Credentials> Store::LoadCredentials(std::string* error) {
    Credentials c;
    auto app_id = ReadMeta(db_, "app_id", error);
    auto key = ReadMeta(db_, "api_key", error);
    auto secret = ReadMeta(db_, "api_secret", error);
    // One missing value makes the whole set unusable. The message replaces whatever ReadMeta
    // reported, including a read error.
    if (!app_id || !key || !secret) {
        SetError(error, "the database holds no recognition credentials (run `orbisto-server init`)");
        return std::nullopt;
    }
    c.app_id = std::move(*app_id);
    c.api_key = std::move(*key);
    c.api_secret = std::move(*secret);
    return c;
}

// Stores no rating, so FindQuality finds nothing for this marker until UpdateMarker writes one.
bool Store::AddMarker(const MarkerRecord& m, const FeatureSet& features, std::string* error) {
    Transaction tx(db_);
    return InsertMarker(m, features, error) && tx.Commit(error);
}

// Marker, features and rating are committed together, so another connection sees all of them or
// none.
bool Store::AddRatedMarker(const MarkerRecord& m, const FeatureSet& features, const MarkerQuality& quality,
                           std::string* error) {
    Transaction tx(db_);
    return InsertMarker(m, features, error) && WriteQuality(m.uid, quality, error) && tx.Commit(error);
}

// Plain insert, not a replacement: a uid that is already present breaks the UNIQUE rule and comes
// back as an error. On false the caller must not commit, because the marker row may already be
// written when its features fail.
bool Store::InsertMarker(const MarkerRecord& m, const FeatureSet& features, std::string* error) {
    if (!features.Consistent()) {
        SetError(error, "inconsistent feature set");
        return false;
    }
    auto insert = db_.Prepare(
        "INSERT INTO markers (uid, name, content_type, image_file, video_file, aspect_mode, pos_x, pos_y, pos_z, "
        "rot_x, rot_y, rot_z, scale_x, scale_y, scale_z, special_template, special_clip, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
        error);
    if (!insert) return false;
    // 0 stands for "not set" and takes the current time; any other value is stored as given.
    const std::int64_t created = m.created_at != 0 ? m.created_at : static_cast<std::int64_t>(std::time(nullptr));
    // The numbers follow the column list of the INSERT and start at 1. The chain stops at the
    // first bind that fails. The template and clip are stored only for Special; for other kinds
    // they become NULL even if the record holds values.
    bool ok = insert->Bind(1, m.uid) && insert->Bind(2, m.name) && insert->Bind(3, ContentKindName(m.kind)) &&
              insert->Bind(4, m.image_file) &&
              (m.video_file.empty() ? insert->BindNull(5) : insert->Bind(5, m.video_file)) &&
              insert->Bind(6, m.aspect_mode) && insert->BindReal(7, m.placement.position.x) &&
              insert->BindReal(8, m.placement.position.y) && insert->BindReal(9, m.placement.position.z) &&
              insert->BindReal(10, m.placement.rotation.x) && insert->BindReal(11, m.placement.rotation.y) &&
              insert->BindReal(12, m.placement.rotation.z) && insert->BindReal(13, m.placement.scale.x) &&
              insert->BindReal(14, m.placement.scale.y) && insert->BindReal(15, m.placement.scale.z) &&
              (m.kind == ContentKind::Special ? insert->Bind(16, m.special_template) : insert->BindNull(16)) &&
              (m.kind == ContentKind::Special ? insert->Bind(17, std::int64_t{m.special_clip})
                                              : insert->BindNull(17)) &&
              insert->Bind(18, created);
    if (!ok || !insert->Run()) {
        SetError(error, "cannot add marker: " + db_.LastError());
        return false;
    }
    // Comes last because marker_features.uid refers to the marker row inserted just above.
    return WriteFeatures(m.uid, features, error);
}

// Inserts or replaces, so it serves new markers and changed ones alike. The consistency test is
// repeated here because UpdateMarker calls this without going through InsertMarker.
bool Store::WriteFeatures(std::string_view uid, const FeatureSet& features, std::string* error) {
    if (!features.Consistent()) {
        SetError(error, "inconsistent feature set");
        return false;
    }
    auto feat = db_.Prepare(
        "INSERT INTO marker_features (uid, width, height, points, descriptors) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (uid) DO UPDATE SET width = excluded.width, height = excluded.height, "
        "points = excluded.points, descriptors = excluded.descriptors",
        error);
    if (!feat) return false;
    // FindFeatures and ForEachMarkerFeatures decode this blob with DeserializePoints, so its
    // layout is part of the stored data: changing it makes existing databases unreadable unless
    // they are converted.
    const auto points = SerializePoints(features.points);
    const bool ok = feat->Bind(1, uid) && feat->Bind(2, std::int64_t{features.image_width}) &&
                    feat->Bind(3, std::int64_t{features.image_height}) && feat->BindBlob(4, points) &&
                    feat->BindBlob(5, features.descriptors);
    if (!ok || !feat->Run()) {
        SetError(error, "cannot store marker features: " + db_.LastError());
        return false;
    }
    return true;
}

bool Store::WriteQuality(std::string_view uid, const MarkerQuality& q, std::string* error) {
    auto stmt = db_.Prepare(
        "INSERT INTO marker_quality (uid, score, feature_count, coverage, distinctiveness, poor, advice) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (uid) DO UPDATE SET score = excluded.score, "
        "feature_count = excluded.feature_count, coverage = excluded.coverage, "
        "distinctiveness = excluded.distinctiveness, poor = excluded.poor, advice = excluded.advice",
        error);
    // The statement itself is the first link of the chain, so a failed Prepare is never
    // dereferenced and ends in the same message as a failed bind or run.
    const bool ok = stmt && stmt->Bind(1, uid) && stmt->Bind(2, std::int64_t{q.score}) &&
                    stmt->Bind(3, static_cast<std::int64_t>(q.feature_count)) && stmt->BindReal(4, q.coverage) &&
                    stmt->BindReal(5, q.distinctiveness) && stmt->Bind(6, std::int64_t{q.poor ? 1 : 0}) &&
                    stmt->Bind(7, q.advice) && stmt->Run();
    if (!ok) SetError(error, "cannot store the marker's rating: " + db_.LastError());
    return ok;
}

// A null `features` or `quality` leaves the stored one untouched. created_at and seq are not in
// the SET list, so a changed marker keeps its creation time and its place in ListMarkers.
bool Store::UpdateMarker(const MarkerRecord& m, const FeatureSet* features, const MarkerQuality* quality,
                         std::string* error) {
    SetError(error, {});
    Transaction tx(db_);
    auto update = db_.Prepare(
        "UPDATE markers SET name = ?2, content_type = ?3, image_file = ?4, video_file = ?5, aspect_mode = ?6, "
        "pos_x = ?7, pos_y = ?8, pos_z = ?9, rot_x = ?10, rot_y = ?11, rot_z = ?12, scale_x = ?13, scale_y = ?14, "
        "scale_z = ?15, special_template = ?16, special_clip = ?17 WHERE uid = ?1",
        error);
    if (!update) return false;
    // Same NULL rules as in InsertMarker, so turning a Special marker into another kind also
    // clears its old template and clip.
    const bool special = m.kind == ContentKind::Special;
    const bool ok =
        update->Bind(1, m.uid) && update->Bind(2, m.name) && update->Bind(3, ContentKindName(m.kind)) &&
        update->Bind(4, m.image_file) && (m.video_file.empty() ? update->BindNull(5) : update->Bind(5, m.video_file)) &&
        update->Bind(6, m.aspect_mode) && update->BindReal(7, m.placement.position.x) &&
        update->BindReal(8, m.placement.position.y) && update->BindReal(9, m.placement.position.z) &&
        update->BindReal(10, m.placement.rotation.x) && update->BindReal(11, m.placement.rotation.y) &&
        update->BindReal(12, m.placement.rotation.z) && update->BindReal(13, m.placement.scale.x) &&
        update->BindReal(14, m.placement.scale.y) && update->BindReal(15, m.placement.scale.z) &&
        (special ? update->Bind(16, m.special_template) : update->BindNull(16)) &&
        (special ? update->Bind(17, std::int64_t{m.special_clip}) : update->BindNull(17));
    if (!ok || !update->Run()) {
        SetError(error, "cannot change marker: " + db_.LastError());
        return false;
    }
    // SQLite counts matched rows even if their values stay the same, so 0 means that no marker has
    // this uid: the result is false with an empty error. It must be read before the writes below,
    // which set the count anew.
    if (db_.Changes() == 0) return false;
    if (features != nullptr && !WriteFeatures(m.uid, *features, error)) return false;
    if (quality != nullptr && !WriteQuality(m.uid, *quality, error)) return false;
    return tx.Commit(error);
}

std::optional<MarkerQuality> Store::FindQuality(std::string_view uid, std::string* error) {
    SetError(error, {});
    auto stmt = db_.Prepare(
        "SELECT score, feature_count, coverage, distinctiveness, poor, advice FROM marker_quality WHERE uid = ?1", error);
    if (!stmt || !stmt->Bind(1, uid)) return std::nullopt;
    switch (stmt->Next()) {
        case Statement::Step::Row: {
            MarkerQuality q;
            q.score = static_cast<int>(stmt->Int(0));
            // Clamped before the cast, because a negative number would turn into a huge unsigned
            // one: -1 would become the largest std::size_t.
            q.feature_count = static_cast<std::size_t>(std::max<std::int64_t>(0, stmt->Int(1)));
            q.coverage = stmt->Real(2);
            q.distinctiveness = stmt->Real(3);
            q.poor = stmt->Int(4) != 0;
            q.advice = stmt->Text(5);
            return q;
        }
        case Statement::Step::Done: return std::nullopt;
        case Statement::Step::Error: SetError(error, db_.LastError()); return std::nullopt;
    }
    return std::nullopt;
}

std::optional<FeatureSet> Store::FindFeatures(std::string_view uid, std::string* error) {
    SetError(error, {});
    auto stmt = db_.Prepare("SELECT width, height, points, descriptors FROM marker_features WHERE uid = ?1", error);
    if (!stmt || !stmt->Bind(1, uid)) return std::nullopt;
    const auto step = stmt->Next();
    // Done and Error both give no result; only Error sets the text, which is how the caller tells
    // an absent row from a failed read.
    if (step != Statement::Step::Row) {
        if (step == Statement::Step::Error) SetError(error, db_.LastError());
        return std::nullopt;
    }
    FeatureSet features;
    features.image_width = static_cast<int>(stmt->Int(0));
    features.image_height = static_cast<int>(stmt->Int(1));
    auto points = DeserializePoints(stmt->Blob(2));
    features.descriptors = stmt->Blob(3);
    if (!points) {
        SetError(error, "corrupt features of marker " + std::string(uid));
        return std::nullopt;
    }
    features.points = std::move(*points);
    // Points that decode must still pass the same test as on writing, together with the size and
    // the descriptors read from the same row.
    if (!features.Consistent()) {
        SetError(error, "corrupt features of marker " + std::string(uid));
        return std::nullopt;
    }
    return features;
}

// Stores the text exactly as given and replaces an earlier one; computing the digest is up to the
// caller.
bool Store::SaveAdminTokenDigest(std::string_view digest_hex, std::string* error) {
    Transaction tx(db_);
    return WriteMeta(db_, "admin_token_sha256", digest_hex, error) && tx.Commit(error);
}

// Does not use ReadMeta, which would report an absent key as an error. Here an absent row is a
// normal answer: no digest has been saved.
std::optional<std::string> Store::LoadAdminTokenDigest(std::string* error) {
    SetError(error, {});
    auto stmt = db_.Prepare("SELECT value FROM meta WHERE key = 'admin_token_sha256'", error);
    if (!stmt) return std::nullopt;
    switch (stmt->Next()) {
        case Statement::Step::Row: return stmt->Text(0);
        case Statement::Step::Done: return std::nullopt;
        case Statement::Step::Error: SetError(error, db_.LastError()); return std::nullopt;
    }
    return std::nullopt;
}

std::optional<MarkerRecord> Store::FindMarker(std::string_view uid, std::string* error) {
    SetError(error, {});
    auto stmt = db_.Prepare("SELECT " ORBISTO_MARKER_COLUMNS " FROM markers m WHERE m.uid = ?1", error);
    if (!stmt || !stmt->Bind(1, uid)) return std::nullopt;
    switch (stmt->Next()) {
        case Statement::Step::Row: return ReadMarker(*stmt);
        case Statement::Step::Done: return std::nullopt;
        case Statement::Step::Error: SetError(error, db_.LastError()); return std::nullopt;
    }
    return std::nullopt;
}

// Ordered by seq, the order of insertion; AUTOINCREMENT never reuses a number, so a new marker
// comes last even after removals. An empty table gives an empty list, while an error on a later
// row discards the rows already read.
std::optional<std::vector<MarkerRecord>> Store::ListMarkers(std::string* error) {
    auto stmt = db_.Prepare("SELECT " ORBISTO_MARKER_COLUMNS " FROM markers m ORDER BY m.seq", error);
    if (!stmt) return std::nullopt;
    std::vector<MarkerRecord> out;
    for (;;) {
        const auto step = stmt->Next();
        if (step == Statement::Step::Done) return out;
        if (step == Statement::Step::Error) {
            SetError(error, db_.LastError());
            return std::nullopt;
        }
        out.push_back(ReadMarker(*stmt));
    }
}

// Returns the record as it was before removal, so the caller still has its file names; the files
// themselves are not touched here. An unknown uid gives no result and an empty error.
std::optional<MarkerRecord> Store::RemoveMarker(std::string_view uid, std::string* error) {
    // Taken before the lookup: BEGIN IMMEDIATE claims the write lock, so no other connection can
    // change the marker between reading and deleting it.
    Transaction tx(db_);
    auto found = FindMarker(uid, error);
    if (!found) return std::nullopt;
    // Features are deleted by name. The rating and the daily counts go through ON DELETE CASCADE,
    // which SQLite applies only while foreign_keys is on for the connection. The row in `scans`
    // has no reference to markers and stays.
    auto del_features = db_.Prepare("DELETE FROM marker_features WHERE uid = ?1", error);
    auto del_marker = db_.Prepare("DELETE FROM markers WHERE uid = ?1", error);
    if (!del_features || !del_marker) return std::nullopt;
    if (!del_features->Bind(1, uid) || !del_features->Run() || !del_marker->Bind(1, uid) || !del_marker->Run()) {
        SetError(error, "cannot remove marker: " + db_.LastError());
        return std::nullopt;
    }
    if (!tx.Commit(error)) return std::nullopt;
    return found;
}

// Reads one marker at a time, so only one feature set is held here at once, and passes it as an
// rvalue that the visitor may move from. The JOIN skips markers without a features row. When false
// is returned, `visit` may already have run for earlier markers, so a caller building something
// from them has to discard it.
bool Store::ForEachMarkerFeatures(const std::function<void(const MarkerRecord&, FeatureSet&&)>& visit,
                                  std::string* error) {
    auto stmt = db_.Prepare("SELECT " ORBISTO_MARKER_COLUMNS
                            ", f.width, f.height, f.points, f.descriptors FROM markers m "
                            "JOIN marker_features f ON f.uid = m.uid ORDER BY m.seq",
                            error);
    if (!stmt) return false;
    for (;;) {
        const auto step = stmt->Next();
        if (step == Statement::Step::Done) return true;
        if (step == Statement::Step::Error) {
            SetError(error, db_.LastError());
            return false;
        }
        MarkerRecord marker = ReadMarker(*stmt);
        FeatureSet features;
        // The feature columns follow the marker columns: width at 18, height at 19, points at 20,
        // descriptors at 21.
        features.image_width = static_cast<int>(stmt->Int(kMarkerColumnCount));
        features.image_height = static_cast<int>(stmt->Int(kMarkerColumnCount + 1));
        const auto points_blob = stmt->Blob(kMarkerColumnCount + 2);
        auto points = DeserializePoints(points_blob);
        features.descriptors = stmt->Blob(kMarkerColumnCount + 3);
        if (!points) {
            SetError(error, "corrupt features of marker " + marker.uid);
            return false;
        }
        features.points = std::move(*points);
        if (!features.Consistent()) {
            SetError(error, "corrupt features of marker " + marker.uid);
            return false;
        }
        visit(marker, std::move(features));
    }
}

// Reads the clock here, so that CountScanAt depends only on its arguments and the stored data.
bool Store::CountScan(std::string_view id, std::string* error) {
    return CountScanAt(id, static_cast<std::int64_t>(std::time(nullptr)), error);
}

// A known uid raises its all-time total and its count for the day in one transaction, so the two
// cannot drift apart through a failure halfway. An unknown id raises only a shared daily count and
// is not stored itself, so made-up ids add at most one row per day.
bool Store::CountScanAt(std::string_view id, std::int64_t now, std::string* error) {
    Transaction tx(db_);
    auto known = db_.Prepare("SELECT 1 FROM markers WHERE uid = ?1", error);
    if (!known || !known->Bind(1, id)) return false;
    const auto step = known->Next();
    if (step == Statement::Step::Error) {
        SetError(error, "cannot count scan: " + db_.LastError());
        return false;
    }
    bool ok = false;
    if (step == Statement::Step::Row) {
        auto total = db_.Prepare("INSERT INTO scans (id, count) VALUES (?1, 1) "
                                 "ON CONFLICT (id) DO UPDATE SET count = count + 1",
                                 error);
        // The day is the UTC date of `now`: 86399 falls on 1970-01-01 and 86400 on 1970-01-02. min
        // and max keep the bounds right when times arrive out of order: after a scan at 100, one
        // at 90 gives first_at 90 and last_at 100.
        auto day = db_.Prepare("INSERT INTO scan_days (uid, day, count, first_at, last_at) "
                               "VALUES (?1, date(?2, 'unixepoch'), 1, ?2, ?2) ON CONFLICT (uid, day) DO UPDATE SET "
                               "count = count + 1, last_at = max(last_at, excluded.last_at), "
                               "first_at = min(first_at, excluded.first_at)",
                               error);
        // Both statements are tested before the first bind, since using an empty optional is
        // undefined.
        ok = total && day && total->Bind(1, id) && total->Run() && day->Bind(1, id) && day->Bind(2, now) && day->Run();
    } else {
        auto unknown = db_.Prepare("INSERT INTO unknown_scan_days (day, count) VALUES (date(?1, 'unixepoch'), 1) "
                                   "ON CONFLICT (day) DO UPDATE SET count = count + 1",
                                   error);
        ok = unknown && unknown->Bind(1, now) && unknown->Run();
    }
    if (!ok) {
        SetError(error, "cannot count scan: " + db_.LastError());
        return false;
    }
    return tx.Commit(error);
}

// Each marker is entered with zeros first and the daily rows are added afterwards, so markers
// without scans appear too, in the order of ListMarkers. Totals cover only the days from
// `since_day` on, unlike the all-time totals of ScanCounts.
std::optional<ScanStats> Store::Stats(std::string_view since_day, std::string* error) {
    ScanStats stats;
    auto markers = ListMarkers(error);
    if (!markers) return std::nullopt;
    std::map<std::string, std::size_t, std::less<>> slot;
    for (const auto& m : *markers) {
        // Maps the uid to the position its entry is about to take. A position stays valid while
        // the vector grows; a pointer would not.
        slot.emplace(m.uid, stats.markers.size());
        stats.markers.push_back({m.uid, m.name, 0, 0, 0, {}});
    }
    // Days are compared as text, which matches date order for the form YYYY-MM-DD. The first day
    // is included, and "0000-00-00" sorts before every stored day, so an empty argument takes them
    // all.
    const std::string since(since_day.empty() ? "0000-00-00" : since_day);
    auto days = db_.Prepare("SELECT uid, day, count, first_at, last_at FROM scan_days WHERE day >= ?1 "
                            "ORDER BY uid, day",
                            error);
    if (!days || !days->Bind(1, since)) return std::nullopt;
    for (;;) {
        const auto step = days->Next();
        if (step == Statement::Step::Done) break;
        if (step == Statement::Step::Error) {
            SetError(error, db_.LastError());
            return std::nullopt;
        }
        const auto it = slot.find(days->Text(0));
        // The marker list and the daily rows come from separate reads, so a marker added in
        // between can have a day here but no slot.
        if (it == slot.end()) continue;
        MarkerScanStats& s = stats.markers[it->second];
        const std::int64_t count = days->Int(2);
        s.total += count;
        s.days.push_back({days->Text(1), count});
        const std::int64_t first = days->Int(3);
        const std::int64_t last = days->Int(4);
        // 0 means no scan seen yet, so the first row always sets it. Days with the bounds 50 to 90
        // and 100 to 120 give first_at 50 and last_at 120.
        if (s.first_at == 0 || first < s.first_at) s.first_at = first;
        s.last_at = std::max(s.last_at, last);
    }
    auto unknown = db_.Prepare("SELECT day, count FROM unknown_scan_days WHERE day >= ?1 ORDER BY day", error);
    if (!unknown || !unknown->Bind(1, since)) return std::nullopt;
    for (;;) {
        const auto step = unknown->Next();
        if (step == Statement::Step::Done) break;
        if (step == Statement::Step::Error) {
            SetError(error, db_.LastError());
            return std::nullopt;
        }
        // These scans belong to no marker, so they are reported beside the marker entries and are
        // not part of any marker's total.
        stats.unknown_days.push_back({unknown->Text(0), unknown->Int(1)});
        stats.unknown_total += unknown->Int(1);
    }
    return stats;
}

// Reads the all-time totals, highest first and equal counts by id, so the order is stable. Ids of
// removed markers still appear, while a marker never scanned has no row.
std::optional<std::vector<ScanCount>> Store::ScanCounts(std::string* error) {
    auto stmt = db_.Prepare("SELECT id, count FROM scans ORDER BY count DESC, id", error);
    if (!stmt) return std::nullopt;
    std::vector<ScanCount> out;
    for (;;) {
        const auto step = stmt->Next();
        if (step == Statement::Step::Done) return out;
        if (step == Statement::Step::Error) {
            SetError(error, db_.LastError());
            return std::nullopt;
        }
        out.push_back({stmt->Text(0), stmt->Int(1)});
    }
}

}  // namespace orbisto::server

// The server's SQLite store: credentials, markers with their content and features, scan counts.
#include "server/store.h"

#include <cstring>
#include <ctime>

namespace orbisto::server {
namespace {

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

// Tables added after the first schema; run on every open, so that older databases gain them.
constexpr const char* kRecognitionTables = R"sql(
CREATE TABLE IF NOT EXISTS recognition_vocabulary (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    data BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS marker_words (
    uid TEXT PRIMARY KEY REFERENCES markers(uid) ON DELETE CASCADE,
    vocabulary TEXT NOT NULL,
    words BLOB NOT NULL
);
)sql";

std::vector<std::uint16_t> WordsFromBlob(const std::vector<std::uint8_t>& blob) {
    std::vector<std::uint16_t> words(blob.size() / sizeof(std::uint16_t));
    if (!words.empty()) std::memcpy(words.data(), blob.data(), words.size() * sizeof(std::uint16_t));
    return words;
}

#define ORBISTO_MARKER_COLUMNS                                                                          \
    "m.uid, m.name, m.content_type, m.image_file, m.video_file, m.aspect_mode, m.pos_x, m.pos_y, m.pos_z, " \
    "m.rot_x, m.rot_y, m.rot_z, m.scale_x, m.scale_y, m.scale_z, m.special_template, m.special_clip, "      \
    "m.created_at"
constexpr int kMarkerColumnCount = 18;

void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

MarkerRecord ReadMarker(const Statement& row) {
    MarkerRecord m;
    m.uid = row.Text(0);
    m.name = row.Text(1);
    m.kind = ContentKindFromName(row.Text(2)).value_or(ContentKind::Model);
    m.image_file = row.Text(3);
    m.video_file = row.IsNull(4) ? std::string() : row.Text(4);
    m.aspect_mode = row.Int(5);
    auto real = [&](int c) { return static_cast<float>(row.Real(c)); };
    m.placement.position = {real(6), real(7), real(8)};
    m.placement.rotation = {real(9), real(10), real(11)};
    m.placement.scale = {real(12), real(13), real(14)};
    m.special_template = row.IsNull(15) ? std::string() : row.Text(15);
    m.special_clip = static_cast<std::int32_t>(row.Int(16));
    m.created_at = row.Int(17);
    return m;
}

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

std::optional<Store> Store::Create(const std::filesystem::path& path, std::string* error) {
    auto db = Database::Open(path, /*create=*/true, error);
    if (!db) return std::nullopt;
    Transaction tx(*db);
    if (!db->ExecuteScript(kSchema, error) || !db->ExecuteScript(kRecognitionTables, error) || !tx.Commit(error)) {
        return std::nullopt;
    }
    return Store(std::move(*db));
}

std::optional<Store> Store::Open(const std::filesystem::path& path, std::string* error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        SetError(error, "no database at " + path.string() + " (run `orbisto-server init` first)");
        return std::nullopt;
    }
    auto db = Database::Open(path, /*create=*/false, error);
    if (!db) return std::nullopt;
    std::string meta_error;
    auto version = ReadMeta(*db, "schema_version", &meta_error);
    if (!version || *version != "1") {
        SetError(error, path.string() + " is not an orbisto-server database (run `orbisto-server init`)");
        return std::nullopt;
    }
    if (!db->ExecuteScript(kRecognitionTables, error)) return std::nullopt;
    return Store(std::move(*db));
}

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
    if (!app_id || !key || !secret) {
        SetError(error, "the database holds no recognition credentials (run `orbisto-server init`)");
        return std::nullopt;
    }
    c.app_id = std::move(*app_id);
    c.api_key = std::move(*key);
    c.api_secret = std::move(*secret);
    return c;
}

bool Store::AddMarker(const MarkerRecord& m, const FeatureSet& features, std::string* error) {
    if (!features.Consistent()) {
        SetError(error, "inconsistent feature set");
        return false;
    }
    Transaction tx(db_);
    auto insert = db_.Prepare(
        "INSERT INTO markers (uid, name, content_type, image_file, video_file, aspect_mode, pos_x, pos_y, pos_z, "
        "rot_x, rot_y, rot_z, scale_x, scale_y, scale_z, special_template, special_clip, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)",
        error);
    if (!insert) return false;
    const std::int64_t created = m.created_at != 0 ? m.created_at : static_cast<std::int64_t>(std::time(nullptr));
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
    auto feat = db_.Prepare(
        "INSERT INTO marker_features (uid, width, height, points, descriptors) VALUES (?1, ?2, ?3, ?4, ?5)", error);
    if (!feat) return false;
    const auto points = SerializePoints(features.points);
    ok = feat->Bind(1, m.uid) && feat->Bind(2, std::int64_t{features.image_width}) &&
         feat->Bind(3, std::int64_t{features.image_height}) && feat->BindBlob(4, points) &&
         feat->BindBlob(5, features.descriptors);
    if (!ok || !feat->Run()) {
        SetError(error, "cannot store marker features: " + db_.LastError());
        return false;
    }
    return tx.Commit(error);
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

std::optional<MarkerRecord> Store::RemoveMarker(std::string_view uid, std::string* error) {
    Transaction tx(db_);
    auto found = FindMarker(uid, error);
    if (!found) return std::nullopt;
    auto del_words = db_.Prepare("DELETE FROM marker_words WHERE uid = ?1", error);
    if (!del_words || !del_words->Bind(1, uid) || !del_words->Run()) {
        SetError(error, "cannot remove marker: " + db_.LastError());
        return std::nullopt;
    }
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

std::optional<std::vector<std::uint8_t>> Store::LoadVocabulary(std::string* error) {
    SetError(error, {});
    auto stmt = db_.Prepare("SELECT data FROM recognition_vocabulary WHERE id = 1", error);
    if (!stmt) return std::nullopt;
    switch (stmt->Next()) {
        case Statement::Step::Row: return stmt->Blob(0);
        case Statement::Step::Done: return std::nullopt;
        case Statement::Step::Error: SetError(error, db_.LastError()); return std::nullopt;
    }
    return std::nullopt;
}

bool Store::SaveVocabulary(std::span<const std::uint8_t> vocabulary, std::string* error) {
    auto stmt = db_.Prepare("INSERT OR IGNORE INTO recognition_vocabulary (id, data) VALUES (1, ?1)", error);
    if (!stmt || !stmt->BindBlob(1, vocabulary) || !stmt->Run()) {
        SetError(error, "cannot store the recognition vocabulary: " + db_.LastError());
        return false;
    }
    return true;
}

bool Store::SaveMarkerWords(std::string_view uid, std::string_view vocabulary, std::span<const std::uint16_t> words,
                            std::string* error) {
    auto stmt = db_.Prepare("INSERT INTO marker_words (uid, vocabulary, words) VALUES (?1, ?2, ?3) "
                            "ON CONFLICT (uid) DO UPDATE SET vocabulary = excluded.vocabulary, words = excluded.words",
                            error);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(words.data()), words.size_bytes());
    if (!stmt || !stmt->Bind(1, uid) || !stmt->Bind(2, vocabulary) || !stmt->BindBlob(3, bytes) || !stmt->Run()) {
        SetError(error, "cannot store marker words: " + db_.LastError());
        return false;
    }
    return true;
}

bool Store::ForEachMarkerEntry(
    std::string_view vocabulary, std::optional<std::string_view> only_uid,
    const std::function<void(const MarkerRecord&, FeatureSet&&, std::vector<std::uint16_t>&&)>& visit,
    std::string* error) {
    auto stmt = db_.Prepare(std::string("SELECT " ORBISTO_MARKER_COLUMNS
                                        ", f.width, f.height, f.points, f.descriptors, w.words FROM markers m "
                                        "JOIN marker_features f ON f.uid = m.uid "
                                        "LEFT JOIN marker_words w ON w.uid = m.uid AND w.vocabulary = ?1") +
                                (only_uid ? " WHERE m.uid = ?2" : "") + " ORDER BY m.seq",
                            error);
    if (!stmt || !stmt->Bind(1, vocabulary) || (only_uid && !stmt->Bind(2, *only_uid))) return false;
    for (;;) {
        const auto step = stmt->Next();
        if (step == Statement::Step::Done) return true;
        if (step == Statement::Step::Error) {
            SetError(error, db_.LastError());
            return false;
        }
        MarkerRecord marker = ReadMarker(*stmt);
        FeatureSet features;
        features.image_width = static_cast<int>(stmt->Int(kMarkerColumnCount));
        features.image_height = static_cast<int>(stmt->Int(kMarkerColumnCount + 1));
        auto points = DeserializePoints(stmt->Blob(kMarkerColumnCount + 2));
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
        auto words = stmt->IsNull(kMarkerColumnCount + 4) ? std::vector<std::uint16_t>()
                                                          : WordsFromBlob(stmt->Blob(kMarkerColumnCount + 4));
        if (words.size() != features.Count()) words.clear();  // stale or damaged: made again
        visit(marker, std::move(features), std::move(words));
    }
}

bool Store::ForEachMarkerWords(std::string_view vocabulary,
                               const std::function<void(const std::string&, std::vector<std::uint16_t>&&)>& visit,
                               std::string* error) {
    auto stmt = db_.Prepare("SELECT uid, words FROM marker_words WHERE vocabulary = ?1", error);
    if (!stmt || !stmt->Bind(1, vocabulary)) return false;
    for (;;) {
        const auto step = stmt->Next();
        if (step == Statement::Step::Done) return true;
        if (step == Statement::Step::Error) {
            SetError(error, db_.LastError());
            return false;
        }
        visit(stmt->Text(0), WordsFromBlob(stmt->Blob(1)));
    }
}

std::optional<std::vector<std::string>> Store::MarkerUids(std::string* error) {
    auto stmt = db_.Prepare("SELECT uid FROM markers ORDER BY seq", error);
    if (!stmt) return std::nullopt;
    std::vector<std::string> out;
    for (;;) {
        const auto step = stmt->Next();
        if (step == Statement::Step::Done) return out;
        if (step == Statement::Step::Error) {
            SetError(error, db_.LastError());
            return std::nullopt;
        }
        out.push_back(stmt->Text(0));
    }
}

std::optional<std::int64_t> Store::DataVersion(std::string* error) {
    auto stmt = db_.Prepare("PRAGMA data_version", error);
    if (!stmt || stmt->Next() != Statement::Step::Row) {
        SetError(error, db_.LastError());
        return std::nullopt;
    }
    return stmt->Int(0);
}

bool Store::CountScan(std::string_view id, std::string* error) {
    auto stmt = db_.Prepare("INSERT INTO scans (id, count) VALUES (?1, 1) "
                            "ON CONFLICT (id) DO UPDATE SET count = count + 1",
                            error);
    if (!stmt || !stmt->Bind(1, id) || !stmt->Run()) {
        SetError(error, "cannot count scan: " + db_.LastError());
        return false;
    }
    return true;
}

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

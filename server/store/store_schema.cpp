// Opening a store: the schema's history in both engines' words, and bringing a database up to date.
#include "server/store/store.h"

#include <unistd.h>

#include <charconv>
#include <iterator>
#include <span>
#include <utility>
#include <system_error>

#include "server/store/store_rows.h"

namespace orbisto::server {

using namespace store_rows;
namespace {

// The schema is written once for both engines, with the types they spell differently in braces
// (InDialect): same tables, same columns, same meaning.

// Version 1: the markers, their features and the scan counts.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS markers (
    seq {SERIAL_KEY},
    uid TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    content_type TEXT NOT NULL CHECK (content_type IN ('video', 'model', 'special')),
    image_file TEXT NOT NULL,
    video_file TEXT,
    aspect_mode {INT} NOT NULL DEFAULT 0,
    pos_x {REAL} NOT NULL, pos_y {REAL} NOT NULL, pos_z {REAL} NOT NULL,
    rot_x {REAL} NOT NULL, rot_y {REAL} NOT NULL, rot_z {REAL} NOT NULL,
    scale_x {REAL} NOT NULL, scale_y {REAL} NOT NULL, scale_z {REAL} NOT NULL,
    special_template TEXT,
    special_clip {INT},
    created_at {INT} NOT NULL
);
CREATE TABLE IF NOT EXISTS marker_features (
    uid TEXT PRIMARY KEY REFERENCES markers(uid) ON DELETE CASCADE,
    width {INT} NOT NULL,
    height {INT} NOT NULL,
    points {BLOB} NOT NULL,
    descriptors {BLOB} NOT NULL
);
CREATE TABLE IF NOT EXISTS scans (
    id TEXT PRIMARY KEY,
    count {INT} NOT NULL
);
)sql";

// Version 2: the change feed. Every change to the markers adds a row in the transaction that makes it, so
// that running servers can follow the markers by sequence number instead of reloading all of them.
constexpr const char* kSchemaV2 = R"sql(
CREATE TABLE IF NOT EXISTS marker_changes (
    seq {SERIAL_KEY},
    uid TEXT NOT NULL,
    change TEXT NOT NULL CHECK (change IN ('added', 'removed', 'edited')),
    at {INT} NOT NULL
);
)sql";

// Version 3: what the recognition index keeps beside the features, so that a start does not quantise
// every marker again: the vocabulary (one per database) and each marker's words under it.
constexpr const char* kSchemaV3 = R"sql(
CREATE TABLE IF NOT EXISTS recognition_vocabulary (
    id {INT} PRIMARY KEY CHECK (id = 1),
    data {BLOB} NOT NULL
);
CREATE TABLE IF NOT EXISTS marker_words (
    uid TEXT PRIMARY KEY REFERENCES markers(uid) ON DELETE CASCADE,
    vocabulary TEXT NOT NULL,
    words {BLOB} NOT NULL
);
)sql";

// Version 4: each marker's quality rating, scans per marker and day, and scans of unknown ids per day (not
// rows of their own: any text sent to the scan endpoint would otherwise become one).
constexpr const char* kSchemaV4 = R"sql(
CREATE TABLE IF NOT EXISTS marker_quality (
    uid TEXT PRIMARY KEY REFERENCES markers(uid) ON DELETE CASCADE,
    score {INT} NOT NULL,
    feature_count {INT} NOT NULL,
    coverage {REAL} NOT NULL,
    distinctiveness {REAL} NOT NULL,
    poor {INT} NOT NULL,
    advice TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS scan_days (
    uid TEXT NOT NULL REFERENCES markers(uid) ON DELETE CASCADE,
    day TEXT NOT NULL,
    count {INT} NOT NULL,
    first_at {INT} NOT NULL,
    last_at {INT} NOT NULL,
    PRIMARY KEY (uid, day)
);
CREATE TABLE IF NOT EXISTS unknown_scan_days (
    day TEXT PRIMARY KEY,
    count {INT} NOT NULL
);
)sql";

// Version 5: the nonces of recognition queries, so that every server on one database refuses a query
// that any of them has answered (a replay sent to another server behind the same front).
constexpr const char* kSchemaV5 = R"sql(
CREATE TABLE IF NOT EXISTS used_nonces (
    nonce TEXT PRIMARY KEY,
    used_at {INT} NOT NULL
);
)sql";

// Version 6: a sample of each marker's words filed by word (a fixed share of the vocabulary, the same for
// every marker, all the words of one with few; `filed`: how many of its words are filed), so that the look-alike check reads
// the markers sharing a new picture's words instead of every marker's words. Filled from the stored
// words when a database is upgraded to it. Markers by name, for the namesake warning.
constexpr const char* kSchemaV6 = R"sql(
CREATE TABLE IF NOT EXISTS marker_word_postings (
    word {INT} NOT NULL,
    seq {INT} NOT NULL,
    filed {INT} NOT NULL,
    PRIMARY KEY (word, seq)
){WITHOUT_ROWID};
CREATE INDEX IF NOT EXISTS markers_by_name ON markers (name);
)sql";

// Version 7: the word postings kept as a few rows per word (the markers filed under it, a bounded number
// a row), so that the look-alike check reads a few rows per word of the picture instead of a row per
// posting (tens of thousands at 100,000 markers). Filled again from the stored words; the table keeps
// its name.
constexpr const char* kSchemaV7 = R"sql(
DROP TABLE IF EXISTS marker_word_postings;
CREATE TABLE marker_word_postings (
    word {INT} NOT NULL,
    chunk {INT} NOT NULL,
    postings {BLOB} NOT NULL,
    PRIMARY KEY (word, chunk)
){WITHOUT_ROWID};
)sql";

// The schema's history: each step upgrades from the version before it. A database records the last step
// applied as `schema_version` in `meta`; Open applies the missing steps in one transaction.
// `fill` (when set) derives the new tables' rows from what earlier versions stored, in the same transaction.
struct Migration {
    int version;
    const char* script;
    bool (*fill)(Database&, std::string*) = nullptr;
};
constexpr Migration kMigrations[] = {
    {1, kSchemaV1}, {2, kSchemaV2}, {3, kSchemaV3}, {4, kSchemaV4}, {5, kSchemaV5}, {6, kSchemaV6},
    {7, kSchemaV7, FileAllWordPostings},
};
constexpr int kSchemaVersion = kMigrations[std::size(kMigrations) - 1].version;

// A schema script in the words of `dialect`.
std::string InDialect(std::string_view script, Dialect dialect) {
    using Spelling = std::pair<std::string_view, std::string_view>;
    static constexpr Spelling kSqlite[] = {
        {"{SERIAL_KEY}", "INTEGER PRIMARY KEY AUTOINCREMENT"}, {"{INT}", "INTEGER"}, {"{REAL}", "REAL"}, {"{BLOB}", "BLOB"},
        {"{WITHOUT_ROWID}", " WITHOUT ROWID"}};
    static constexpr Spelling kPostgres[] = {{"{SERIAL_KEY}", "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"},
                                             {"{INT}", "BIGINT"},
                                             {"{REAL}", "DOUBLE PRECISION"},
                                             {"{BLOB}", "BYTEA"},
                                             {"{WITHOUT_ROWID}", ""}};
    std::string out(script);
    for (const auto& [placeholder, type] : dialect == Dialect::SQLite ? std::span(kSqlite) : std::span(kPostgres)) {
        for (auto at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at + type.size()))
            out.replace(at, placeholder.size(), type);
    }
    return out;
}

constexpr const char* kMetaTable = "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// Several servers may start on one PostgreSQL database at once: one of them upgrades, the others wait.
constexpr const char* kPostgresUpgradeLock = "SELECT pg_advisory_xact_lock(5050);";

// The database's schema version: 0 when it has no meta table yet (an empty database), nullopt on error.
std::optional<int> SchemaVersion(Database& db, std::string* error) {
    auto stmt = db.Prepare("SELECT value FROM meta WHERE key = 'schema_version'", error);
    if (!stmt) return std::nullopt;
    switch (stmt->Next()) {
        case Statement::Step::Row: {
            const std::string text = stmt->Text(0);
            int version = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
            if (ec != std::errc() || end != text.data() + text.size() || version < 1) {
                SetError(error, "the schema version \"" + text + "\" is not a number");
                return std::nullopt;
            }
            return version;
        }
        case Statement::Step::Done:
            return 0;
        case Statement::Step::Error:
            SetError(error, db.LastError());
            return std::nullopt;
    }
    return std::nullopt;
}

bool HasMetaTable(Database& db) {
    const char* sql = db.dialect() == Dialect::SQLite
                          ? "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta'"
                          : "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() "
                            "AND table_name = 'meta'";
    auto stmt = db.Prepare(sql, nullptr);
    return stmt && stmt->Next() == Statement::Step::Row;
}

// Brings the schema to the newest version in one transaction; writes nothing when it is already there.
// Without `create`, a database that is not ours is refused rather than turned into one.
bool Upgrade(Database& db, bool create, const std::string& where, std::string* error) {
    const bool known = HasMetaTable(db);
    if (!known && !create) {
        SetError(error, where + " is not an orbisto-server database (run `orbisto-server init`)");
        return false;
    }
    std::optional<int> version = known ? SchemaVersion(db, error) : std::optional<int>(0);
    if (!version) return false;
    if (*version == kSchemaVersion) return true;
    if (*version > kSchemaVersion) {
        SetError(error, where + " has schema version " + std::to_string(*version) + "; this orbisto-server knows " +
                            std::to_string(kSchemaVersion) + " (upgrade orbisto-server)");
        return false;
    }
    Transaction tx(db);
    if (db.dialect() == Dialect::PostgreSQL && !db.ExecuteScript(kPostgresUpgradeLock, error)) return false;
    if (!db.ExecuteScript(kMetaTable, error)) return false;
    version = SchemaVersion(db, error);  // another server may have upgraded while this one waited
    if (!version) return false;
    for (const Migration& step : kMigrations) {
        if (step.version <= *version) continue;
        if (!db.ExecuteScript(InDialect(step.script, db.dialect()).c_str(), error)) {
            SetError(error, "cannot upgrade the schema to version " + std::to_string(step.version) + ": " +
                                (error != nullptr ? *error : std::string()));
            return false;
        }
        if (step.fill != nullptr && !step.fill(db, error)) return false;
    }
    if (*version < kSchemaVersion && !WriteMeta(db, "schema_version", std::to_string(kSchemaVersion), error)) {
        return false;
    }
    return tx.Commit(error);
}

// Tells a missing database from one the user may not read.
bool CheckDatabaseFile(const std::filesystem::path& path, std::string* error) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        SetError(error, "cannot read " + path.string() + ": " + ec.message());
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        SetError(error, "no database at " + path.string() + " (run `orbisto-server init` first)");
        return false;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        SetError(error, "cannot read " + path.string() + ": permission denied");
        return false;
    }
    return true;
}

}  // namespace

std::optional<Store> Store::Create(const std::filesystem::path& path, std::string* error) {
    auto db = Database::Open(path, /*create=*/true, error);
    if (!db || !Upgrade(*db, /*create=*/true, path.string(), error)) return std::nullopt;
    return Store(std::move(*db));
}

std::optional<Store> Store::Open(const std::filesystem::path& path, std::string* error) {
    if (!CheckDatabaseFile(path, error)) return std::nullopt;
    auto db = Database::Open(path, /*create=*/false, error);
    if (!db) {
        if (::access(path.c_str(), W_OK) != 0) SetError(error, "cannot write " + path.string() + ": permission denied");
        return std::nullopt;
    }
    if (!Upgrade(*db, /*create=*/false, path.string(), error)) return std::nullopt;
    return Store(std::move(*db));
}

std::optional<Store> Store::OpenReadOnlyFor(const DataDir& dir, std::string* error) {
    if (!dir.database_url.empty()) return Connect(dir.database_url, /*create=*/false, error);
    if (!CheckDatabaseFile(dir.Database(), error)) return std::nullopt;
    auto db = Database::OpenReadOnly(dir.Database(), error);
    if (!db) return std::nullopt;
    if (!HasMetaTable(*db)) {
        SetError(error, dir.Database().string() + " is not an orbisto-server database (run `orbisto-server init`)");
        return std::nullopt;
    }
    const auto version = SchemaVersion(*db, error);
    if (!version) return std::nullopt;
    if (*version != kSchemaVersion) {
        SetError(error, dir.Database().string() + " has schema version " + std::to_string(*version) + ", not " +
                            std::to_string(kSchemaVersion) + "; open it once writable to upgrade it");
        return std::nullopt;
    }
    return Store(std::move(*db));
}

std::optional<Store> Store::Connect(const std::string& uri, bool create, std::string* error) {
    auto db = Database::Connect(uri, error);
    if (!db || !Upgrade(*db, create, "the PostgreSQL database", error)) return std::nullopt;
    return Store(std::move(*db));
}

std::optional<Store> Store::OpenFor(const DataDir& dir, bool create, std::string* error) {
    if (!dir.database_url.empty()) return Connect(dir.database_url, create, error);
    return create ? Create(dir.Database(), error) : Open(dir.Database(), error);
}

}  // namespace orbisto::server

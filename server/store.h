// The server's SQLite store: credentials, markers with their content and features, scan counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/feature_extractor.h"
#include "server/feature_set.h"
#include "server/marker_record.h"
#include "server/sqlite_db.h"

// Supports: creating the schema, the recognition credentials, adding / finding / listing / removing
// markers (each change one transaction), reading every marker's stored features, counting scans.
// All values reach SQL through bound parameters. Thread guarantees: none; a Store is used by one
// thread at a time (the HTTP layer serialises its calls). Errors are returned as false / nullopt with
// the reason in `error`.
namespace orbisto::server {

struct Credentials {
    std::string app_id;
    std::string api_key;
    std::string api_secret;
};

struct ScanCount {
    std::string id;
    std::int64_t count = 0;
};

struct DayCount {
    std::string day;  // UTC date, YYYY-MM-DD
    std::int64_t count = 0;
};

// Scans of one registered marker in a period; markers never scanned have total 0 and no days.
struct MarkerScanStats {
    std::string uid;
    std::string name;
    std::int64_t total = 0;
    std::int64_t first_at = 0;  // Unix seconds, 0 when never scanned
    std::int64_t last_at = 0;
    std::vector<DayCount> days;  // oldest first
};

struct ScanStats {
    std::vector<MarkerScanStats> markers;  // in registration order
    std::int64_t unknown_total = 0;        // scans of ids no marker has
    std::vector<DayCount> unknown_days;
};

class Store {
public:
    // Creates (or upgrades) the schema in a new or existing file.
    static std::optional<Store> Create(const std::filesystem::path& path, std::string* error);
    // Opens an existing, initialised database.
    static std::optional<Store> Open(const std::filesystem::path& path, std::string* error);
    // Opens an existing database for reading only (listing and statistics on a read-only copy).
    static std::optional<Store> OpenReadOnly(const std::filesystem::path& path, std::string* error);

    bool SaveCredentials(const Credentials& credentials, std::string* error);
    std::optional<Credentials> LoadCredentials(std::string* error);

    // Adds the marker and its features in one transaction; fails if the uid exists.
    bool AddMarker(const MarkerRecord& marker, const FeatureSet& features, std::string* error);
    // nullopt with an empty `error` when there is no such marker.
    std::optional<MarkerRecord> FindMarker(std::string_view uid, std::string* error);
    std::optional<std::vector<MarkerRecord>> ListMarkers(std::string* error);
    // The removed record, or nullopt (empty `error` when there was no such marker).
    std::optional<MarkerRecord> RemoveMarker(std::string_view uid, std::string* error);

    // Calls `visit` with each marker and its features, in registration order.
    bool ForEachMarkerFeatures(const std::function<void(const MarkerRecord&, FeatureSet&&)>& visit,
                               std::string* error);

    // Counts a scan of a registered marker per day; an id no marker has is counted apart, unnamed.
    bool CountScan(std::string_view id, std::string* error);
    bool CountScanAt(std::string_view id, std::int64_t unix_seconds, std::string* error);
    std::optional<std::vector<ScanCount>> ScanCounts(std::string* error);
    // Scans per marker and day from `since_day` (YYYY-MM-DD, UTC; empty: all).
    std::optional<ScanStats> Stats(std::string_view since_day, std::string* error);

    // Adds the marker, its features and its quality rating in one transaction.
    bool AddRatedMarker(const MarkerRecord& marker, const FeatureSet& features, const MarkerQuality& quality,
                        std::string* error);
    // Rewrites a marker's record (matched by uid) and, when given, its features and rating, in one
    // transaction. False with an empty `error` when there is no such marker.
    bool UpdateMarker(const MarkerRecord& marker, const FeatureSet* features, const MarkerQuality* quality,
                      std::string* error);
    // nullopt with an empty `error` for a marker registered before ratings were stored.
    std::optional<MarkerQuality> FindQuality(std::string_view uid, std::string* error);
    // The features of one marker; nullopt with an empty `error` when there is no such marker.
    std::optional<FeatureSet> FindFeatures(std::string_view uid, std::string* error);

    // The admin console's token is kept as its SHA-256 digest only.
    bool SaveAdminTokenDigest(std::string_view digest_hex, std::string* error);
    // nullopt with an empty `error` when no token was made yet.
    std::optional<std::string> LoadAdminTokenDigest(std::string* error);

private:
    explicit Store(Database db) : db_(std::move(db)) {}
    bool InsertMarker(const MarkerRecord& marker, const FeatureSet& features, std::string* error);
    bool WriteFeatures(std::string_view uid, const FeatureSet& features, std::string* error);
    bool WriteQuality(std::string_view uid, const MarkerQuality& quality, std::string* error);
    Database db_;
};

}  // namespace orbisto::server

// The server's store (an SQLite file, or a PostgreSQL database): credentials, markers with their content and features, scan counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recognition/feature_extractor.h"
#include "recognition/feature_set.h"
#include "server/store/marker_record.h"
#include "server/store/data_dir.h"
#include "server/store/database.h"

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

// One entry of the change feed: a marker added, removed or edited, in commit order.
struct MarkerChange {
    enum class Kind { Added, Removed, Edited };
    std::int64_t seq = 0;
    std::string uid;
    Kind kind = Kind::Edited;
};

std::string_view MarkerChangeName(MarkerChange::Kind kind);  // "added", "removed", "edited"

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

struct WordRowCache;  // store_words.cpp

class Store {
public:
    // Creates (or upgrades) the schema in a new or existing file.
    static std::optional<Store> Create(const std::filesystem::path& path, std::string* error);
    // Opens an existing, initialised database, applying any schema upgrade first (nothing is written when
    // the schema is current, so a read-only file can be read).
    static std::optional<Store> Open(const std::filesystem::path& path, std::string* error);
    // The same on PostgreSQL; with `create` an empty database gets the schema.
    static std::optional<Store> Connect(const std::string& uri, bool create, std::string* error);
    // Opens a data directory's store for reading only (listing and statistics on a read-only copy).
    static std::optional<Store> OpenReadOnlyFor(const DataDir& dir, std::string* error);

    bool SaveCredentials(const Credentials& credentials, std::string* error);
    std::optional<Credentials> LoadCredentials(std::string* error);

    // Adds the marker and its features in one transaction; fails if the uid exists.
    bool AddMarker(const MarkerRecord& marker, const recognition::FeatureSet& features, std::string* error);
    // nullopt with an empty `error` when there is no such marker.
    std::optional<MarkerRecord> FindMarker(std::string_view uid, std::string* error);
    std::optional<std::vector<MarkerRecord>> ListMarkers(std::string* error);
    // The markers of that exact name, in registration order (read through an index on the name).
    std::optional<std::vector<MarkerRecord>> MarkersNamed(std::string_view name, std::string* error);
    // The removed record, or nullopt (empty `error` when there was no such marker).
    std::optional<MarkerRecord> RemoveMarker(std::string_view uid, std::string* error);

    // Calls `visit` with each marker and its features, in registration order.
    bool ForEachMarkerFeatures(const std::function<void(const MarkerRecord&, recognition::FeatureSet&&)>& visit, std::string* error);

    // What the recognition index keeps beside the features: the vocabulary it was made with (one per
    // database) and each marker's words under it. LoadVocabulary: nullopt with an empty `error` when
    // none is stored yet. SaveVocabulary keeps a vocabulary stored before (another process may have
    // been first: read it back) unless `replace`.
    std::optional<std::vector<std::uint8_t>> LoadVocabulary(std::string* error);
    bool SaveVocabulary(std::span<const std::uint8_t> vocabulary, std::string* error, bool replace = false);
    // Whether this Store has found the built-in vocabulary stored already (the intake's StoredVocabulary
    // marks it): a process registering marker after marker then compares the 2 MB once, not per marker.
    // Any SaveVocabulary through this Store clears it.
    bool VocabularyConfirmed() const { return vocabulary_confirmed_; }
    void ConfirmVocabulary() { vocabulary_confirmed_ = true; }
    bool SaveMarkerWords(std::string_view uid, std::string_view vocabulary, std::span<const std::uint16_t> words,
                         std::string* error);
    // Each marker (all, or the one `only_uid`) with its features and its stored words under
    // `vocabulary` (empty when none are stored for that vocabulary), in registration order.
    bool ForEachMarkerEntry(
        std::string_view vocabulary, std::optional<std::string_view> only_uid,
        const std::function<void(const MarkerRecord&, recognition::FeatureSet&&, std::vector<std::uint16_t>&&)>& visit,
        std::string* error);
    // The markers (at most `limit`) holding the largest share of their words in `words` (judged on a fixed
    // sample of the vocabulary), best first, each
    // with all its stored words under `vocabulary`: the look-alike check's shortlist, read through the
    // word postings, so its cost follows the markers that share words with the picture, not all of them.
    bool ForEachMarkerSharingWords(std::string_view vocabulary, std::span<const std::uint16_t> words, std::size_t limit,
                                   const std::function<void(const std::string&, std::vector<std::uint16_t>&&)>& visit,
                                   std::string* error);
    // For a process that registers many markers (import): the word rows the look-alike check reads are
    // kept in memory, so that each picture reads only the words no picture before it had. Rows this Store
    // changes are forgotten as it changes them; any commit by another connection (SQLite's data version)
    // forgets them all. SQLite only: elsewhere every check reads the database.
    void KeepWordRowsInMemory();
    // Each marker's uid and stored words (markers without words are left out), read without the features.
    bool ForEachMarkerWords(std::string_view vocabulary,
                            const std::function<void(const std::string&, std::vector<std::uint16_t>&&)>& visit,
                            std::string* error);

    // Counts a scan of a registered marker per day; an id no marker has is counted apart, unnamed.
    bool CountScan(std::string_view id, std::string* error);
    bool CountScanAt(std::string_view id, std::int64_t unix_seconds, std::string* error);
    // Scans of ids that name no marker are only counted, all in one number.
    bool CountUnknownScan(std::string* error);

    // Records a recognition query's nonce: true the first time, false when any server on this database
    // has recorded it before (a replay); nullopt on a database error.
    std::optional<bool> UseNonce(std::string_view nonce, std::int64_t now, std::string* error);
    // Drops the nonces recorded before `unix_seconds` (older than any timestamp still accepted).
    bool ForgetNoncesBefore(std::int64_t unix_seconds, std::string* error);
    std::optional<std::int64_t> UnknownScans(std::string* error);
    std::optional<std::vector<ScanCount>> ScanCounts(std::string* error);
    // Scans per marker and day from `since_day` (YYYY-MM-DD, UTC; empty: all).
    std::optional<ScanStats> Stats(std::string_view since_day, std::string* error);

    // Adds the marker, its features and its quality rating in one transaction.
    bool AddRatedMarker(const MarkerRecord& marker, const recognition::FeatureSet& features, const recognition::MarkerQuality& quality,
                        std::string* error);
    // Rewrites a marker's record (matched by uid) and, when given, its features and rating, in one
    // transaction. False with an empty `error` when there is no such marker.
    bool UpdateMarker(const MarkerRecord& marker, const recognition::FeatureSet* features, const recognition::MarkerQuality* quality,
                      std::string* error);
    // nullopt with an empty `error` for a marker registered before ratings were stored.
    std::optional<recognition::MarkerQuality> FindQuality(std::string_view uid, std::string* error);

    // The admin console's token is kept as its SHA-256 digest only.
    bool SaveAdminTokenDigest(std::string_view digest_hex, std::string* error);
    // nullopt with an empty `error` when no token was made yet.
    std::optional<std::string> LoadAdminTokenDigest(std::string* error);

    // The change feed: the newest sequence number (0 before any change), and every change after `seq`.
    std::optional<std::int64_t> LatestChange(std::string* error);
    std::optional<std::vector<MarkerChange>> ChangesSince(std::int64_t seq, std::string* error);
    // Waits up to `timeout` for news of a change: on PostgreSQL it returns as soon as another connection
    // commits one; on SQLite it only waits (the caller then reads the feed anyway). True when notified.
    bool WaitForChange(std::chrono::milliseconds timeout);

    Dialect dialect() const { return db_.dialect(); }
    // True while the database server cannot be reached (see Database::Unreachable).
    bool Unreachable() const { return db_.Unreachable(); }

    // The store of a data directory: its PostgreSQL database when `database_url` is set, else its SQLite
    // file. With `create` a missing schema is made (init); without, only an initialised one is opened.
    static std::optional<Store> OpenFor(const DataDir& dir, bool create, std::string* error);

private:
    bool InsertMarker(const MarkerRecord& marker, const recognition::FeatureSet& features, std::string* error);
    bool WriteFeatures(std::string_view uid, const recognition::FeatureSet& features, std::string* error);
    bool WriteQuality(std::string_view uid, const recognition::MarkerQuality& quality, std::string* error);
    // Adds `uid`'s change to the feed inside the caller's transaction.
    bool RecordChange(std::string_view uid, MarkerChange::Kind kind, std::string* error);

    explicit Store(Database db) : db_(std::move(db)) {}
    // Forgets the cached word rows of `words` (those a write changed).
    void ForgetWordRows(const std::vector<std::uint16_t>& words);
    // Brings the cached rows in line with a committed change of marker `seq`: taken from the `dropped`
    // words' rows, added to the `filed` ones'.
    void FollowWordRows(std::int64_t seq, const std::vector<std::uint16_t>& dropped,
                        const std::vector<std::uint16_t>& filed);

    Database db_;
    bool vocabulary_confirmed_ = false;
    std::shared_ptr<WordRowCache> word_rows_;  // set by KeepWordRowsInMemory
};

}  // namespace orbisto::server

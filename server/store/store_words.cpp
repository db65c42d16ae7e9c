// What the recognition index keeps beside the features: the vocabulary and each marker's words.
#include "server/store/store.h"

#include <cstring>

#include "server/store/store_rows.h"

namespace orbisto::server {

using namespace store_rows;
namespace {

std::vector<std::uint16_t> WordsFromBlob(const std::vector<std::uint8_t>& blob) {
    std::vector<std::uint16_t> words(blob.size() / sizeof(std::uint16_t));
    if (!words.empty()) std::memcpy(words.data(), blob.data(), words.size() * sizeof(std::uint16_t));
    return words;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> Store::LoadVocabulary(std::string* error) {
    SetError(error, {});
    auto stmt = db_.Prepare("SELECT data FROM recognition_vocabulary WHERE id = 1", error);
    if (!stmt) return std::nullopt;
    return OneRow(
        db_, *stmt, [](const Statement& row) { return row.Blob(0); }, error);
}

bool Store::SaveVocabulary(std::span<const std::uint8_t> vocabulary, std::string* error, bool replace) {
    auto stmt = db_.Prepare(
        replace ? "INSERT INTO recognition_vocabulary (id, data) VALUES (1, ?1) "
                  "ON CONFLICT (id) DO UPDATE SET data = excluded.data"
                : "INSERT INTO recognition_vocabulary (id, data) VALUES (1, ?1) ON CONFLICT (id) DO NOTHING",
        error);
    if (!stmt || !stmt->BindBlob(1, vocabulary) || !stmt->Run()) {
        SetError(error, "cannot store the recognition vocabulary: " + db_.LastError());
        return false;
    }
    return true;
}

bool Store::SaveMarkerWords(std::string_view uid, std::string_view vocabulary, std::span<const std::uint16_t> words,
                            std::string* error) {
    auto stmt = db_.Prepare(
        "INSERT INTO marker_words (uid, vocabulary, words) VALUES (?1, ?2, ?3) "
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
    const std::function<void(const MarkerRecord&, recognition::FeatureSet&&, std::vector<std::uint16_t>&&)>& visit,
    std::string* error) {
    auto stmt = db_.Prepare(std::string("SELECT " ORBISTO_MARKER_COLUMNS
                                        ", f.width, f.height, f.points, f.descriptors, w.words FROM markers m "
                                        "JOIN marker_features f ON f.uid = m.uid "
                                        "LEFT JOIN marker_words w ON w.uid = m.uid AND w.vocabulary = ?1") +
                                (only_uid ? " WHERE m.uid = ?2" : "") + " ORDER BY m.seq",
                            error);
    if (!stmt || !stmt->Bind(1, vocabulary) || (only_uid && !stmt->Bind(2, *only_uid))) return false;
    return EachRow(
        db_, *stmt,
        [&](const Statement& row) {
            MarkerRecord marker = ReadMarker(row);
            auto features = ReadFeatures(row, kMarkerColumnCount, marker.uid, error);
            if (!features) return false;
            auto words = row.IsNull(kMarkerColumnCount + 4) ? std::vector<std::uint16_t>()
                                                            : WordsFromBlob(row.Blob(kMarkerColumnCount + 4));
            if (words.size() != features->Count()) words.clear();  // stale or damaged: made again
            visit(marker, std::move(*features), std::move(words));
            return true;
        },
        error);
}

bool Store::ForEachMarkerWords(std::string_view vocabulary,
                               const std::function<void(const std::string&, std::vector<std::uint16_t>&&)>& visit,
                               std::string* error) {
    auto stmt = db_.Prepare("SELECT uid, words FROM marker_words WHERE vocabulary = ?1", error);
    if (!stmt || !stmt->Bind(1, vocabulary)) return false;
    return EachRow(
        db_, *stmt,
        [&](const Statement& row) {
            visit(row.Text(0), WordsFromBlob(row.Blob(1)));
            return true;
        },
        error);
}

}  // namespace orbisto::server

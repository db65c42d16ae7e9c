// What the recognition index keeps beside the features: the vocabulary and each marker's words.
#include "server/store/store.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "server/store/store_rows.h"

namespace orbisto::server {

using namespace store_rows;
namespace {

std::vector<std::uint16_t> WordsFromBlob(const std::vector<std::uint8_t>& blob) {
    std::vector<std::uint16_t> words(blob.size() / sizeof(std::uint16_t));
    if (!words.empty()) std::memcpy(words.data(), blob.data(), words.size() * sizeof(std::uint16_t));
    return words;
}

// A marker is filed under one word in kPostingSampling: a fixed set of words (a hash of the word, not of
// the marker), so that the sampled words two pictures share are a fair sample of all the words they
// share, at an eighth of the rows. A marker with fewer than kFiledWhole distinct words is filed under
// all of them: a sample of a handful says nothing.
constexpr std::uint32_t kPostingSampling = 8;
constexpr std::size_t kFiledWhole = 256;

bool Sampled(std::uint16_t word) {
    const std::uint32_t h = static_cast<std::uint32_t>(word) * 2654435761u;
    return (h >> 16) % kPostingSampling == 0;
}

std::vector<std::uint16_t> DistinctWords(std::span<const std::uint16_t> words) {
    std::vector<std::uint16_t> out(words.begin(), words.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The distinct words a marker is filed under, ascending.
std::vector<std::uint16_t> FiledWords(std::span<const std::uint16_t> words) {
    auto out = DistinctWords(words);
    if (out.size() >= kFiledWhole) std::erase_if(out, [](std::uint16_t w) { return !Sampled(w); });
    return out;
}

// "?first, ?first+1, ..." for `count` parameters: the SQL text holds placeholders only, never values.
std::string Placeholders(std::size_t count, int first) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += "?" + std::to_string(first + static_cast<int>(i));
    }
    return out;
}

}  // namespace

namespace store_rows {
namespace {

// A word's postings are one row: every marker filed under it as (seq, filed), 12 bytes each, little
// endian, so that the look-alike check reads one row per word of the picture, not one per posting.
struct Posting {
    std::int64_t seq = 0;
    std::uint32_t filed = 0;
};
constexpr std::size_t kPostingBytes = 12;

std::vector<Posting> DecodePostings(const std::vector<std::uint8_t>& blob) {
    std::vector<Posting> out(blob.size() / kPostingBytes);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint8_t* at = blob.data() + i * kPostingBytes;
        std::uint64_t seq = 0;
        std::uint32_t filed = 0;
        for (int b = 7; b >= 0; --b) seq = (seq << 8) | at[b];
        for (int b = 11; b >= 8; --b) filed = (filed << 8) | at[b];
        out[i] = {static_cast<std::int64_t>(seq), filed};
    }
    return out;
}

std::vector<std::uint8_t> EncodePostings(const std::vector<Posting>& postings) {
    std::vector<std::uint8_t> out(postings.size() * kPostingBytes);
    for (std::size_t i = 0; i < postings.size(); ++i) {
        std::uint8_t* at = out.data() + i * kPostingBytes;
        const auto seq = static_cast<std::uint64_t>(postings[i].seq);
        for (int b = 0; b < 8; ++b) at[b] = static_cast<std::uint8_t>(seq >> (8 * b));
        for (int b = 0; b < 4; ++b) at[8 + b] = static_cast<std::uint8_t>(postings[i].filed >> (8 * b));
    }
    return out;
}

using PostingLists = std::unordered_map<std::uint16_t, std::vector<Posting>>;

// "[3,17,...]": a picture's thousand words go to the database as one parameter, not a thousand (whose
// statement text costs more to parse than the rows cost to read).
std::string WordListJson(std::span<const std::uint16_t> words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(words[i]);
    }
    return out + "]";
}

// The lists of `words` as stored (absent words: no list yet).
std::optional<PostingLists> ReadPostingLists(Database& db, std::span<const std::uint16_t> words, std::string* error) {
    PostingLists lists;
    if (words.empty()) return lists;
    auto stmt = db.Prepare(db.dialect() == Dialect::SQLite
                               ? "SELECT word, postings FROM marker_word_postings "
                                 "WHERE word IN (SELECT value FROM json_each(?1))"
                               : "SELECT word, postings FROM marker_word_postings "
                                 "WHERE word IN (SELECT value::bigint FROM json_array_elements_text(?1::json))",
                           error);
    if (!stmt || !stmt->Bind(1, WordListJson(words))) {
        SetError(error, "cannot read the word postings: " + db.LastError());
        return std::nullopt;
    }
    if (!EachRow(
            db, *stmt,
            [&](const Statement& row) {
                lists[static_cast<std::uint16_t>(row.Int(0))] = DecodePostings(row.Blob(1));
                return true;
            },
            error))
        return std::nullopt;
    return lists;
}

// Stores the lists as given; an empty list removes its word's row.
bool WritePostingLists(Database& db, const PostingLists& lists, std::string* error) {
    for (const auto& [word, postings] : lists) {
        std::optional<Statement> stmt = db.Prepare(
            postings.empty() ? "DELETE FROM marker_word_postings WHERE word = ?1"
                             : "INSERT INTO marker_word_postings (word, postings) VALUES (?1, ?2) "
                               "ON CONFLICT (word) DO UPDATE SET postings = excluded.postings",
            error);
        const auto bytes = EncodePostings(postings);
        if (!stmt || !stmt->Bind(1, std::int64_t{word}) || (!postings.empty() && !stmt->BindBlob(2, bytes)) ||
            !stmt->Run()) {
            SetError(error, "cannot file marker words: " + db.LastError());
            return false;
        }
    }
    return true;
}

}  // namespace

bool FileWordPostings(Database& db, std::int64_t seq, std::span<const std::uint16_t> words, std::string* error) {
    const auto sampled = FiledWords(words);
    if (sampled.empty()) return true;
    auto lists = ReadPostingLists(db, sampled, error);
    if (!lists) return false;
    PostingLists changed;
    for (std::uint16_t w : sampled) {
        std::vector<Posting>& list = (*lists)[w];
        const bool filed = std::any_of(list.begin(), list.end(), [&](const Posting& p) { return p.seq == seq; });
        if (filed) continue;
        list.push_back({seq, static_cast<std::uint32_t>(sampled.size())});
        changed[w] = std::move(list);
    }
    return WritePostingLists(db, changed, error);
}

bool DropWordPostings(Database& db, std::string_view uid, std::string* error) {
    auto stmt = db.Prepare("SELECT m.seq, w.words FROM markers m JOIN marker_words w ON w.uid = m.uid WHERE m.uid = ?1",
                           error);
    if (!stmt || !stmt->Bind(1, uid)) return false;
    std::string why;
    const auto stored = OneRow(
        db, *stmt, [](const Statement& row) { return std::make_pair(row.Int(0), WordsFromBlob(row.Blob(1))); }, &why);
    if (!stored) {
        if (why.empty()) return true;  // no words stored: nothing filed
        SetError(error, "cannot read the marker's words: " + why);
        return false;
    }
    const auto sampled = FiledWords(stored->second);
    if (sampled.empty()) return true;
    auto lists = ReadPostingLists(db, sampled, error);
    if (!lists) {
        SetError(error, "cannot drop the marker's filed words: " + db.LastError());
        return false;
    }
    for (auto& [word, list] : *lists) std::erase_if(list, [&](const Posting& p) { return p.seq == stored->first; });
    if (!WritePostingLists(db, *lists, error)) {
        SetError(error, "cannot drop the marker's filed words: " + db.LastError());
        return false;
    }
    return true;
}

bool FileAllWordPostings(Database& db, std::string* error) {
    auto stmt = db.Prepare("SELECT m.seq, w.words FROM markers m JOIN marker_words w ON w.uid = m.uid ORDER BY m.seq",
                           error);
    if (!stmt) return false;
    PostingLists lists;
    if (!EachRow(
            db, *stmt,
            [&](const Statement& row) {
                const auto sampled = FiledWords(WordsFromBlob(row.Blob(1)));
                for (std::uint16_t w : sampled)
                    lists[w].push_back({row.Int(0), static_cast<std::uint32_t>(sampled.size())});
                return true;
            },
            error))
        return false;
    return WritePostingLists(db, lists, error);
}

}  // namespace store_rows

std::optional<std::vector<std::uint8_t>> Store::LoadVocabulary(std::string* error) {
    SetError(error, {});
    auto stmt = db_.Prepare("SELECT data FROM recognition_vocabulary WHERE id = 1", error);
    if (!stmt) return std::nullopt;
    return OneRow(
        db_, *stmt, [](const Statement& row) { return row.Blob(0); }, error);
}

bool Store::SaveVocabulary(std::span<const std::uint8_t> vocabulary, std::string* error, bool replace) {
    vocabulary_confirmed_ = false;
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
    Transaction tx(db_);
    if (!DropWordPostings(db_, uid, error)) return false;
    auto stmt = db_.Prepare(
        "INSERT INTO marker_words (uid, vocabulary, words) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (uid) DO UPDATE SET vocabulary = excluded.vocabulary, words = excluded.words",
        error);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(words.data()), words.size_bytes());
    if (!stmt || !stmt->Bind(1, uid) || !stmt->Bind(2, vocabulary) || !stmt->BindBlob(3, bytes) || !stmt->Run()) {
        SetError(error, "cannot store marker words: " + db_.LastError());
        return false;
    }
    auto seq = db_.Prepare("SELECT seq FROM markers WHERE uid = ?1", error);
    if (!seq || !seq->Bind(1, uid)) return false;
    std::string why;
    const auto found = OneRow(db_, *seq, [](const Statement& row) { return row.Int(0); }, &why);
    if (!found && !why.empty()) {
        SetError(error, "cannot store marker words: " + why);
        return false;
    }
    // Words of a marker that is not (or no longer) registered are filed nowhere: no look-alike to find.
    if (found && !FileWordPostings(db_, *found, words, error)) return false;
    return tx.Commit(error);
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

bool Store::ForEachMarkerSharingWords(std::string_view vocabulary, std::span<const std::uint16_t> words,
                                      std::size_t limit,
                                      const std::function<void(const std::string&, std::vector<std::uint16_t>&&)>& visit,
                                      std::string* error) {
    // All the picture's words: a large marker is found through the sampled ones among them, a small one
    // through any.
    const auto distinct = DistinctWords(words);
    if (distinct.empty() || limit == 0) return true;
    struct Tally {
        std::int64_t shared = 0;
        std::int64_t filed = 0;
    };
    std::unordered_map<std::int64_t, Tally> tally;
    const auto lists = ReadPostingLists(db_, distinct, error);
    if (!lists) return false;
    for (const auto& [word, list] : *lists) {
        for (const Posting& p : list) {
            Tally& t = tally[p.seq];
            ++t.shared;
            t.filed = p.filed;
        }
    }
    // Ranked by the share of its filed words that the picture holds, smoothed so that a marker with two
    // filed words, both common ones, does not outrank a copy holding forty of its forty-five.
    std::vector<std::pair<double, std::int64_t>> ranked;
    ranked.reserve(tally.size());
    for (const auto& [seq, t] : tally)
        ranked.emplace_back(static_cast<double>(t.shared) / static_cast<double>(t.filed + 4), seq);
    const auto better = [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; };
    const std::size_t keep = std::min(limit, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), better);
    ranked.resize(keep);
    if (ranked.empty()) return true;
    auto stmt = db_.Prepare("SELECT m.seq, m.uid, w.words FROM markers m "
                            "JOIN marker_words w ON w.uid = m.uid AND w.vocabulary = ?1 WHERE m.seq IN (" +
                                Placeholders(ranked.size(), 2) + ")",
                            error);
    bool bound = stmt && stmt->Bind(1, vocabulary);
    for (std::size_t i = 0; bound && i < ranked.size(); ++i) bound = stmt->Bind(static_cast<int>(i + 2), ranked[i].second);
    if (!bound) {
        SetError(error, "cannot read the markers' words: " + db_.LastError());
        return false;
    }
    std::unordered_map<std::int64_t, std::pair<std::string, std::vector<std::uint16_t>>> read;
    if (!EachRow(
            db_, *stmt,
            [&](const Statement& row) {
                read[row.Int(0)] = {row.Text(1), WordsFromBlob(row.Blob(2))};
                return true;
            },
            error))
        return false;
    for (const auto& [score, seq] : ranked) {
        const auto at = read.find(seq);
        if (at != read.end()) visit(at->second.first, std::move(at->second.second));
    }
    return true;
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

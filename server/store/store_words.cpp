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

// A word's postings are a few rows: every marker filed under it as (seq, filed), 12 bytes each, little
// endian, up to kChunkPostings a row, so that the look-alike check reads a few rows per word of the
// picture, not one per posting, and filing a marker rewrites only the last, short row of each word.
struct Posting {
    std::int64_t seq = 0;
    std::uint32_t filed = 0;
};
constexpr std::size_t kPostingBytes = 12;
constexpr std::size_t kChunkPostings = 128;  // 1.5 KB: a row within one database page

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

// One stored row of a word's postings.
struct ChunkKey {
    std::uint16_t word = 0;
    std::int64_t chunk = 0;
    bool operator==(const ChunkKey&) const = default;
};
struct ChunkKeyHash {
    std::size_t operator()(const ChunkKey& k) const { return std::hash<std::int64_t>()(k.chunk * 65536 + k.word); }
};
using Chunks = std::unordered_map<ChunkKey, std::vector<Posting>, ChunkKeyHash>;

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

// Calls `visit(word, chunk, blob)` for the stored rows of `words` (all of them, or each word's last).
template <typename Visit>
bool VisitPostingRows(Database& db, std::span<const std::uint16_t> words, bool last_only, Visit visit,
                      std::string* error) {
    if (words.empty()) return true;
    const bool sqlite = db.dialect() == Dialect::SQLite;
    std::string sql = "SELECT word, chunk, postings FROM marker_word_postings p WHERE word IN ";
    sql += sqlite ? "(SELECT value FROM json_each(?1))" : "(SELECT value::bigint FROM json_array_elements_text(?1::json))";
    if (last_only) sql += " AND chunk = (SELECT MAX(chunk) FROM marker_word_postings q WHERE q.word = p.word)";
    auto stmt = db.Prepare(sql, error);
    if (!stmt || !stmt->Bind(1, WordListJson(words))) {
        SetError(error, "cannot read the word postings: " + db.LastError());
        return false;
    }
    return EachRow(
        db, *stmt,
        [&](const Statement& row) {
            visit(static_cast<std::uint16_t>(row.Int(0)), row.Int(1), row.Blob(2));
            return true;
        },
        error);
}

std::optional<Chunks> ReadChunks(Database& db, std::span<const std::uint16_t> words, bool last_only, std::string* error) {
    Chunks chunks;
    const bool read = VisitPostingRows(
        db, words, last_only,
        [&](std::uint16_t word, std::int64_t chunk, const std::vector<std::uint8_t>& blob) {
            chunks[{word, chunk}] = DecodePostings(blob);
        },
        error);
    if (!read) return std::nullopt;
    return chunks;
}

// Stores the rows as given; an empty one is removed. The rows go in a few statements of many rows each:
// a statement a row would cost more in parsing than in writing.
bool WriteChunks(Database& db, const Chunks& chunks, std::string* error) {
    constexpr std::size_t kRowsAStatement = 200;
    std::vector<std::pair<ChunkKey, std::vector<std::uint8_t>>> rows;
    for (const auto& [key, postings] : chunks) {
        if (!postings.empty()) {
            rows.emplace_back(key, EncodePostings(postings));
            continue;
        }
        auto drop = db.Prepare("DELETE FROM marker_word_postings WHERE word = ?1 AND chunk = ?2", error);
        if (!drop || !drop->Bind(1, std::int64_t{key.word}) || !drop->Bind(2, key.chunk) || !drop->Run()) {
            SetError(error, "cannot file marker words: " + db.LastError());
            return false;
        }
    }
    for (std::size_t from = 0; from < rows.size(); from += kRowsAStatement) {
        const std::size_t count = std::min(kRowsAStatement, rows.size() - from);
        std::string sql = "INSERT INTO marker_word_postings (word, chunk, postings) VALUES ";
        for (std::size_t i = 0; i < count; ++i) {
            const int first = static_cast<int>(i * 3 + 1);
            sql += (i > 0 ? ", (?" : "(?") + std::to_string(first) + ", ?" + std::to_string(first + 1) + ", ?" +
                   std::to_string(first + 2) + ")";
        }
        sql += " ON CONFLICT (word, chunk) DO UPDATE SET postings = excluded.postings";
        auto put = db.Prepare(sql, error);
        bool bound = put.has_value();
        for (std::size_t i = 0; bound && i < count; ++i) {
            const auto& [key, bytes] = rows[from + i];
            const int first = static_cast<int>(i * 3 + 1);
            bound = put->Bind(first, std::int64_t{key.word}) && put->Bind(first + 1, key.chunk) &&
                    put->BindBlob(first + 2, bytes);
        }
        if (!bound || !put->Run()) {
            SetError(error, "cannot file marker words: " + db.LastError());
            return false;
        }
    }
    return true;
}

}  // namespace

bool FileWordPostings(Database& db, std::int64_t seq, std::span<const std::uint16_t> words, std::string* error,
                      std::vector<std::uint16_t>* touched) {
    const auto sampled = FiledWords(words);
    if (touched != nullptr) touched->insert(touched->end(), sampled.begin(), sampled.end());
    if (sampled.empty()) return true;
    auto last = ReadChunks(db, sampled, /*last_only=*/true, error);
    if (!last) return false;
    std::unordered_map<std::uint16_t, ChunkKey> last_of;
    for (const auto& [key, postings] : *last) last_of[key.word] = key;
    Chunks changed;
    for (std::uint16_t w : sampled) {
        const auto found = last_of.find(w);
        ChunkKey key{w, 0};
        std::vector<Posting> list;
        if (found != last_of.end()) {
            key = found->second;
            list = std::move((*last)[key]);
            if (std::any_of(list.begin(), list.end(), [&](const Posting& p) { return p.seq == seq; })) continue;
            if (list.size() >= kChunkPostings) {
                key.chunk += 1;
                list.clear();
            }
        }
        list.push_back({seq, static_cast<std::uint32_t>(sampled.size())});
        changed[key] = std::move(list);
    }
    return WriteChunks(db, changed, error);
}

bool DropWordPostings(Database& db, std::string_view uid, std::string* error, std::vector<std::uint16_t>* touched) {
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
    if (touched != nullptr) touched->insert(touched->end(), sampled.begin(), sampled.end());
    if (sampled.empty()) return true;
    auto chunks = ReadChunks(db, sampled, /*last_only=*/false, error);
    if (!chunks) {
        SetError(error, "cannot drop the marker's filed words: " + db.LastError());
        return false;
    }
    Chunks changed;
    for (auto& [key, list] : *chunks) {
        if (std::erase_if(list, [&](const Posting& p) { return p.seq == stored->first; }) > 0)
            changed[key] = std::move(list);
    }
    if (!WriteChunks(db, changed, error)) {
        SetError(error, "cannot drop the marker's filed words: " + db.LastError());
        return false;
    }
    return true;
}

bool FileAllWordPostings(Database& db, std::string* error) {
    auto stmt = db.Prepare("SELECT m.seq, w.words FROM markers m JOIN marker_words w ON w.uid = m.uid ORDER BY m.seq",
                           error);
    if (!stmt) return false;
    std::unordered_map<std::uint16_t, std::vector<Posting>> lists;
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
    Chunks chunks;
    for (auto& [word, list] : lists) {
        for (std::size_t from = 0, chunk = 0; from < list.size(); from += kChunkPostings, ++chunk) {
            const auto to = list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), from + kChunkPostings));
            chunks[{word, static_cast<std::int64_t>(chunk)}] =
                std::vector<Posting>(list.begin() + static_cast<std::ptrdiff_t>(from), to);
        }
    }
    return WriteChunks(db, chunks, error);
}

}  // namespace store_rows

// The word rows a Store keeps in memory (KeepWordRowsInMemory): each cached word's postings, all its
// rows together, valid while the database's data version is the one they were read at.
struct WordRowCache {
    std::unordered_map<std::uint16_t, std::vector<store_rows::Posting>> words;
    std::size_t postings = 0;
    std::int64_t data_version = -1;
};

namespace {

// Beyond this many postings the cache starts again (the whole of 100,000 markers' is about six million).
constexpr std::size_t kMaxCachedPostings = std::size_t{16} << 20;

std::optional<std::int64_t> DataVersion(Database& db) {
    auto stmt = db.Prepare("PRAGMA data_version", nullptr);
    if (!stmt || stmt->Next() != Statement::Step::Row) return std::nullopt;
    return stmt->Int(0);
}

}  // namespace

void Store::KeepWordRowsInMemory() {
    if (db_.dialect() == Dialect::SQLite && !word_rows_) word_rows_ = std::make_shared<WordRowCache>();
}

void Store::FollowWordRows(std::int64_t seq, const std::vector<std::uint16_t>& dropped,
                           const std::vector<std::uint16_t>& filed) {
    if (!word_rows_) return;
    for (std::uint16_t w : dropped) {
        const auto at = word_rows_->words.find(w);
        if (at == word_rows_->words.end()) continue;
        word_rows_->postings -= std::erase_if(at->second, [&](const store_rows::Posting& p) { return p.seq == seq; });
    }
    for (std::uint16_t w : filed) {
        const auto at = word_rows_->words.find(w);
        if (at == word_rows_->words.end()) continue;
        auto& list = at->second;
        if (std::none_of(list.begin(), list.end(), [&](const store_rows::Posting& p) { return p.seq == seq; })) {
            list.push_back({seq, static_cast<std::uint32_t>(filed.size())});
            ++word_rows_->postings;
        }
    }
}

void Store::ForgetWordRows(const std::vector<std::uint16_t>& words) {
    if (!word_rows_) return;
    for (std::uint16_t w : words) {
        const auto at = word_rows_->words.find(w);
        if (at == word_rows_->words.end()) continue;
        word_rows_->postings -= at->second.size();
        word_rows_->words.erase(at);
    }
}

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
    // The cached word rows follow the change once it is committed; anything else forgets them.
    std::vector<std::uint16_t> dropped;
    std::vector<std::uint16_t> filed;
    std::optional<std::int64_t> marker_seq;
    bool committed = false;
    struct Settle {
        Store& store;
        const std::vector<std::uint16_t>& dropped;
        const std::vector<std::uint16_t>& filed;
        const std::optional<std::int64_t>& seq;
        const bool& committed;
        ~Settle() {
            if (committed && seq) {
                store.FollowWordRows(*seq, dropped, filed);
            } else {
                store.ForgetWordRows(dropped);
                store.ForgetWordRows(filed);
            }
        }
    } settle{*this, dropped, filed, marker_seq, committed};
    if (!DropWordPostings(db_, uid, error, &dropped)) return false;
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
    if (found && !FileWordPostings(db_, *found, words, error, &filed)) return false;
    marker_seq = found;
    committed = tx.Commit(error);
    return committed;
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
    // Every posting of the picture's words, then counted per marker: sorted by marker, one run each (at
    // 100,000 markers a picture's words hold some hundred thousand postings).
    std::vector<Posting> postings;
    std::vector<std::uint16_t> unread = distinct;
    if (word_rows_) {
        const auto version = DataVersion(db_);
        if (!version || *version != word_rows_->data_version || word_rows_->postings > kMaxCachedPostings) {
            *word_rows_ = WordRowCache{};
            word_rows_->data_version = version.value_or(-1);
        }
        std::erase_if(unread, [&](std::uint16_t w) {
            const auto at = word_rows_->words.find(w);
            if (at == word_rows_->words.end()) return false;
            postings.insert(postings.end(), at->second.begin(), at->second.end());
            return true;
        });
    }
    const bool listed = VisitPostingRows(
        db_, unread, /*last_only=*/false,
        [&](std::uint16_t word, std::int64_t, const std::vector<std::uint8_t>& blob) {
            const auto list = DecodePostings(blob);
            postings.insert(postings.end(), list.begin(), list.end());
            if (word_rows_) {
                auto& cached = word_rows_->words[word];
                cached.insert(cached.end(), list.begin(), list.end());
                word_rows_->postings += list.size();
            }
        },
        error);
    if (!listed) {
        if (word_rows_) *word_rows_ = WordRowCache{};  // part of a word's rows may be in
        return false;
    }
    if (word_rows_) {
        // A word without rows is known too: no marker is filed under it.
        for (std::uint16_t w : unread) word_rows_->words.try_emplace(w);
    }
    // Ranked by the share of its filed words that the picture holds, smoothed so that a marker with two
    // filed words, both common ones, does not outrank a copy holding forty of its forty-five.
    std::vector<std::pair<double, std::int64_t>> ranked;
    const auto rank = [&](std::int64_t seq, std::size_t shared, std::uint32_t filed) {
        ranked.emplace_back(static_cast<double>(shared) / static_cast<double>(filed + 4), seq);
    };
    std::int64_t highest = 0;
    bool plausible = true;
    for (const Posting& p : postings) {
        highest = std::max(highest, p.seq);
        plausible = plausible && p.seq > 0;
    }
    constexpr std::int64_t kCountedDirectly = std::int64_t{1} << 24;  // a counter per registration number
    if (plausible && highest < kCountedDirectly) {
        std::vector<std::uint32_t> shared(static_cast<std::size_t>(highest) + 1, 0);
        std::vector<std::uint32_t> filed(shared.size(), 0);
        for (const Posting& p : postings) {
            ++shared[static_cast<std::size_t>(p.seq)];
            filed[static_cast<std::size_t>(p.seq)] = p.filed;
        }
        for (std::size_t seq = 0; seq < shared.size(); ++seq) {
            if (shared[seq] > 0) rank(static_cast<std::int64_t>(seq), shared[seq], filed[seq]);
        }
    } else {
        std::sort(postings.begin(), postings.end(), [](const Posting& a, const Posting& b) { return a.seq < b.seq; });
        for (std::size_t at = 0; at < postings.size();) {
            std::size_t end = at + 1;
            while (end < postings.size() && postings[end].seq == postings[at].seq) ++end;
            rank(postings[at].seq, end - at, postings[end - 1].filed);
            at = end;
        }
    }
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

// What the store's files share: the marker columns and reading them, errors, the meta table, one-row
// queries. Internal to the store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "recognition/feature_set.h"
#include "server/store/database.h"
#include "server/store/marker_record.h"

namespace orbisto::server::store_rows {

// The columns ReadMarker reads, from a query over `markers m`; further columns follow at kMarkerColumnCount.
#define ORBISTO_MARKER_COLUMNS                                                                              \
    "m.uid, m.name, m.content_type, m.image_file, m.video_file, m.aspect_mode, m.pos_x, m.pos_y, m.pos_z, " \
    "m.rot_x, m.rot_y, m.rot_z, m.scale_x, m.scale_y, m.scale_z, m.special_template, m.special_clip, "      \
    "m.created_at"
inline constexpr int kMarkerColumnCount = 18;

void SetError(std::string* error, std::string text);

MarkerRecord ReadMarker(const Statement& row);
// The features of marker `uid` in the four columns from `first` on (width, height, points, descriptors);
// nullopt, and the reason in `error`, when they are damaged.
std::optional<recognition::FeatureSet> ReadFeatures(const Statement& row, int first, std::string_view uid,
                                                    std::string* error);

std::optional<std::string> ReadMeta(Database& db, std::string_view key, std::string* error);
bool WriteMeta(Database& db, std::string_view key, std::string_view value, std::string* error);

// The word postings (marker_word_postings) beside the stored words, kept by the store's own writes.
// Files the sampled ones of `words` under the marker with sequence number `seq`.
// `touched` (if given) gets the words whose rows changed, also when the write fails.
bool FileWordPostings(Database& db, std::int64_t seq, std::span<const std::uint16_t> words, std::string* error,
                      std::vector<std::uint16_t>* touched = nullptr);
// Drops the postings of marker `uid`'s stored words (before they are replaced or removed).
bool DropWordPostings(Database& db, std::string_view uid, std::string* error,
                      std::vector<std::uint16_t>* touched = nullptr);
// Files every marker's stored words: a database upgraded from before the postings.
bool FileAllWordPostings(Database& db, std::string* error);

// Steps a query that finds one row or none: the row as `read` makes it, or nullopt (`error` untouched
// when there is no row, the database's reason when the query failed).
template <typename Read>
auto OneRow(Database& db, Statement& stmt, Read read, std::string* error)
    -> std::optional<std::invoke_result_t<Read, const Statement&>> {
    switch (stmt.Next()) {
        case Statement::Step::Row:
            return read(stmt);
        case Statement::Step::Done:
            return std::nullopt;
        case Statement::Step::Error:
            SetError(error, db.LastError());
            return std::nullopt;
    }
    return std::nullopt;
}

// Steps a query through its rows, `visit` reading each and answering whether to go on (false: it has
// set `error`). False when a visit or a step failed (the database's reason in `error`).
template <typename Visit>
bool EachRow(Database& db, Statement& stmt, Visit visit, std::string* error) {
    for (;;) {
        const auto step = stmt.Next();
        if (step == Statement::Step::Done) return true;
        if (step == Statement::Step::Error) {
            SetError(error, db.LastError());
            return false;
        }
        if (!visit(static_cast<const Statement&>(stmt))) return false;
    }
}

// Every row of a query as `read` makes it, in the query's order; nullopt when a step failed.
template <typename Read>
auto AllRows(Database& db, Statement& stmt, Read read, std::string* error)
    -> std::optional<std::vector<std::invoke_result_t<Read, const Statement&>>> {
    std::vector<std::invoke_result_t<Read, const Statement&>> out;
    if (!EachRow(
            db, stmt,
            [&](const Statement& row) {
                out.push_back(read(row));
                return true;
            },
            error))
        return std::nullopt;
    return out;
}

}  // namespace orbisto::server::store_rows

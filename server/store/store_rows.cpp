// Reading and writing rows, shared by the store's files.
#include "server/store/store_rows.h"

namespace orbisto::server::store_rows {

// Turns rows of a query into marker records and feature sets, and reads or writes single values of
// the meta table. The row readers take a statement that already stands on a row and never step it;
// the meta functions prepare and step their own. Failures come back as false or nullopt, with the
// reason passed through SetError, which drops the text when the caller gave no place for it.
void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

MarkerRecord ReadMarker(const Statement& row) {
    // The indexes follow the order of ORBISTO_MARKER_COLUMNS, so a column added, removed or moved
    // there must change here and in kMarkerColumnCount too.
    MarkerRecord m;
    m.uid = row.Text(0);
    m.name = row.Text(1);
    // An unrecognised kind reads as a model instead of failing the row.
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

std::optional<recognition::FeatureSet> ReadFeatures(const Statement& row, int first, std::string_view uid,
                                                    std::string* error) {
    recognition::FeatureSet features;
    features.image_width = static_cast<int>(row.Int(first));
    features.image_height = static_cast<int>(row.Int(first + 1));
    auto points = recognition::DeserializePoints(row.Blob(first + 2));
    features.descriptors = row.Blob(first + 3);
    // Moved in before the check, so that Consistent judges the points together with the size and
    // descriptors.
    if (points) features.points = std::move(*points);
    if (!points || !features.Consistent()) {
        SetError(error, "corrupt features of marker " + std::string(uid));
        return std::nullopt;
    }
    return features;
}

std::optional<std::string> ReadMeta(Database& db, std::string_view key, std::string* error) {
    auto stmt = db.Prepare("SELECT value FROM meta WHERE key = ?1", error);
    if (!stmt || !stmt->Bind(1, key)) return std::nullopt;
    switch (stmt->Next()) {
        case Statement::Step::Row:
            return stmt->Text(0);
        case Statement::Step::Done:
            // A missing key sets an error here, unlike OneRow, which leaves `error` untouched when
            // there is no row.
            SetError(error, "missing " + std::string(key));
            return std::nullopt;
        case Statement::Step::Error:
            SetError(error, db.LastError());
            return std::nullopt;
    }
    return std::nullopt;
}

bool WriteMeta(Database& db, std::string_view key, std::string_view value, std::string* error) {
    auto stmt = db.Prepare(
        "INSERT INTO meta (key, value) VALUES (?1, ?2) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
        error);
    // Opens no transaction, so a caller writing several keys that belong together has to hold one
    // around the calls.
    if (!stmt || !stmt->Bind(1, key) || !stmt->Bind(2, value) || !stmt->Run()) {
        SetError(error, db.LastError());
        return false;
    }
    return true;
}

}  // namespace orbisto::server::store_rows

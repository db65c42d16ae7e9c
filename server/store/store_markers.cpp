// The markers: their records, features and quality ratings.
#include "server/store/store.h"

#include <algorithm>
#include <ctime>

#include "server/store/store_rows.h"

namespace orbisto::server {

using namespace store_rows;

// The && chain runs the steps in order and stops at the first failure, so Commit is reached after
// both the rows and the feed entry are written; a follower of the feed cannot see an Added entry
// without its marker. RecordChange comes late because on PostgreSQL it takes a lock that lasts
// until the transaction ends, and other marker changes wait for it.
bool Store::AddMarker(const MarkerRecord& m, const recognition::FeatureSet& features, std::string* error) {
    Transaction tx(db_);
    return InsertMarker(m, features, error) && RecordChange(m.uid, MarkerChange::Kind::Added, error) &&
           tx.Commit(error);
}

// Same order as AddMarker, with the rating written between the marker and the feed entry, so a
// rating that cannot be stored also keeps the marker from being committed.
bool Store::AddRatedMarker(const MarkerRecord& m, const recognition::FeatureSet& features,
                           const recognition::MarkerQuality& quality, std::string* error) {
    Transaction tx(db_);
    return InsertMarker(m, features, error) && WriteQuality(m.uid, quality, error) &&
           RecordChange(m.uid, MarkerChange::Kind::Added, error) && tx.Commit(error);
}

// Opens no transaction of its own: AddMarker and AddRatedMarker hold one around it, and it must
// stay inside such a transaction because it writes to two tables. The INSERT has no ON CONFLICT
// clause, so a uid already present makes Run fail instead of overwriting the existing marker.
bool Store::InsertMarker(const MarkerRecord& m, const recognition::FeatureSet& features, std::string* error) {
    // Checked before the first statement, so a bad feature set is refused without touching the
    // database.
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
    // A created_at of 0 means not set and becomes the current time; any other value, such as
    // 1700000000, is stored as given.
    const std::int64_t created = m.created_at != 0 ? m.created_at : static_cast<std::int64_t>(std::time(nullptr));
    // Optional values are stored as NULL instead of placeholders: an empty video_file, and both
    // special columns for any kind other than Special. The numbers follow the column list of the
    // INSERT, so a new column means renumbering here as well.
    bool ok =
        insert->Bind(1, m.uid) && insert->Bind(2, m.name) && insert->Bind(3, ContentKindName(m.kind)) &&
        insert->Bind(4, m.image_file) && (m.video_file.empty() ? insert->BindNull(5) : insert->Bind(5, m.video_file)) &&
        insert->Bind(6, m.aspect_mode) && insert->BindReal(7, m.placement.position.x) &&
        insert->BindReal(8, m.placement.position.y) && insert->BindReal(9, m.placement.position.z) &&
        insert->BindReal(10, m.placement.rotation.x) && insert->BindReal(11, m.placement.rotation.y) &&
        insert->BindReal(12, m.placement.rotation.z) && insert->BindReal(13, m.placement.scale.x) &&
        insert->BindReal(14, m.placement.scale.y) && insert->BindReal(15, m.placement.scale.z) &&
        (m.kind == ContentKind::Special ? insert->Bind(16, m.special_template) : insert->BindNull(16)) &&
        (m.kind == ContentKind::Special ? insert->Bind(17, std::int64_t{m.special_clip}) : insert->BindNull(17)) &&
        insert->Bind(18, created);
    if (!ok || !insert->Run()) {
        SetError(error, "cannot add marker: " + db_.LastError());
        return false;
    }
    return WriteFeatures(m.uid, features, error);
}

// Serves both new and existing markers: the upsert inserts the row for a new uid and overwrites
// all four values for a known one, so a uid has one features row. It checks consistency itself
// because UpdateMarker calls it without going through InsertMarker.
bool Store::WriteFeatures(std::string_view uid, const recognition::FeatureSet& features, std::string* error) {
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
    // Held in a named variable so that the serialised bytes still exist when Run executes the
    // statement.
    const auto points = recognition::SerializePoints(features.points);
    const bool ok = feat->Bind(1, uid) && feat->Bind(2, std::int64_t{features.image_width}) &&
                    feat->Bind(3, std::int64_t{features.image_height}) && feat->BindBlob(4, points) &&
                    feat->BindBlob(5, features.descriptors);
    if (!ok || !feat->Run()) {
        SetError(error, "cannot store marker features: " + db_.LastError());
        return false;
    }
    return true;
}

// An upsert like WriteFeatures, so rating a marker a second time replaces the first rating. It
// runs inside the caller's transaction.
bool Store::WriteQuality(std::string_view uid, const recognition::MarkerQuality& q, std::string* error) {
    auto stmt = db_.Prepare(
        "INSERT INTO marker_quality (uid, score, feature_count, coverage, distinctiveness, poor, advice) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (uid) DO UPDATE SET score = excluded.score, "
        "feature_count = excluded.feature_count, coverage = excluded.coverage, "
        "distinctiveness = excluded.distinctiveness, poor = excluded.poor, advice = excluded.advice",
        error);
    // Testing stmt first lets a failed Prepare end in the same error branch as a failed Bind or
    // Run. The poor flag is stored as 1 or 0, and FindQuality reads any non-zero value as true.
    const bool ok = stmt && stmt->Bind(1, uid) && stmt->Bind(2, std::int64_t{q.score}) &&
                    stmt->Bind(3, static_cast<std::int64_t>(q.feature_count)) && stmt->BindReal(4, q.coverage) &&
                    stmt->BindReal(5, q.distinctiveness) && stmt->Bind(6, std::int64_t{q.poor ? 1 : 0}) &&
                    stmt->Bind(7, q.advice) && stmt->Run();
    if (!ok) SetError(error, "cannot store the marker's rating: " + db_.LastError());
    return ok;
}

// A null `features` or `quality` leaves the stored one as it is. The UPDATE does not set
// created_at or seq, so an edited marker keeps its creation time and its place in registration
// order.
bool Store::UpdateMarker(const MarkerRecord& m, const recognition::FeatureSet* features,
                         const recognition::MarkerQuality* quality, std::string* error) {
    Transaction tx(db_);
    // Needed because an UPDATE that matches no row is not an SQL error: without this check an
    // unknown uid would go on to record an Edited change for a marker that does not exist.
    if (!FindMarker(m.uid, error)) return false;  // empty `error`: no such marker
    auto update = db_.Prepare(
        "UPDATE markers SET name = ?2, content_type = ?3, image_file = ?4, video_file = ?5, aspect_mode = ?6, "
        "pos_x = ?7, pos_y = ?8, pos_z = ?9, rot_x = ?10, rot_y = ?11, rot_z = ?12, scale_x = ?13, scale_y = ?14, "
        "scale_z = ?15, special_template = ?16, special_clip = ?17 WHERE uid = ?1",
        error);
    if (!update) return false;
    // When a marker changes from Special to another kind, the two special columns are set to NULL,
    // so the old template and clip do not linger.
    const bool special = m.kind == ContentKind::Special;
    const bool ok = update->Bind(1, m.uid) && update->Bind(2, m.name) && update->Bind(3, ContentKindName(m.kind)) &&
                    update->Bind(4, m.image_file) &&
                    (m.video_file.empty() ? update->BindNull(5) : update->Bind(5, m.video_file)) &&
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
    if (features != nullptr && !WriteFeatures(m.uid, *features, error)) return false;
    if (features != nullptr) {
        // Words of the old picture would describe the wrong features; they are made again for the new one.
        std::vector<std::uint16_t> touched;
        const bool dropped = DropWordPostings(db_, m.uid, error, &touched);
        // Done before `dropped` is tested, so the cached rows of the words reported so far are
        // forgotten even when the drop failed. If the transaction is then not committed, the cost
        // is reading those rows from the database again.
        ForgetWordRows(touched);
        if (!dropped) return false;
        // From here until SaveMarkerWords is called for this uid, the marker has no stored words:
        // ForEachMarkerEntry passes an empty list for it and ForEachMarkerWords leaves it out.
        auto stale = db_.Prepare("DELETE FROM marker_words WHERE uid = ?1", error);
        if (!stale || !stale->Bind(1, m.uid) || !stale->Run()) {
            SetError(error, "cannot update the marker's words: " + db_.LastError());
            return false;
        }
    }
    if (quality != nullptr && !WriteQuality(m.uid, *quality, error)) return false;
    return RecordChange(m.uid, MarkerChange::Kind::Edited, error) && tx.Commit(error);
}

std::optional<recognition::MarkerQuality> Store::FindQuality(std::string_view uid, std::string* error) {
    // Cleared first, so that a reason left by an earlier call cannot make a missing rating look
    // like a database error.
    SetError(error, {});
    auto stmt = db_.Prepare(
        "SELECT score, feature_count, coverage, distinctiveness, poor, advice FROM marker_quality WHERE uid = ?1",
        error);
    if (!stmt || !stmt->Bind(1, uid)) return std::nullopt;
    return OneRow(
        db_, *stmt,
        [](const Statement& row) {
            recognition::MarkerQuality q;
            q.score = static_cast<int>(row.Int(0));
            // A negative count is raised to 0 before the cast, since converting -1 to an unsigned
            // 64-bit size would give 18446744073709551615.
            q.feature_count = static_cast<std::size_t>(std::max<std::int64_t>(0, row.Int(1)));
            q.coverage = row.Real(2);
            q.distinctiveness = row.Real(3);
            q.poor = row.Int(4) != 0;
            q.advice = row.Text(5);
            return q;
        },
        error);
}

// Also the existence check of UpdateMarker and RemoveMarker, which return its nullopt to their
// callers with `error` untouched. It empties `error` at the start, so a caller must not expect an
// earlier reason to survive the call.
std::optional<MarkerRecord> Store::FindMarker(std::string_view uid, std::string* error) {
    SetError(error, {});
    auto stmt = db_.Prepare("SELECT " ORBISTO_MARKER_COLUMNS " FROM markers m WHERE m.uid = ?1", error);
    if (!stmt || !stmt->Bind(1, uid)) return std::nullopt;
    return OneRow(db_, *stmt, ReadMarker, error);
}

// Registration order comes from seq, which InsertMarker does not write and the database therefore
// assigns. Unlike FindMarker, this does not clear `error` first.
std::optional<std::vector<MarkerRecord>> Store::ListMarkers(std::string* error) {
    auto stmt = db_.Prepare("SELECT " ORBISTO_MARKER_COLUMNS " FROM markers m ORDER BY m.seq", error);
    if (!stmt) return std::nullopt;
    return AllRows(db_, *stmt, ReadMarker, error);
}

// The comparison is plain equality on a bound value, so a name such as "a%" matches that text and
// not a pattern. Names may be shared, hence a list where FindMarker gives one record.
std::optional<std::vector<MarkerRecord>> Store::MarkersNamed(std::string_view name, std::string* error) {
    auto stmt = db_.Prepare("SELECT " ORBISTO_MARKER_COLUMNS " FROM markers m WHERE m.name = ?1 ORDER BY m.seq", error);
    if (!stmt || !stmt->Bind(1, name)) return std::nullopt;
    return AllRows(db_, *stmt, ReadMarker, error);
}

// The record is read before the deletes, inside the same transaction, because it is the return
// value and can no longer be read afterwards. It is handed back after a successful Commit, so a
// caller holding a record knows the marker is gone.
std::optional<MarkerRecord> Store::RemoveMarker(std::string_view uid, std::string* error) {
    Transaction tx(db_);
    auto found = FindMarker(uid, error);
    if (!found) return std::nullopt;
    std::vector<std::uint16_t> touched;
    const bool dropped = DropWordPostings(db_, uid, error, &touched);
    // As in UpdateMarker, the cached rows are forgotten whether or not the drop succeeded.
    ForgetWordRows(touched);
    if (!dropped) return std::nullopt;
    auto del_words = db_.Prepare("DELETE FROM marker_words WHERE uid = ?1", error);
    if (!del_words || !del_words->Bind(1, uid) || !del_words->Run()) {
        SetError(error, "cannot remove marker: " + db_.LastError());
        return std::nullopt;
    }
    auto del_features = db_.Prepare("DELETE FROM marker_features WHERE uid = ?1", error);
    auto del_marker = db_.Prepare("DELETE FROM markers WHERE uid = ?1", error);
    // Both statements are prepared before either runs, so one that cannot be prepared is noticed
    // before these two deletes begin.
    if (!del_features || !del_marker) return std::nullopt;
    if (!del_features->Bind(1, uid) || !del_features->Run() || !del_marker->Bind(1, uid) || !del_marker->Run()) {
        SetError(error, "cannot remove marker: " + db_.LastError());
        return std::nullopt;
    }
    // The feed entry carries the uid itself, so followers can still learn which marker went after
    // its row has been deleted.
    if (!RecordChange(uid, MarkerChange::Kind::Removed, error) || !tx.Commit(error)) return std::nullopt;
    return found;
}

// Passes on one marker at a time instead of loading the whole table's features first. The inner
// join skips a marker that has no features row.
bool Store::ForEachMarkerFeatures(const std::function<void(const MarkerRecord&, recognition::FeatureSet&&)>& visit,
                                  std::string* error) {
    auto stmt = db_.Prepare("SELECT " ORBISTO_MARKER_COLUMNS
                            ", f.width, f.height, f.points, f.descriptors FROM markers m "
                            "JOIN marker_features f ON f.uid = m.uid ORDER BY m.seq",
                            error);
    if (!stmt) return false;
    return EachRow(
        db_, *stmt,
        [&](const Statement& row) {
            MarkerRecord marker = ReadMarker(row);
            // The feature columns follow the marker columns in the SELECT, so the marker column
            // count is also the index of f.width: with 3 marker columns at 0 to 2, width would be
            // at 3 and descriptors at 6. A change to the marker column list must keep that count
            // in step.
            auto features = ReadFeatures(row, kMarkerColumnCount, marker.uid, error);
            // Unreadable features stop this row before `visit`, but markers earlier in the order
            // have already been visited, so a caller that gets false may hold partial results.
            if (!features) return false;
            visit(marker, std::move(*features));
            return true;
        },
        error);
}

}  // namespace orbisto::server

// The change feed: every change to the markers in commit order, for servers that follow them.
#include "server/store/store.h"

#include <ctime>

#include "server/store/store_rows.h"

namespace orbisto::server {

using namespace store_rows;
namespace {

// Marker changes commit one at a time on PostgreSQL, so that sequence numbers commit in order and a
// follower that has seen change N has seen every change before it.
constexpr const char* kPostgresChangeLock = "SELECT pg_advisory_xact_lock(5051);";

}  // namespace

std::string_view MarkerChangeName(MarkerChange::Kind kind) {
    switch (kind) {
        case MarkerChange::Kind::Added:
            return "added";
        case MarkerChange::Kind::Removed:
            return "removed";
        case MarkerChange::Kind::Edited:
            return "edited";
    }
    return "edited";
}

bool Store::RecordChange(std::string_view uid, MarkerChange::Kind kind, std::string* error) {
    if (db_.dialect() == Dialect::PostgreSQL && !db_.ExecuteScript(kPostgresChangeLock, error)) return false;
    auto stmt = db_.Prepare("INSERT INTO marker_changes (uid, change, at) VALUES (?1, ?2, ?3)", error);
    if (!stmt || !stmt->Bind(1, uid) || !stmt->Bind(2, MarkerChangeName(kind)) ||
        !stmt->Bind(3, static_cast<std::int64_t>(std::time(nullptr))) || !stmt->Run()) {
        SetError(error, "cannot record the change: " + db_.LastError());
        return false;
    }
    // Delivered to every listening server when the transaction commits, not before.
    if (db_.dialect() == Dialect::PostgreSQL && !db_.ExecuteScript("NOTIFY orbisto_markers", error)) return false;
    return true;
}

std::optional<std::int64_t> Store::LatestChange(std::string* error) {
    auto stmt = db_.Prepare("SELECT COALESCE(MAX(seq), 0) FROM marker_changes", error);
    if (!stmt) return std::nullopt;
    if (stmt->Next() != Statement::Step::Row) {
        SetError(error, db_.LastError());
        return std::nullopt;
    }
    return stmt->Int(0);
}

std::optional<std::vector<MarkerChange>> Store::ChangesSince(std::int64_t seq, std::string* error) {
    auto stmt = db_.Prepare("SELECT seq, uid, change FROM marker_changes WHERE seq > ?1 ORDER BY seq", error);
    if (!stmt || !stmt->Bind(1, seq)) return std::nullopt;
    std::vector<MarkerChange> out;
    if (!EachRow(
            db_, *stmt,
            [&](const Statement& row) {
                const std::string change = row.Text(2);
                const auto kind = change == "added"     ? MarkerChange::Kind::Added
                                  : change == "removed" ? MarkerChange::Kind::Removed
                                                        : MarkerChange::Kind::Edited;
                out.push_back({row.Int(0), row.Text(1), kind});
                return true;
            },
            error))
        return std::nullopt;
    return out;
}

bool Store::WaitForChange(std::chrono::milliseconds timeout) {
    return db_.WaitForNotification("orbisto_markers", timeout);
}

}  // namespace orbisto::server

// Scan counts: per marker and day, and of ids no marker has.
#include "server/store/store.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "server/store/store_rows.h"

namespace orbisto::server {

using namespace store_rows;
namespace {

// The UTC day of a moment, YYYY-MM-DD (computed here, so that both engines store the same text).
std::string UtcDay(std::int64_t unix_seconds) {
    // For four-digit years this text sorts in date order, which the `day >= ?1` comparisons in
    // Stats depend on. 86400 gives 1970-01-02.
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
    return text;
}

}  // namespace

bool Store::CountScan(std::string_view id, std::string* error) {
    return CountScanAt(id, static_cast<std::int64_t>(std::time(nullptr)), error);
}

// A known id raises its running total and its row for the day; an unknown one raises only the
// day's shared tally. The lookup and the writes sit in one transaction, committed at the very end,
// so total and day row change together.
bool Store::CountScanAt(std::string_view id, std::int64_t now, std::string* error) {
    Transaction tx(db_);
    auto known = db_.Prepare("SELECT 1 FROM markers WHERE uid = ?1", error);
    if (!known || !known->Bind(1, id)) return false;
    const auto step = known->Next();
    if (step == Statement::Step::Error) {
        SetError(error, "cannot count scan: " + db_.LastError());
        return false;
    }
    const std::string day = UtcDay(now);
    bool ok = false;
    if (step == Statement::Step::Row) {
        auto total = db_.Prepare(
            "INSERT INTO scans (id, count) VALUES (?1, 1) "
            "ON CONFLICT (id) DO UPDATE SET count = scans.count + 1",
            error);
        // `now` is bound once as ?3 and serves as both first and last time. On a repeat the CASEs
        // keep the earlier and the later one, so scans may arrive out of order: a row with 100 and
        // 200 that gets a scan at 50 ends with 50 and 200.
        auto per_day = db_.Prepare(
            "INSERT INTO scan_days (uid, day, count, first_at, last_at) VALUES (?1, ?2, 1, ?3, ?3) "
            "ON CONFLICT (uid, day) DO UPDATE SET count = scan_days.count + 1, "
            "first_at = CASE WHEN excluded.first_at < scan_days.first_at THEN excluded.first_at ELSE "
            "scan_days.first_at END, "
            "last_at = CASE WHEN excluded.last_at > scan_days.last_at THEN excluded.last_at ELSE scan_days.last_at END",
            error);
        ok = total && per_day && total->Bind(1, id) && total->Run() && per_day->Bind(1, id) && per_day->Bind(2, day) &&
             per_day->Bind(3, now) && per_day->Run();
    } else {
        // The id itself is not stored: different unknown ids on one day all raise the same row.
        auto unknown = db_.Prepare(
            "INSERT INTO unknown_scan_days (day, count) VALUES (?1, 1) "
            "ON CONFLICT (day) DO UPDATE SET count = unknown_scan_days.count + 1",
            error);
        ok = unknown && unknown->Bind(1, day) && unknown->Run();
    }
    if (!ok) {
        SetError(error, "cannot count scan: " + db_.LastError());
        return false;
    }
    return tx.Commit(error);
}

// Makes an entry for every listed marker first, so that one without scans still appears with
// zeros, then adds the day rows to them. Totals cover only the days from `since_day` on, not all
// time.
std::optional<ScanStats> Store::Stats(std::string_view since_day, std::string* error) {
    ScanStats stats;
    auto markers = ListMarkers(error);
    if (!markers) return std::nullopt;
    std::map<std::string, std::size_t, std::less<>> slot;
    for (const auto& m : *markers) {
        // Holds an index, not a pointer, because push_back may move the vector's elements. It is
        // taken before the push, so the first marker gets 0.
        slot.emplace(m.uid, stats.markers.size());
        stats.markers.push_back({m.uid, m.name, 0, 0, 0, {}});
    }
    // An empty `since_day` becomes a text that sorts before any real day, so the same query then
    // returns all rows.
    const std::string since(since_day.empty() ? "0000-00-00" : since_day);
    auto days = db_.Prepare(
        "SELECT uid, day, count, first_at, last_at FROM scan_days WHERE day >= ?1 "
        "ORDER BY uid, day",
        error);
    if (!days || !days->Bind(1, since)) return std::nullopt;
    if (!EachRow(
            db_, *days,
            [&](const Statement& row) {
                const auto it = slot.find(row.Text(0));
                // The marker list and this query are separate reads, so a marker registered in
                // between can have rows but no slot; those are skipped.
                if (it == slot.end()) return true;
                MarkerScanStats& s = stats.markers[it->second];
                const std::int64_t count = row.Int(2);
                s.total += count;
                s.days.push_back({row.Text(1), count});
                const std::int64_t first = row.Int(3);
                // Zero means no time yet; without that test the minimum would stay at 0. The
                // maximum below needs no such test, as it starts from 0.
                if (s.first_at == 0 || first < s.first_at) s.first_at = first;
                s.last_at = std::max(s.last_at, row.Int(4));
                return true;
            },
            error))
        return std::nullopt;
    auto unknown = db_.Prepare("SELECT day, count FROM unknown_scan_days WHERE day >= ?1 ORDER BY day", error);
    if (!unknown || !unknown->Bind(1, since)) return std::nullopt;
    if (!EachRow(
            db_, *unknown,
            [&](const Statement& row) {
                stats.unknown_days.push_back({row.Text(0), row.Int(1)});
                stats.unknown_total += row.Int(1);
                return true;
            },
            error))
        return std::nullopt;
    return stats;
}

// The same count as the unknown branch of CountScanAt, for a caller that needs no marker lookup.
// It is a single statement, so it opens no transaction.
bool Store::CountUnknownScan(std::string* error) {
    auto unknown = db_.Prepare(
        "INSERT INTO unknown_scan_days (day, count) VALUES (?1, 1) "
        "ON CONFLICT (day) DO UPDATE SET count = unknown_scan_days.count + 1",
        error);
    if (!unknown || !unknown->Bind(1, UtcDay(static_cast<std::int64_t>(std::time(nullptr)))) || !unknown->Run()) {
        SetError(error, "cannot count scan: " + db_.LastError());
        return false;
    }
    return true;
}

std::optional<std::int64_t> Store::UnknownScans(std::string* error) {
    // SUM over no rows is NULL, which COALESCE turns into 0. The query therefore yields a row even
    // for an empty table, and any other step is a failure.
    auto stmt = db_.Prepare("SELECT COALESCE(SUM(count), 0) FROM unknown_scan_days", error);
    if (!stmt) return std::nullopt;
    if (stmt->Next() != Statement::Step::Row) {
        SetError(error, db_.LastError());
        return std::nullopt;
    }
    return stmt->Int(0);
}

std::optional<std::vector<ScanCount>> Store::ScanCounts(std::string* error) {
    // Reads the running totals, not the day rows. The id breaks ties, so equal counts come in a
    // fixed order.
    auto stmt = db_.Prepare("SELECT id, count FROM scans ORDER BY count DESC, id", error);
    if (!stmt) return std::nullopt;
    std::vector<ScanCount> out;
    if (!EachRow(
            db_, *stmt,
            [&](const Statement& row) {
                out.push_back({row.Text(0), row.Int(1)});
                return true;
            },
            error))
        return std::nullopt;
    return out;
}

}  // namespace orbisto::server

// The stats command: scans per marker and per day, as text or CSV.
#include "server/cli/cli_commands.h"

#include <ctime>
#include <iomanip>
#include <sstream>

namespace orbisto::server::commands {

namespace fs = std::filesystem;
namespace {

// The fixed shape is checked first because std::get_time alone is more lenient, for example about
// one-digit months. "2024-5-01" fails on its length, and "2024-13-01" has the right shape but
// fails on the month.
bool IsDay(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) return false;
    }
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%d");
    return !in.fail() && tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31;
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside
// it: a"b,c becomes "a""b,c".
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int Stats(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err) {
    // A missing option becomes an empty string, which skips the day check and goes to the store as
    // it is.
    const std::string since = p.Value("--since").value_or("");
    if (!since.empty() && !IsDay(since)) {
        err << "orbisto-server stats: --since takes a day as YYYY-MM-DD\n";
        return kUsage;
    }
    auto store = OpenStoreReadOnly(dir, err);
    if (!store) return kFailed;
    std::string error;
    auto stats = store->Stats(since, &error);
    if (!stats) {
        err << "orbisto-server stats: " << error << "\n";
        return kFailed;
    }
    // One row per marker and day, so a marker without days gives no row. Only the name goes
    // through CsvField; the other columns are written as they are.
    if (p.Flag("--csv")) {
        out << "uid,name,day,count\n";
        for (const auto& m : stats->markers) {
            for (const auto& d : m.days)
                out << m.uid << "," << CsvField(m.name) << "," << d.day << "," << d.count << "\n";
        }
        // The uid column stays empty here, and the leading comma keeps the row at four columns, as
        // in ",(unknown ids),2024-05-01,3".
        for (const auto& d : stats->unknown_days) out << ",(unknown ids)," << d.day << "," << d.count << "\n";
        return kOk;
    }
    for (const auto& m : stats->markers) {
        out << m.uid << "\t" << m.name << "\t" << m.total << "\t" << UtcTime(m.first_at) << "\t" << UtcTime(m.last_at)
            << "\n";
        for (const auto& d : m.days) out << "  " << d.day << "\t" << d.count << "\n";
    }
    out << "unknown ids\t" << stats->unknown_total << "\n";
    return kOk;
}

}  // namespace orbisto::server::commands

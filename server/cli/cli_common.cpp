// What the command groups share: opening the store, reading numbers, reporting missing videos.
#include "server/cli/cli_commands.h"

#include <ctime>
#include <system_error>

#include "server/common/decimal_text.h"
#include "server/http/request_policy.h"

namespace orbisto::server::commands {

namespace fs = std::filesystem;

std::optional<std::int64_t> ParseInteger(std::string_view text) {
    return ParseDecimal(text, 18);
}

// Opening with create off is for commands that need an existing store. The reason for a failure is
// written here, so callers just test the result and return kFailed.
std::optional<Store> OpenStore(const DataDir& dir, std::ostream& err) {
    std::string error;
    auto store = Store::OpenFor(dir, /*create=*/false, &error);
    if (!store) err << "orbisto-server: " << error << "\n";
    return store;
}

std::optional<Store> OpenStoreReadOnly(const DataDir& dir, std::ostream& err) {
    std::string error;
    auto store = Store::OpenReadOnlyFor(dir, &error);
    if (!store) err << "orbisto-server: " << error << "\n";
    return store;
}

// A name that IsSafeMediaName refuses counts as absent, and the test comes first so that such a
// name is never joined to the media folder. With the error_code overload a disk error also reads
// as absent instead of throwing.
bool VideoFilePresent(const DataDir& dir, const MarkerRecord& m) {
    std::error_code ec;
    return IsSafeMediaName(m.video_file) && fs::is_regular_file(dir.Media() / m.video_file, ec);
}

void WarnOfMissingVideo(const MarkerRecord& m, std::ostream& err) {
    err << "warning: marker " << m.uid << " (" << m.name << "): its video file " << m.video_file
        << " is missing from the media folder; the app cannot play it (give a new one with `edit " << m.uid
        << " --video F`)\n";
}

std::string UtcTime(std::int64_t unix_seconds) {
    // Zero and negative times stand for "never happened": 0 gives "-", while 86400 gives
    // "1970-01-02 00:00:00 UTC".
    if (unix_seconds <= 0) return "-";
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // With a four-digit year the text takes 23 characters and a terminator, so 32 bytes leave room
    // to spare.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

}  // namespace orbisto::server::commands

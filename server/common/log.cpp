// The server's log: timestamped lines on standard error, whole lines even from many threads.
#include "server/common/log.h"

#include "platform/json/printable_text.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace orbisto::server {
namespace {

std::atomic<bool> g_info_enabled{true};
std::mutex g_log_mutex;

void Write(const char* level, std::string_view text) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // Paths, names and error texts from clients are quoted here: a control character must not end
    // the line or forge another one.
    const std::string line = orbisto::text::PrintableLogEntry(text);
    std::lock_guard lock(g_log_mutex);
    std::fprintf(stderr, "%s %s %s\n", stamp, level, line.c_str());
}

}  // namespace

void LogInfo(std::string_view text) {
    if (g_info_enabled.load(std::memory_order_relaxed)) Write("info", text);
}

void LogError(std::string_view text) {
    Write("error", text);
}

void SetInfoLogEnabled(bool enabled) {
    g_info_enabled.store(enabled, std::memory_order_relaxed);
}

}  // namespace orbisto::server

// The server's log: timestamped lines on standard error, whole lines even from many threads.
#pragma once

#include <string_view>

namespace orbisto::server {

void LogInfo(std::string_view text);
void LogError(std::string_view text);
// Silences LogInfo (errors still show); for tests and benchmarks.
void SetInfoLogEnabled(bool enabled);

}  // namespace orbisto::server

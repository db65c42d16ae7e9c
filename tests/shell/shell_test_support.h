// Helpers shared by the shell tests: the base address pointed at a test server, a closed port, waiting.
#pragma once

#include "bootstrap/api/orbisto_api.h"

#include <chrono>
#include <functional>
#include <string>

namespace orbisto::shell::testing {

// Points OrbistoAPI::BaseUrl() at `url` for one test and forgets it afterwards.
class ScopedBaseUrl {
public:
    explicit ScopedBaseUrl(const std::string& url);
    ~ScopedBaseUrl() { OrbistoAPI::ResetBaseUrlForTests(); }
    ScopedBaseUrl(const ScopedBaseUrl&) = delete;
    ScopedBaseUrl& operator=(const ScopedBaseUrl&) = delete;
};

// A loopback port on which nothing listens any more.
int ClosedPort();

// Waits in real time until `done` holds; false after `timeout`.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// True once the shared transfer worker holds no transfer (every request finished or was released).
bool NoTransfersLeft(std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace orbisto::shell::testing

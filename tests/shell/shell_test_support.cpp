// Helpers shared by the shell tests.
#include "shell_test_support.h"

#include "platform/net/transfer_worker.h"
#include "support/http_test_server.h"

#include <gtest/gtest.h>

#include <thread>

namespace orbisto::shell::testing {

// Clears the base address first, so a value left from before cannot affect this one. EXPECT is
// used because an ASSERT cannot return from a constructor.
ScopedBaseUrl::ScopedBaseUrl(const std::string& url) {
    OrbistoAPI::ResetBaseUrlForTests();
    std::string error;
    EXPECT_TRUE(OrbistoAPI::SetBaseUrl(url, &error)) << error;
}

int ClosedPort() {
    orbisto::testing::HttpTestServer gone;
    return gone.port();
}

// The condition is tested before the clock, so it is checked at least once even with a zero
// timeout, and then about every 2 ms.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool NoTransfersLeft(std::chrono::milliseconds timeout) {
    return WaitFor([] { return net::detail::TransferWorker::Shared()->activeCount() == 0; }, timeout);
}

}  // namespace orbisto::shell::testing

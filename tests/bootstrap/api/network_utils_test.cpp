// The success rule for finished web requests.
#include "bootstrap/api/network_utils.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Stands in for a finished request: the rule reads only these two accessors.
struct FinishedRequest {
    bool networkError;
    int64_t code;
    bool isNetworkError() const { return networkError; }
    int64_t responseCode() const { return code; }
};

TEST(NetworkUtils, IsSuccessTable) {
    struct Case {
        bool networkError;
        int64_t code;
        bool success;
    };
    const Case cases[] = {
        {false, 200, true},
        {false, 0, true},
        {false, 201, false},
        {false, 204, false},
        {false, 301, false},
        {false, 404, false},
        {false, 500, false},
        {false, -1, false},
        {true, 0, false},
        {true, 200, false},
        {false, (int64_t{1} << 32) + 200, false},  // the whole 64-bit code counts, not its low bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NetworkUtils::IsSuccess(FinishedRequest{c.networkError, c.code}), c.success)
            << c.networkError << " " << c.code;
        EXPECT_EQ(NetworkUtils::IsSuccess(NetworkUtils::RequestOutcome{c.networkError, c.code}), c.success);
    }
}

}  // namespace

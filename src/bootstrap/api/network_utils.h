// The one success rule for finished web requests.
#pragma once

#include <concepts>
#include <cstdint>

namespace orbisto::net {
class WebRequest;
}

namespace NetworkUtils {

// The two facts of a finished request that the rule reads.
struct RequestOutcome {
    bool networkError = false;  // no connection, name not resolved, connection lost or aborted
    int64_t responseCode = 0;   // 0 when no HTTP status was received
};

// True when there was no network error and the code is 0 or exactly 200 (201, 204, ... are
// failures). Never fails.
constexpr bool IsSuccess(const RequestOutcome& outcome) {
    return !outcome.networkError && (outcome.responseCode == 0 || outcome.responseCode == 200);
}

// The rule for the platform's finished web request.
bool IsSuccess(const orbisto::net::WebRequest& request);

// The same rule for any other finished request object exposing isNetworkError() and responseCode().
template <class Request>
requires requires(const Request& r) {
    { r.isNetworkError() } -> std::convertible_to<bool>;
    { r.responseCode() } -> std::convertible_to<int64_t>;
}
bool IsSuccess(const Request& request) {
    return IsSuccess(
        RequestOutcome{static_cast<bool>(request.isNetworkError()), static_cast<int64_t>(request.responseCode())});
}

}  // namespace NetworkUtils

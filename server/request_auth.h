// Checks the credentials, signature and freshness of recognition queries, and refuses replays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/store.h"

// Supports: app id + API key match (constant time), HMAC-SHA256 signature over the canonical string
// of the recognition protocol, timestamp within the freshness window, and a memory of accepted
// signatures for the length of the window (a second use is refused). Thread guarantees: Check() may
// be called from any number of threads at once. The secret is never logged or returned.
namespace orbisto::server {

enum class AuthVerdict {
    Accepted,
    Refused,  // any credential, signature, freshness or replay failure: the caller says nothing more
    Busy,     // the replay memory is full: try later
};

struct SignedRequest {
    std::string_view app_id;
    std::string_view api_key;
    std::string_view timestamp;
    std::string_view signature;
    std::string_view method;
    std::string_view path;
    std::string_view body;
};

class RequestAuthenticator {
public:
    explicit RequestAuthenticator(Credentials credentials, std::size_t max_remembered = 200000);

    AuthVerdict Check(const SignedRequest& request, std::int64_t now_unix_seconds);

    // The signature a client with these credentials sends (used by tests and tools).
    static std::string Sign(std::string_view api_secret, std::string_view method, std::string_view path,
                            std::string_view timestamp, std::string_view body);

private:
    void ForgetExpired(std::int64_t now);

    Credentials credentials_;
    std::size_t max_remembered_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> seen_;  // signature -> timestamp it carried
    std::int64_t last_sweep_ = 0;
};

}  // namespace orbisto::server

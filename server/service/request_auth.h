// Checks the credentials, signature and freshness of recognition queries, and refuses replays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "server/store/store.h"

// Supports: app id + API key match (constant time), HMAC-SHA256 signature over the canonical string
// of the recognition protocol (nonce included), timestamp within the freshness window, and a memory
// of accepted nonces for the length of the window (a second use is refused). Verification and
// remembering are two steps, so that a nonce is recorded only once its body passed the caller's
// checks. Thread guarantees: every member may be called from any number of threads at once. The
// secret is never logged or returned.
namespace orbisto::server {

enum class AuthVerdict {
    Accepted,
    Refused,  // any credential, signature, freshness or replay failure: the caller says nothing more
};

struct SignedRequest {
    std::string_view app_id;
    std::string_view api_key;
    std::string_view timestamp;
    std::string_view nonce;
    std::string_view signature;
    std::string_view method;
    std::string_view path;
    std::string_view body;
};

// The nonces accepted within the freshness window, bounded in memory whatever clients send. Each
// owner (API key and client address) holds at most `per_owner` of them, dropping its own oldest
// beyond; when the memory is full, the owner that holds the most loses its oldest. So one client
// can fill only its own share, and never make the service refuse others.
class ReplayMemory {
public:
    ReplayMemory(std::size_t capacity, std::size_t per_owner);

    // False when `key` was remembered and its timestamp is still within the window; otherwise the
    // key is remembered for `owner` and true is returned.
    bool Remember(const std::string& key, const std::string& owner, std::int64_t timestamp, std::int64_t now);
    std::size_t Size() const { return seen_.size(); }

private:
    struct Entry {
        std::string owner;
        std::int64_t timestamp = 0;
    };
    void ForgetExpired(std::int64_t now);
    void DropOldestOf(const std::string& owner);
    void Resize(const std::string& owner, std::size_t before, std::size_t after);

    std::size_t capacity_;
    std::size_t per_owner_;
    std::unordered_map<std::string, Entry> seen_;
    std::unordered_map<std::string, std::deque<std::string>> by_owner_;  // keys in arrival order
    std::set<std::pair<std::size_t, std::string>> sizes_;                // (keys held, owner)
    std::int64_t last_sweep_ = 0;
};

class RequestAuthenticator {
public:
    explicit RequestAuthenticator(Credentials credentials, std::size_t max_remembered = 200000);

    // Credentials, signature and freshness; remembers nothing.
    AuthVerdict Verify(const SignedRequest& request, std::int64_t now_unix_seconds) const;
    // Records the nonce of a verified request for `client` (its address); Refused for a replay.
    AuthVerdict Remember(const SignedRequest& request, std::string_view client, std::int64_t now_unix_seconds);

    // The signature a client with these credentials sends (used by tests and tools).
    static std::string Sign(std::string_view api_secret, std::string_view method, std::string_view path,
                            std::string_view timestamp, std::string_view nonce, std::string_view body);

private:
    Credentials credentials_;
    std::mutex mutex_;
    ReplayMemory memory_;
};

}  // namespace orbisto::server

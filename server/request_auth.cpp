// Checks the credentials, signature and freshness of recognition queries, and refuses replays.
#include "server/request_auth.h"

#include "platform/ar/recognition_protocol.h"
#include "server/crypto.h"

namespace orbisto::server {

namespace protocol = ar::recognition;

// Accepts a signed query once. Check tests the credentials and the timestamp, recomputes the
// signature through Sign, and only then takes the mutex to look that signature up among those
// already accepted. ForgetExpired trims this shared memory and relies on Check holding the mutex.
RequestAuthenticator::RequestAuthenticator(Credentials credentials, std::size_t max_remembered)
    : credentials_(std::move(credentials)), max_remembered_(max_remembered) {}

std::string RequestAuthenticator::Sign(std::string_view api_secret, std::string_view method, std::string_view path,
                                       std::string_view timestamp, std::string_view body) {
    return HmacSha256Hex(api_secret, protocol::CanonicalString(method, path, timestamp, Sha256Hex(body)));
}

AuthVerdict RequestAuthenticator::Check(const SignedRequest& r, std::int64_t now) {
    // Every comparison runs whatever the outcome of the previous one, so timing tells nothing.
    bool ok = ConstantTimeEquals(r.app_id, credentials_.app_id);
    // The comparison stands left of `&& ok`, since on the right a false `ok` would short-circuit
    // it away.
    ok = ConstantTimeEquals(r.api_key, credentials_.api_key) && ok;
    const auto timestamp = protocol::ParseTimestamp(r.timestamp);
    ok = timestamp.has_value() && protocol::IsFresh(*timestamp, now) && ok;
    const std::string expected = Sign(credentials_.api_secret, r.method, r.path, r.timestamp, r.body);
    ok = ConstantTimeEquals(r.signature, expected) && ok;
    if (!ok) return AuthVerdict::Refused;

    std::lock_guard lock(mutex_);
    ForgetExpired(now);
    if (seen_.contains(expected)) return AuthVerdict::Refused;
    // With no room to remember the signature, accepting it would let a second use pass, so the
    // caller is put off instead.
    if (seen_.size() >= max_remembered_) return AuthVerdict::Busy;
    seen_.emplace(expected, *timestamp);
    return AuthVerdict::Accepted;
}

void RequestAuthenticator::ForgetExpired(std::int64_t now) {
    if (now == last_sweep_) return;  // at most one sweep per second
    last_sweep_ = now;
    const std::int64_t window = protocol::kFreshnessWindow.count();
    // An entry stamped exactly `now - window` is still kept.
    std::erase_if(seen_, [&](const auto& entry) { return entry.second < now - window; });
}

}  // namespace orbisto::server

// Checks the credentials, signature and freshness of recognition queries, and refuses replays.
#include "server/service/request_auth.h"

#include <algorithm>

#include "wire/recognition_protocol.h"
#include "server/common/crypto.h"

namespace orbisto::server {

namespace protocol = wire;

// Checks signed recognition queries in two steps and refuses a nonce that is already remembered.
// Verify reads only the credentials and takes no lock; Remember then records the nonce in
// ReplayMemory under the mutex, so callers run Verify first. ReplayMemory keeps three views of the
// same keys: seen_ finds a key, by_owner_ holds each owner's keys in arrival order, and sizes_
// ranks owners by how many they hold. Adding or dropping a key must change all three together.
ReplayMemory::ReplayMemory(std::size_t capacity, std::size_t per_owner)
    : capacity_(std::max<std::size_t>(1, capacity)), per_owner_(std::clamp<std::size_t>(per_owner, 1, capacity_)) {}

// A set orders its pairs by value, so a count cannot change in place: the old pair goes and the
// new one comes in. A count of 0 has no pair, so going from 1 to 0 only erases.
void ReplayMemory::Resize(const std::string& owner, std::size_t before, std::size_t after) {
    if (before > 0) sizes_.erase({before, owner});
    if (after > 0) sizes_.insert({after, owner});
}

void ReplayMemory::DropOldestOf(const std::string& owner) {
    auto it = by_owner_.find(owner);
    if (it == by_owner_.end() || it->second.empty()) return;
    const std::size_t before = it->second.size();
    seen_.erase(it->second.front());
    it->second.pop_front();
    Resize(owner, before, it->second.size());
    if (it->second.empty()) by_owner_.erase(it);
}

void ReplayMemory::ForgetExpired(std::int64_t now) {
    if (now == last_sweep_) return;  // at most one sweep per second
    last_sweep_ = now;
    // Age is measured from the timestamp the client signed, not from arrival; a key dated exactly
    // `oldest` is still kept.
    const std::int64_t oldest = now - protocol::kFreshnessWindow.count();
    for (auto it = by_owner_.begin(); it != by_owner_.end();) {
        auto& keys = it->second;
        const std::size_t before = keys.size();
        std::erase_if(keys, [&](const std::string& key) {
            const auto entry = seen_.find(key);
            if (entry == seen_.end() || entry->second.timestamp >= oldest) return false;
            seen_.erase(entry);
            return true;
        });
        // The new size is recorded before the owner's entry can be erased, because `it->first` is
        // gone afterwards.
        Resize(it->first, before, keys.size());
        it = keys.empty() ? by_owner_.erase(it) : std::next(it);
    }
}

bool ReplayMemory::Remember(const std::string& key, const std::string& owner, std::int64_t timestamp,
                            std::int64_t now) {
    ForgetExpired(now);
    // Tested before any eviction, so a repeated nonce costs no owner a remembered key.
    if (seen_.contains(key)) return false;
    if (by_owner_[owner].size() >= per_owner_) DropOldestOf(owner);
    if (seen_.size() >= capacity_ && !sizes_.empty()) {
        const std::string largest = std::prev(sizes_.end())->second;  // a copy: the entry goes away
        DropOldestOf(largest);
    }
    // Looked up afresh: the drops above may have erased this owner's entry, which would leave an
    // earlier reference dangling.
    auto& keys = by_owner_[owner];
    seen_.emplace(key, Entry{owner, timestamp});
    keys.push_back(key);
    Resize(owner, keys.size() - 1, keys.size());
    return true;
}

// One owner may hold a sixteenth of the memory: 200000 gives 12500, while 10 gives 0 and is raised
// to 1.
RequestAuthenticator::RequestAuthenticator(Credentials credentials, std::size_t max_remembered)
    : credentials_(std::move(credentials)), memory_(max_remembered, std::max<std::size_t>(1, max_remembered / 16)) {}

std::string RequestAuthenticator::Sign(std::string_view api_secret, std::string_view method, std::string_view path,
                                       std::string_view timestamp, std::string_view nonce, std::string_view body) {
    return HmacSha256Hex(api_secret, protocol::CanonicalString(method, path, timestamp, nonce, Sha256Hex(body)));
}

AuthVerdict RequestAuthenticator::Verify(const SignedRequest& r, std::int64_t now) const {
    // Every comparison runs whatever the outcome of the previous one, so timing tells nothing.
    bool ok = ConstantTimeEquals(r.app_id, credentials_.app_id);
    // The comparison stands left of `&& ok` because `&&` skips its right side once the left is
    // false.
    ok = ConstantTimeEquals(r.api_key, credentials_.api_key) && ok;
    const auto timestamp = protocol::ParseTimestamp(r.timestamp);
    ok = timestamp.has_value() && protocol::IsFresh(*timestamp, now) && ok;
    ok = protocol::IsValidNonce(r.nonce) && ok;
    const std::string expected = Sign(credentials_.api_secret, r.method, r.path, r.timestamp, r.nonce, r.body);
    ok = ConstantTimeEquals(r.signature, expected) && ok;
    return ok ? AuthVerdict::Accepted : AuthVerdict::Refused;
}

AuthVerdict RequestAuthenticator::Remember(const SignedRequest& r, std::string_view client, std::int64_t now) {
    const auto timestamp = protocol::ParseTimestamp(r.timestamp);
    if (!timestamp) return AuthVerdict::Refused;
    // The client address is part of the owner but not of the key, so a nonce sent again from
    // another address is still found.
    const std::string key = std::string(r.api_key) + '\n' + std::string(r.nonce);
    const std::string owner = std::string(r.api_key) + '\n' + std::string(client);
    std::lock_guard lock(mutex_);
    return memory_.Remember(key, owner, *timestamp, now) ? AuthVerdict::Accepted : AuthVerdict::Refused;
}

}  // namespace orbisto::server

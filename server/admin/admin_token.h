// The admin console's token: random, shown to the operator once, kept only as its SHA-256 digest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/store/store.h"

namespace orbisto::server {

// Makes a new token, replacing any earlier one, and returns it (the only time it is seen).
std::optional<std::string> RotateAdminToken(Store& store, std::string* error);

// Compares the digest of `presented` with the stored one in constant time; false for an empty token.
bool AdminTokenMatches(std::string_view presented, std::string_view stored_digest_hex);

}  // namespace orbisto::server

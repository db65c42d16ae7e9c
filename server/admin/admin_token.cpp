// The admin console's token: random, shown to the operator once, kept only as its SHA-256 digest.
#include "server/admin/admin_token.h"

#include "server/common/crypto.h"

namespace orbisto::server {

std::optional<std::string> RotateAdminToken(Store& store, std::string* error) {
    auto token = RandomHex(24);
    if (!token) {
        if (error != nullptr) *error = "the system's random generator failed";
        return std::nullopt;
    }
    if (!store.SaveAdminTokenDigest(Sha256Hex(*token), error)) return std::nullopt;
    return token;
}

bool AdminTokenMatches(std::string_view presented, std::string_view stored_digest_hex) {
    if (presented.empty() || stored_digest_hex.empty()) return false;
    return ConstantTimeEquals(Sha256Hex(presented), stored_digest_hex);
}

}  // namespace orbisto::server

// Digests, signatures, random identifiers and Base64 for the server, over OpenSSL.
#pragma once

#include "platform/json/base64.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Thread guarantees: every function is safe to call from any thread at the same time.
namespace orbisto::server {

// Lowercase hex SHA-256 of `data`.
std::string Sha256Hex(std::span<const std::uint8_t> data);
std::string Sha256Hex(std::string_view data);

// Lowercase hex HMAC-SHA256 of `message` keyed with `key`.
std::string HmacSha256Hex(std::string_view key, std::string_view message);

// Compares without an early exit, so timing does not tell how much of a secret matched.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// `count` bytes from the operating system's secure generator; nullopt if it failed.
std::optional<std::string> RandomBytes(std::size_t count);

// `bytes` random bytes as lowercase hex (2 * bytes characters); nullopt if the generator failed.
std::optional<std::string> RandomHex(std::size_t bytes);

// A random version-4 UUID in its 36-character text form; nullopt if the generator failed.
std::optional<std::string> RandomUuid();

// Standard Base64 (A-Z a-z 0-9 + /, with '=' padding): the one codec the app decodes with.
using text::Base64Encode;

}  // namespace orbisto::server

// Digests, signatures and random identifiers for the server, over OpenSSL.
#include "server/common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "wire/recognition_protocol.h"

namespace orbisto::server {
namespace {

// Writes two characters per byte, so a 32-byte digest becomes 64 characters.
std::string HexOf(const unsigned char* bytes, std::size_t size) {
    return wire::ToLowerHex(bytes, size);
}

}  // namespace

std::string Sha256Hex(std::span<const std::uint8_t> data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    return HexOf(digest, sizeof digest);
}

// Hands the same bytes to the span overload, so text and binary input with equal bytes have equal
// digests.
std::string Sha256Hex(std::string_view data) {
    return Sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
    // The buffer fits the largest digest OpenSSL has; HMAC sets `size` to the bytes really
    // written, 32 for SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
    static const unsigned char kEmpty = 0;
    const void* key_data = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
    if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size) == nullptr) {
        // Failure is reported as an empty string, which cannot be mistaken for a result, since
        // that has 64 characters.
        return {};
    }
    return HexOf(digest, size);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp takes one length for both buffers, so different lengths must be turned away
    // first. Only the contents are compared in constant time, not the lengths.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> RandomBytes(std::size_t count) {
    std::string out(count, '\0');
    if (count == 0) return out;
    // RAND_bytes returns 1 only on success; 0 and -1 both mean that the buffer must not be used.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) return std::nullopt;
    return out;
}

std::optional<std::string> RandomHex(std::size_t bytes) {
    auto raw = RandomBytes(bytes);
    if (!raw) return std::nullopt;
    return HexOf(reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
}

// Takes 16 random bytes and overwrites six bits with the fixed version and variant, which leaves
// 122 random bits. For example, 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
std::optional<std::string> RandomUuid() {
    auto raw = RandomBytes(16);
    if (!raw) return std::nullopt;
    auto* b = reinterpret_cast<unsigned char*>(raw->data());
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    const std::string hex = HexOf(b, 16);
    // Cuts the 32 hex characters into groups of 8, 4, 4, 4 and 12. Bytes 6 and 8 start at
    // characters 12 and 16, so they open the third and fourth groups.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

}  // namespace orbisto::server

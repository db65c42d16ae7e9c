// Recognition wire protocol: the one definition shared by the app's recogniser client and orbisto-server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Checklist of the protocol (standard library only, header-only, no state, safe from any thread):
//  - one query: POST <cloud_server><kQueryPath>, the camera frame (JPEG or PNG file bytes) as the raw
//    request body, Content-Type kContentTypeJpeg or kContentTypePng, at most kMaxBodyBytes;
//  - five headers: app id, API key, timestamp (decimal Unix seconds, UTC), nonce and signature;
//  - the nonce is fresh for every query, whatever the picture: IsValidNonce text, in practice
//    kNonceBytes random bytes as lowercase hex;
//  - signature = lowercase hex of HMAC-SHA256(key = API secret, message = CanonicalString(...)), where
//    the canonical string joins method, kQueryPath, the timestamp header text, the nonce and the
//    lowercase hex SHA-256 of the body with '\n'. The secret never travels in a query (neither in its
//    address nor in a header); the app receives it once, in the start-up configuration the content
//    server hands to every app (GET /api/config.php). So a valid signature shows that the sender holds
//    that shared secret and that the body and headers are the ones signed, not which app or person
//    sent them. Each side computes the digests with its own crypto library;
//  - the server refuses (401, same body for every cause) a missing or unknown app id / key, a bad
//    signature, a timestamp more than kFreshnessWindow away from its clock, and a nonce it has already
//    accepted within the window (replay); the same picture under a new nonce is a new query. A nonce
//    is remembered only once the body passed the server's checks;
//  - the server answers 429 to a client that has too many queries waiting, and to no one else;
//  - answer 200: {"status": "found"|"none", "targets": [{"uid", "name", "image", "image_type"}]}, where
//    "image" is the standard Base64 of the registered marker picture file (PNG or JPEG, named by
//    "image_type") so the client's tracker can load it; at most kMaxTargets entries, best match first;
//  - any other status: {"error": "<reason>"}; see ClassifyAnswer for how a client reads the status.
namespace orbisto::wire {

// Path of the query, appended to the service base address (cloud_server) and signed as it stands.
inline constexpr std::string_view kQueryPath = "/recognize/v1/query";
inline constexpr std::string_view kQueryMethod = "POST";

// Request headers (HTTP header names compare case-insensitively).
inline constexpr std::string_view kHeaderAppId = "X-Orbisto-App-Id";
inline constexpr std::string_view kHeaderApiKey = "X-Orbisto-Api-Key";
inline constexpr std::string_view kHeaderTimestamp = "X-Orbisto-Timestamp";
inline constexpr std::string_view kHeaderNonce = "X-Orbisto-Nonce";
inline constexpr std::string_view kHeaderSignature = "X-Orbisto-Signature";

// Body forms: the frame file itself, no multipart or JSON wrapping.
inline constexpr std::string_view kContentTypeJpeg = "image/jpeg";
inline constexpr std::string_view kContentTypePng = "image/png";
inline constexpr std::size_t kMaxBodyBytes = 4u * 1024u * 1024u;

// A request is fresh while |server clock - timestamp| <= window; tolerates phone clock skew.
inline constexpr std::chrono::seconds kFreshnessWindow{300};

// Answer keys and values.
inline constexpr std::string_view kKeyStatus = "status";
inline constexpr std::string_view kKeyTargets = "targets";
inline constexpr std::string_view kKeyUid = "uid";
inline constexpr std::string_view kKeyName = "name";
inline constexpr std::string_view kKeyImage = "image";
inline constexpr std::string_view kKeyImageType = "image_type";
inline constexpr std::string_view kKeyError = "error";
inline constexpr std::string_view kStatusFound = "found";
inline constexpr std::string_view kStatusNone = "none";
inline constexpr std::size_t kMaxTargets = 5;

// Random bytes in a client's nonce (sent as 2 * kNonceBytes hex characters).
inline constexpr std::size_t kNonceBytes = 16;

// A nonce is 16 to 64 characters of letters, digits, '-' and '_'.
inline bool IsValidNonce(std::string_view nonce) {
    if (nonce.size() < 16 || nonce.size() > 64) return false;
    for (char c : nonce) {
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The message that is signed. `timestamp` and `nonce` are the exact header texts; `body_sha256_hex`
// is lowercase.
inline std::string CanonicalString(std::string_view method, std::string_view path, std::string_view timestamp,
                                   std::string_view nonce, std::string_view body_sha256_hex) {
    std::string out;
    out.reserve(method.size() + path.size() + timestamp.size() + nonce.size() + body_sha256_hex.size() + 4);
    out.append(method).append("\n").append(path).append("\n").append(timestamp).append("\n");
    out.append(nonce).append("\n").append(body_sha256_hex);
    return out;
}

// Lowercase hex of a digest (or any bytes).
inline std::string ToLowerHex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return out;
}

// The timestamp header text for a Unix time in seconds.
inline std::string FormatTimestamp(std::int64_t unix_seconds) {
    return std::to_string(unix_seconds);
}

// Parses the timestamp header: 1 to 18 decimal digits, nothing else (no sign, no spaces).
inline std::optional<std::int64_t> ParseTimestamp(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Whether a request timestamp lies within the freshness window around `now_unix_seconds`.
inline bool IsFresh(std::int64_t timestamp, std::int64_t now_unix_seconds) {
    const std::int64_t window = kFreshnessWindow.count();
    return timestamp >= now_unix_seconds - window && timestamp <= now_unix_seconds + window;
}

// The full query address for a service base address, with exactly one '/' between them.
inline std::string QueryUrl(std::string_view cloud_server) {
    while (!cloud_server.empty() && cloud_server.back() == '/') cloud_server.remove_suffix(1);
    std::string out(cloud_server);
    out.append(kQueryPath);
    return out;
}

// How a client reads an answer, in the recogniser's own result terms.
enum class AnswerKind {
    TargetsFound,        // 200 with at least one target
    NoTargetsFound,      // 200 with an empty list
    Reconnecting,        // no answer (network error) or 5xx: try again later
    ProtocolError,       // 400, 401, 413, 415 or a malformed 200 body: the request or credentials are wrong
    AccessLimitReached,  // 429: the service refuses more queries for now
};

// `http_status` 0 means no answer was received. `target_count` is only read for 200.
inline AnswerKind ClassifyAnswer(int http_status, std::size_t target_count) {
    if (http_status == 0 || http_status >= 500) return AnswerKind::Reconnecting;
    if (http_status == 429) return AnswerKind::AccessLimitReached;
    if (http_status == 200) return target_count > 0 ? AnswerKind::TargetsFound : AnswerKind::NoTargetsFound;
    return AnswerKind::ProtocolError;
}

}  // namespace orbisto::wire

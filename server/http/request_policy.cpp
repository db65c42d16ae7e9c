// Rules for what outside input may name: media files, redirect targets, ids and raw query values.
#include "server/http/request_policy.h"

#include <algorithm>
#include <cctype>

namespace orbisto::server {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool HasControlOrSpace(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" passes.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = HexValue(text[i + 1]);
        const int lo = HexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, a slash.
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::nullopt;
        out.push_back(c);
        // Skips the two digits; the loop's own step skips the '%'. Decoded output is not scanned
        // again, so "%2541" yields "%41".
        i += 2;
    }
    return out;
}

std::optional<std::string> RawQueryValue(std::string_view target, std::string_view key) {
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    const std::string_view query = target.substr(q + 1);
    const std::string prefix = std::string(key) + "=";
    if (query.substr(0, prefix.size()) == prefix) return PercentDecode(query.substr(prefix.size()));
    // The leading '&' ties the match to the start of a parameter name: "id" does not match inside
    // "&uid=5".
    const std::string inner = "&" + prefix;
    const std::size_t at = query.find(inner);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = query.substr(at + inner.size());
    // For the last parameter find returns npos, and substr then keeps the whole rest.
    value = value.substr(0, value.find('&'));
    return PercentDecode(value);
}

// With no slash and no leading dot allowed, a name can be neither "..", nor a hidden file, nor a
// path into another directory. Names over 200 bytes are refused.
bool IsSafeMediaName(std::string_view name) {
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
    });
}

std::optional<std::string> RedirectTarget(std::string_view link, std::string* reason) {
    auto refuse = [&](const char* why) -> std::optional<std::string> {
        if (reason != nullptr) *reason = why;
        return std::nullopt;
    };
    if (link.empty()) return refuse("no link given");
    if (link.size() > 2048) return refuse("link too long");
    if (HasControlOrSpace(link)) return refuse("the link holds spaces or control characters");
    std::string lower(link.substr(0, 8));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    std::size_t rest = 0;
    if (lower.rfind("http://", 0) == 0) {
        rest = 7;
    } else if (lower.rfind("https://", 0) == 0) {
        rest = 8;
    } else {
        return refuse("only http and https links are forwarded");
    }
    const std::string_view authority = link.substr(rest, link.substr(rest).find_first_of("/?#"));
    const std::string_view host =
        authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.find('@') + 1);
    if (host.empty() || host.front() == ':' || authority.find('\\') != std::string_view::npos) {
        return refuse("the link has no host");
    }
    return std::string(link);
}

std::string PrintableForLog(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Backslash is escaped as well, so that a literal \x0a in the text cannot pass for an
        // escaped newline. Bytes from 0x80 up go through unchanged, which keeps UTF-8 readable.
        if (u < 0x20 || u == 0x7f || c == '\\') {
            // The high four bits pick the first digit and the low four the second: a newline,
            // 0x0a, becomes \x0a.
            out.append("\\x").push_back(kDigits[u >> 4]);
            out.push_back(kDigits[u & 0x0f]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Unlike HasControlOrSpace, this lets spaces through. The unsigned cast keeps UTF-8 bytes
// acceptable: as negative chars they would count as below 0x20.
bool IsAcceptableId(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdLength) return false;
    return std::none_of(id.begin(), id.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

}  // namespace orbisto::server

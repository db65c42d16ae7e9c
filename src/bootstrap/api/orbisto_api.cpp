// Base address handling and endpoint address building.
#include "bootstrap/api/orbisto_api.h"
#include "wire/content_service.h"

#include "platform/json/url_encoding.h"
#include "platform/runtime/log.h"

#include <cassert>
#include <charconv>
#include <mutex>

namespace OrbistoAPI {

namespace {

// The one address of the process: `mutex` guards both other members, and `fixed` turns true at the
// first BaseUrl() and blocks SetBaseUrl() until ResetBaseUrlForTests() clears it.
struct BaseAddress {
    std::mutex mutex;
    std::string url{kDefaultBaseUrl};
    bool fixed = false;
};

// Built on the first call, which C++ makes thread-safe, so it also works from another file's
// static initialiser.
BaseAddress& Address() {
    static BaseAddress address;
    return address;
}

// Plain ASCII ranges: std::isalnum would depend on the locale and is undefined for negative char
// values.
bool IsAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsHostNameChar(char c) {
    return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Accepts '%' as a character only; NormalizeBaseUrl() checks the two hex digits after it. Spaces,
// control characters and non-ASCII bytes fall to the default and are refused.
bool IsPathChar(char c) {
    if (IsAlnum(c)) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '/':
        case ':':
        case '@':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case '%':
            return true;
        default:
            return false;
    }
}

// Lets each check report and leave in one statement; a null `error` just drops the reason.
std::optional<std::string> Fail(std::string* error, std::string reason) {
    if (error) *error = std::move(reason);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> NormalizeBaseUrl(std::string_view url, std::string* error) {
    constexpr std::string_view kScheme = "http://";
    // Keeps url[i] in the loop below within bounds.
    if (url.size() < kScheme.size()) return Fail(error, "base address must start with http://");
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char c = url[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kScheme[i]) return Fail(error, "base address must start with http://");
    }
    std::string_view rest = url.substr(kScheme.size());
    const std::size_t pathStart = rest.find('/');
    const std::string_view authority = rest.substr(0, pathStart);
    std::string_view path = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);

    // Looks at the authority alone; an '@' in the path is allowed.
    if (authority.find('@') != std::string_view::npos) return Fail(error, "base address must not hold user info");

    std::string_view host;
    std::string_view port;
    // Brackets are handled first because the colons inside them do not start a port: "[::1]:8080"
    // gives the host "[::1]", brackets kept, and the port "8080".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return Fail(error, "base address has an unclosed [IPv6] host");
        host = authority.substr(0, close + 1);
        const std::string_view inner = host.substr(1, host.size() - 2);
        if (inner.empty()) return Fail(error, "base address has no host");
        for (char c : inner) {
            if (!IsHex(c) && c != ':' && c != '.') return Fail(error, "base address has an invalid IPv6 host");
        }
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Fail(error, "base address has text after its host");
            port = after.substr(1);
            if (port.empty()) return Fail(error, "base address has an empty port");
        }
    } else {
        // Splits at the first colon, so "box:1:2" yields the port "1:2", which the number check
        // below refuses.
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return Fail(error, "base address has an empty port");
        }
        if (host.empty()) return Fail(error, "base address has no host");
        for (char c : host) {
            if (!IsHostNameChar(c)) return Fail(error, "base address has an invalid host name");
        }
    }

    int portNumber = kDefaultPort;
    // An empty port here means that none was written, since "box:" has already been refused; the
    // default then stays.
    if (!port.empty()) {
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
        // The `end` comparison refuses trailing text such as "80a", `ec` catches no digits or a
        // number too large for int, and the range test catches 0, negatives and 65536 upwards.
        if (ec != std::errc{} || end != port.data() + port.size() || portNumber < 1 || portNumber > 65535) {
            return Fail(error, "base address has an invalid port");
        }
    }

    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '?' || c == '#') return Fail(error, "base address must not hold a query or fragment");
        if (!IsPathChar(c)) return Fail(error, "base address has an invalid character in its path");
        // Both digits must lie inside the path: in "/a%2" the '%' is at index 2 of 4 characters,
        // so i + 2 reaches the size and the escape is refused before path[i + 2] is read.
        if (c == '%' && (i + 2 >= path.size() || !IsHex(path[i + 1]) || !IsHex(path[i + 2]))) {
            return Fail(error, "base address has an invalid percent escape in its path");
        }
    }

    std::string normalized = "http://";
    normalized += host;
    normalized += ':';
    normalized += std::to_string(portNumber);
    normalized += path.empty() ? std::string_view("/") : path;
    // The endpoint functions append their paths without a separator and rely on this slash.
    if (normalized.back() != '/') normalized += '/';
    // Clears what an earlier failure may have left in the caller's string.
    if (error) error->clear();
    return normalized;
}

// Marks the address as fixed and copies it under one lock, so no SetBaseUrl() can slip in between.
std::string BaseUrl() {
    BaseAddress& a = Address();
    std::lock_guard lock(a.mutex);
    a.fixed = true;
    return a.url;
}

bool SetBaseUrl(std::string_view url, std::string* error) {
    BaseAddress& a = Address();
    std::lock_guard lock(a.mutex);
    // Comes before the validation, so once the address is fixed even the same address is refused.
    if (a.fixed) {
        assert(!"OrbistoAPI::SetBaseUrl(): BaseUrl() was already used; choose the address before starting the app");
        orbisto::rt::Log::Error("OrbistoAPI::SetBaseUrl(): the base address is already in use and stays " + a.url);
        if (error) *error = "the base address is already in use";
        return false;
    }
    // Runs with the mutex held, which is fine as NormalizeBaseUrl() never calls Address(). An
    // invalid address leaves `url` and `fixed` untouched, and the caller may try again.
    auto normalized = NormalizeBaseUrl(url, error);
    if (!normalized) return false;
    a.url = std::move(*normalized);
    return true;
}

// Building this address counts as the first use of the base address and fixes it.
std::string MarkerDataUrl(std::string_view uid) {
    return BaseUrl() + std::string(orbisto::wire::kMarkerContentPath) + "?" + std::string(orbisto::wire::kIdKey) + "=" +
           orbisto::text::PercentEncodeQueryValue(uid);
}

// The whole link becomes one value: "a&b=c" is sent as "a%26b%3Dc". This also fixes the base
// address.
std::string RedirectUrl(std::string_view link) {
    return BaseUrl() + std::string(orbisto::wire::kRedirectPath) + "?" + std::string(orbisto::wire::kLinkKey) + "=" +
           orbisto::text::PercentEncodeQueryValue(link);
}

// Does not touch the base address or fix it. No slash is inserted, so `host` has to bring its own.
std::string ScanNumUrl(std::string_view host, std::string_view id) {
    return std::string(host) + std::string(orbisto::wire::kScanCountPath) + "?" + std::string(orbisto::wire::kIdKey) + "=" +
           orbisto::text::PercentEncodeQueryValue(id);
}

// Strings handed out earlier by BaseUrl() are copies and keep the old address.
void ResetBaseUrlForTests() {
    BaseAddress& a = Address();
    std::lock_guard lock(a.mutex);
    a.url = std::string(kDefaultBaseUrl);
    a.fixed = false;
}

}  // namespace OrbistoAPI

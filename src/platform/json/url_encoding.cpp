// Percent-encoding of query values and of unsafe characters in URLs.
#include "platform/json/url_encoding.h"

namespace orbisto::text {

namespace {

// Replaces bytes by "%" and two of these digits in one shared pass, PercentEncode, while a
// predicate decides which bytes stay. The query variant keeps a short list of characters; the URL
// variant drops a short list and keeps the rest.
constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool IsUnsafeInUrl(unsigned char c) {
    // The lower bound takes in the space together with the controls.
    if (c <= 0x20 || c >= 0x7F) return true;
    switch (c) {
        case '"':
        case '<':
        case '>':
        case '\\':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
            return true;
        default:
            return false;
    }
}

template <typename KeepPredicate>
std::string PercentEncode(std::string_view text, KeepPredicate keep) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Plain char may be signed; without the cast a byte such as 0xC3 could give a negative
        // index into kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (keep(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace

// "a b&c" becomes "a%20b%26c". "%" is encoded as well, so encoding a value twice changes it: "%20"
// turns into "%2520".
std::string PercentEncodeQueryValue(std::string_view value) {
    return PercentEncode(value, IsUnreserved);
}

std::string EncodeUnsafeUrlCharacters(std::string_view url) {
    return PercentEncode(url, [](unsigned char c) { return !IsUnsafeInUrl(c); });
}

}  // namespace orbisto::text

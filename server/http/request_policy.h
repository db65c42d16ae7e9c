// Rules for what outside input may name: media files, redirect targets, ids and raw query values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Thread guarantees: stateless.
namespace orbisto::server {

// Decodes %XX escapes; nullopt for a malformed escape or an encoded NUL. '+' stays '+'.
std::optional<std::string> PercentDecode(std::string_view text);

// The value of `key` in a raw request target ("/path?key=value..."), when `key` is the first
// parameter: everything after "key=" is the value, '&' included, since clients append values
// unescaped. Otherwise the value up to the next '&'. nullopt when absent or malformed.
std::optional<std::string> RawQueryValue(std::string_view target, std::string_view key);

// A media file name is one path segment of letters, digits, '.', '-' and '_', not starting with '.'.
bool IsSafeMediaName(std::string_view name);

// The redirect target for a link: absolute http or https URL with a host, without whitespace or
// control characters. nullopt (with the reason) otherwise.
std::optional<std::string> RedirectTarget(std::string_view link, std::string* reason);

// Outside text made safe for one log line: control characters, DEL and backslash become \xNN, so
// a request cannot end a line or forge another.
std::string PrintableForLog(std::string_view text);

// Ids (marker uids, scan ids) are data of at most kMaxIdLength bytes, without control characters.
inline constexpr std::size_t kMaxIdLength = 256;
bool IsAcceptableId(std::string_view id);

}  // namespace orbisto::server

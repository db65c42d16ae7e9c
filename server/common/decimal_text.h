// Whole numbers typed by an operator (command-line options, admin form fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orbisto::server {

// An optional '-' and decimal digits, `max_chars` characters at most (so the value cannot overflow for
// `max_chars` up to 18); nullopt for anything else.
inline std::optional<std::int64_t> ParseDecimal(std::string_view text, std::size_t max_chars) {
    if (text.empty() || text.size() > max_chars) return std::nullopt;
    std::size_t at = text[0] == '-' ? 1 : 0;
    if (at == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return std::nullopt;
        value = value * 10 + (text[at] - '0');
    }
    return text[0] == '-' ? -value : value;
}

}  // namespace orbisto::server

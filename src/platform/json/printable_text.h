// Escaping of control characters in text that came from outside, before it is printed or logged.
#pragma once

#include <string>
#include <string_view>

namespace orbisto::text {

// Supports:
//  [x] C0 controls and DEL as "\r", "\t", "\n" or "\xNN"; C1 controls written in UTF-8 (U+0080..U+009F)
//      as "\u0080".."\u009f"; a backslash stays a single backslash
//  [x] every other byte unchanged (UTF-8 letters, invalid UTF-8 included)
// Pure; any thread.

// One line: every control character escaped, the line break included. For texts from a peer that
// are placed inside a line of our own (status lines, error texts, paths).
std::string EscapeControlCharacters(std::string_view text);

// A log entry for a line-oriented sink: control characters escaped as above, except that a line break
// stays a line break and the line after it is indented by two spaces, so that no text, whatever it
// holds, can start a line of its own that passes for another entry. Tabs stay.
std::string PrintableLogEntry(std::string_view text);

}  // namespace orbisto::text

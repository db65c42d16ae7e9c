// Control-character escaping for log lines.
#include "platform/json/printable_text.h"

namespace orbisto::text {

namespace {

// Makes text printable by walking its bytes once and replacing control characters with visible
// escapes built from these digits. Both public functions share that walk and differ just in the
// LineBreaks mode they pass.
constexpr char kHex[] = "0123456789abcdef";

void AppendEscaped(std::string& out, unsigned char c) {
    switch (c) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            out += "\\x";
            // The high four bits come first: byte 0x1B becomes "\x1b".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
    }
}

enum class LineBreaks { Escape, Indent };

std::string Printable(std::string_view text, LineBreaks breaks) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // These two cases must precede the general control test, which would otherwise escape the
        // line break and tab too. A carriage return still gets escaped in both modes.
        if (breaks == LineBreaks::Indent && c == '\n') {
            out += "\n  ";
        } else if (breaks == LineBreaks::Indent && c == '\t') {
            out.push_back('\t');
        } else if (c < 0x20 || c == 0x7F) {
            AppendEscaped(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // A C1 control in UTF-8: some terminals act on it like an escape sequence.
            const auto low = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out.push_back(kHex[low >> 4]);
            out.push_back(kHex[low & 0x0F]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace

std::string EscapeControlCharacters(std::string_view text) {
    return Printable(text, LineBreaks::Escape);
}

std::string PrintableLogEntry(std::string_view text) {
    return Printable(text, LineBreaks::Indent);
}

}  // namespace orbisto::text

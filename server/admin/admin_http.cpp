// Requests and answers of the admin API in plain types, independent of the HTTP library that carries them.
#include "server/admin/admin_http.h"

#include <algorithm>
#include <cctype>

namespace orbisto::server {
namespace {

// Lowers a copy, for names that are compared without regard to case. Values such as a boundary or
// file name never pass through here, so their case survives.
std::string Lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters because std::tolower is undefined for negative values,
    // which a byte above 127 becomes where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return out;
}

// Returns a view into the caller's text, so the result must not outlive it. Only spaces and tabs
// go; line breaks stay.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The value of `key` among "; key=value" parameters of a header, quotes removed.
std::optional<std::string> HeaderParameter(std::string_view header, std::string_view key) {
    // Whatever precedes the first semicolon is the main value and is never matched. `key` must be
    // lower case, since only the header's side is lowered.
    std::size_t at = header.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = header.substr(at + 1);
        const std::size_t next = rest.find(';');
        std::string_view item = Trim(rest.substr(0, next));
        const std::size_t eq = item.find('=');
        if (eq != std::string_view::npos && Lower(Trim(item.substr(0, eq))) == key) {
            std::string_view value = Trim(item.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        // `next` counts from at + 1, so this turns it back into a position in `header`. In
        // "a;b=1;c=2", at is 1 and next is 3, giving 5, the second semicolon.
        at = next == std::string_view::npos ? next : at + 1 + next;
    }
    return std::nullopt;
}

// Returns 0 to 15, or -1 for a character that is no hex digit, which Decode tests before it
// combines two digits.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in one pass, so "%2541" gives "%41" and not "A". A broken or cut-off escape is no error:
// "100%" and "%2G" come out unchanged.
std::string Decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// An absent header and an empty one both give an empty string. The lookup relies on the map's keys
// being in lower case already.
std::string AdminRequest::Header(std::string_view name) const {
    const auto it = headers.find(Lower(name));
    return it == headers.end() ? std::string() : it->second;
}

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
    if (Lower(Trim(content_type.substr(0, content_type.find(';')))) != "multipart/form-data") return std::nullopt;
    auto boundary = HeaderParameter(content_type, "boundary");
    // Accepts 1 to 200 characters. An empty boundary would reduce the delimiter to a bare "--".
    if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
    return boundary;
}

// Expects the header block without its final blank line, so the last line may lack a CRLF. Fields
// are filled as lines are read, so `part` can be partly written when this returns false.
bool ParsePartHeaders(std::string_view headers, FormPart* part) {
    while (!headers.empty()) {
        const std::size_t eol = headers.find("\r\n");
        const std::string_view line = headers.substr(0, eol);
        headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        const std::string name = Lower(Trim(line.substr(0, colon)));
        const std::string_view value = Trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            part->name = HeaderParameter(value, "name").value_or("");
            part->filename = HeaderParameter(value, "filename").value_or("");
        } else if (name == "content-type") {
            part->content_type = std::string(value);
        }
    }
    return !part->name.empty();
}

// Each turn of the loop starts with `at` on a delimiter, and the only successful exit is the
// closing one. Text before the first delimiter and after the closing one is ignored.
std::optional<std::vector<FormPart>> ParseMultipart(std::string_view content_type, std::string_view body) {
    const auto boundary = MultipartBoundary(content_type);
    if (!boundary) return std::nullopt;
    const std::string delimiter = "--" + *boundary;
    std::size_t at = body.find(delimiter);
    if (at == std::string_view::npos) return std::nullopt;
    std::vector<FormPart> parts;
    for (;;) {
        at += delimiter.size();
        if (body.substr(at, 2) == "--") return parts;  // the closing delimiter
        if (body.substr(at, 2) != "\r\n") return std::nullopt;
        at += 2;
        const std::size_t headers_end = body.find("\r\n\r\n", at);
        if (headers_end == std::string_view::npos) return std::nullopt;
        FormPart part;
        if (!ParsePartHeaders(body.substr(at, headers_end - at), &part)) return std::nullopt;
        const std::size_t data_start = headers_end + 4;
        // A delimiter is followed by CRLF or by "--" (the last); anything else is still data.
        const std::string marker = "\r\n" + delimiter;
        std::size_t next = body.find(marker, data_start);
        while (next != std::string_view::npos) {
            const std::string_view after = body.substr(next + marker.size(), 2);
            if (after == "\r\n" || after == "--") break;
            // Resumes one byte further on, so a real delimiter starting inside the rejected match
            // is still found.
            next = body.find(marker, next + 1);
        }
        if (next == std::string_view::npos) return std::nullopt;
        // The CRLF before a delimiter belongs to the delimiter, so it is left out of the data,
        // while line breaks within the data are kept.
        part.data = std::string(body.substr(data_start, next - data_start));
        parts.push_back(std::move(part));
        // Skips only the CRLF, leaving `at` on the dashes that the top of the loop steps over.
        at = next + 2;
    }
}

// Splits on '&' and '=' before decoding, so escaped separators stay inside a value: "a=x%26y&b=2"
// gives "x&y" for a. The first match wins, and a key without '=' counts as present with an empty
// value.
std::optional<std::string> QueryParameter(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t eq = item.find('=');
        if (Decode(item.substr(0, eq)) == key) {
            return eq == std::string_view::npos ? std::string() : Decode(item.substr(eq + 1));
        }
    }
    return std::nullopt;
}

}  // namespace orbisto::server

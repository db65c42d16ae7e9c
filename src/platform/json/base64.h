// Text codecs for server answers: standard Base64, ASCII decoding and character reversal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Supports:
//  - Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and "=" padding;
//    whitespace (space, tab, CR, LF, FF, VT) anywhere in the text is skipped;
//  - decoding in place, inside the text's own buffer, so that a large answer needs no second buffer;
//  - ASCII decoding where every byte above 127 becomes "?";
//  - reversing a text byte by byte (the texts it is used on are ASCII).
// All functions are pure and safe to call from any thread.

namespace orbisto::text {

// Decodes Base64. Fails (none) on any character outside the alphabet and whitespace, on a length
// (whitespace not counted) that is not a multiple of 4, and on "=" anywhere but the last one or two
// places. The empty text decodes to no bytes. Needs no memory beyond the result.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

// The same decoding, written over `data` itself: on success `data` holds the decoded bytes; on
// failure it returns false and `data` is left empty.
bool Base64DecodeInPlace(std::string& data);

// Encodes bytes as padded standard Base64.
std::string Base64Encode(std::span<const uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);

// Reads bytes as ASCII text: bytes 0..127 are kept, every byte above 127 becomes "?".
std::string AsciiDecode(const std::vector<uint8_t>& bytes);
// The same, on a text's own bytes.
void AsciiDecodeInPlace(std::string& bytes);

// The characters of `text` in reverse order.
std::string Reverse(std::string_view text);

}  // namespace orbisto::text

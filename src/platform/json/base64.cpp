// Base64, ASCII decoding and reversal.
#include "platform/json/base64.h"

#include <algorithm>
#include <array>

namespace orbisto::text {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int8_t kInvalid = -1;
constexpr int8_t kPad = -2;
constexpr int8_t kSpace = -3;

constexpr std::array<int8_t, 256> MakeTable() {
    std::array<int8_t, 256> table{};
    for (int8_t& entry : table) entry = kInvalid;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    }
    table[static_cast<unsigned char>('=')] = kPad;
    for (char c : {' ', '\t', '\r', '\n', '\f', '\v'}) table[static_cast<unsigned char>(c)] = kSpace;
    return table;
}

constexpr std::array<int8_t, 256> kTable = MakeTable();

// Decodes `size` characters at `in` into `out` in one pass and returns the number of bytes written,
// or none when the text is not valid Base64. `out` may be `in` itself: every group of four
// characters is read before its at most three bytes are written, so writing never overtakes reading.
std::optional<std::size_t> DecodeInto(const char* in, std::size_t size, uint8_t* out) {
    std::size_t written = 0;
    uint32_t group = 0;
    int filled = 0;   // characters of the current group, padding included
    int padding = 0;  // "=" seen; after the first only "=" and whitespace may follow
    for (std::size_t i = 0; i < size; ++i) {
        const int8_t value = kTable[static_cast<unsigned char>(in[i])];
        if (value == kSpace) continue;
        if (value == kInvalid) return std::nullopt;
        if (value == kPad) {
            // Padding fills the third and fourth place of the last group only.
            if (filled < 2) return std::nullopt;
            ++padding;
            group <<= 6;
        } else {
            if (padding > 0) return std::nullopt;
            group = (group << 6) | static_cast<uint32_t>(value);
        }
        if (++filled < 4) continue;
        out[written++] = static_cast<uint8_t>(group >> 16);
        if (padding < 2) out[written++] = static_cast<uint8_t>((group >> 8) & 0xFF);
        if (padding < 1) out[written++] = static_cast<uint8_t>(group & 0xFF);
        group = 0;
        filled = 0;
        if (padding > 0) padding = 3;  // the text is over: any later character but whitespace fails
    }
    if (filled != 0) return std::nullopt;
    return written;
}

}  // namespace

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
    std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
    const auto written = DecodeInto(text.data(), text.size(), bytes.data());
    if (!written) return std::nullopt;
    bytes.resize(*written);
    return bytes;
}

bool Base64DecodeInPlace(std::string& data) {
    const auto written = DecodeInto(data.data(), data.size(), reinterpret_cast<uint8_t*>(data.data()));
    if (!written) {
        data.clear();
        return false;
    }
    data.resize(*written);
    return true;
}

std::string Base64Encode(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            group <<= 8;
            if (j < n) group |= bytes[i + j];
        }
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(n > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=');
        out.push_back(n > 2 ? kAlphabet[group & 0x3F] : '=');
    }
    return out;
}

std::string Base64Encode(std::string_view bytes) {
    return Base64Encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string AsciiDecode(const std::vector<uint8_t>& bytes) {
    std::string out(bytes.begin(), bytes.end());
    AsciiDecodeInPlace(out);
    return out;
}

void AsciiDecodeInPlace(std::string& bytes) {
    for (char& c : bytes) {
        if (static_cast<unsigned char>(c) > 127) c = '?';
    }
}

std::string Reverse(std::string_view text) {
    return std::string(text.rbegin(), text.rend());
}

}  // namespace orbisto::text

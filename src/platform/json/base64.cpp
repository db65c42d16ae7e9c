// Base64, ASCII decoding and reversal.
#include "platform/json/base64.h"

#include <algorithm>
#include <array>

namespace orbisto::text {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kInvalid = -1;
constexpr int kPad = -2;
constexpr int kSpace = -3;

constexpr std::array<int, 256> MakeTable() {
    std::array<int, 256> table{};
    for (int& entry : table) entry = kInvalid;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    }
    table[static_cast<unsigned char>('=')] = kPad;
    for (char c : {' ', '\t', '\r', '\n', '\f', '\v'}) table[static_cast<unsigned char>(c)] = kSpace;
    return table;
}

constexpr std::array<int, 256> kTable = MakeTable();

}  // namespace

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
    std::vector<int> sextets;  // alphabet values, or kPad
    sextets.reserve(text.size());
    for (char c : text) {
        const int value = kTable[static_cast<unsigned char>(c)];
        if (value == kSpace) continue;
        if (value == kInvalid) return std::nullopt;
        sextets.push_back(value);
    }
    if (sextets.size() % 4 != 0) return std::nullopt;

    std::size_t padding = 0;
    while (padding < sextets.size() && sextets[sextets.size() - 1 - padding] == kPad) ++padding;
    if (padding > 2) return std::nullopt;
    const std::size_t dataCount = sextets.size() - padding;
    if (std::any_of(sextets.begin(), sextets.begin() + static_cast<std::ptrdiff_t>(dataCount),
                    [](int v) { return v == kPad; })) {
        return std::nullopt;
    }

    std::vector<uint8_t> bytes;
    bytes.reserve(sextets.size() / 4 * 3);
    for (std::size_t i = 0; i < sextets.size(); i += 4) {
        const bool last = i + 4 == sextets.size();
        const std::size_t pad = last ? padding : 0;
        uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const int v = sextets[i + j];
            group = (group << 6) | static_cast<uint32_t>(v < 0 ? 0 : v);
        }
        bytes.push_back(static_cast<uint8_t>(group >> 16));
        if (pad < 2) bytes.push_back(static_cast<uint8_t>((group >> 8) & 0xFF));
        if (pad < 1) bytes.push_back(static_cast<uint8_t>(group & 0xFF));
    }
    return bytes;
}

std::string Base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            group <<= 8;
            if (j < n) group |= static_cast<unsigned char>(bytes[i + j]);
        }
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(n > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=');
        out.push_back(n > 2 ? kAlphabet[group & 0x3F] : '=');
    }
    return out;
}

std::string Base64Encode(const std::vector<uint8_t>& bytes) {
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string AsciiDecode(const std::vector<uint8_t>& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (uint8_t b : bytes) out.push_back(b > 127 ? '?' : static_cast<char>(b));
    return out;
}

std::string Reverse(std::string_view text) { return std::string(text.rbegin(), text.rend()); }

}  // namespace orbisto::text

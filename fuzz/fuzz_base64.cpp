// Base64 and the text helpers of the configuration answer: decoding any text is safe, what decodes
// re-encodes to a text that decodes to the same bytes, and the app's and the server's encoders agree.
#include "fuzz/fuzz_check.h"
#include "platform/json/base64.h"
#include "server/common/crypto.h"

#include <algorithm>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::AsText(data, size);
    namespace text_codecs = orbisto::text;

    if (const auto bytes = text_codecs::Base64Decode(text)) {
        const std::size_t significant = static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
            return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v' && c != '=';
        }));
        FUZZ_CHECK(bytes->size() == significant * 3 / 4);
        const auto again = text_codecs::Base64Decode(text_codecs::Base64Encode(*bytes));
        FUZZ_CHECK(again && *again == *bytes);
    }

    // The input as raw bytes: encode, decode back, and compare with the server's encoder.
    const std::string encoded = text_codecs::Base64Encode(text);
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    FUZZ_CHECK(encoded == orbisto::server::Base64Encode(std::span(data, size)));
    const auto decoded = text_codecs::Base64Decode(encoded);
    FUZZ_CHECK(decoded && std::equal(decoded->begin(), decoded->end(), data, data + size));

    const std::string ascii = text_codecs::AsciiDecode(std::vector<std::uint8_t>(data, data + size));
    FUZZ_CHECK(ascii.size() == size);
    FUZZ_CHECK(std::all_of(ascii.begin(), ascii.end(), [](char c) { return static_cast<unsigned char>(c) < 128; }));
    FUZZ_CHECK(text_codecs::Reverse(text_codecs::Reverse(text)) == text);
    return 0;
}

// Query values and addresses: an encoded value is only unreserved characters and escapes, the server's
// decoding gives the value back from every endpoint address the app builds, and a base address that is
// accepted normalises to itself.
#include "bootstrap/api/orbisto_api.h"
#include "fuzz/fuzz_check.h"
#include "platform/json/url_encoding.h"
#include "server/http/request_policy.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

bool Unreserved(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

// The server reads `key` from an address the app built and gets `value` back; a NUL is refused.
void CheckCarried(const std::string& url, std::string_view key, std::string_view value) {
    const std::size_t path = url.find('/', url.find("://") + 3);
    FUZZ_CHECK(path != std::string::npos);
    // RawQueryValue decodes the escapes, and refuses an encoded NUL.
    const auto read = orbisto::server::RawQueryValue(std::string_view(url).substr(path), key);
    if (value.find('\0') != std::string_view::npos) {
        FUZZ_CHECK(!read);
    } else {
        FUZZ_CHECK(read && *read == value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::AsText(data, size);

    const std::string encoded = orbisto::text::PercentEncodeQueryValue(text);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%') {
            FUZZ_CHECK(i + 2 < encoded.size() && std::isxdigit(static_cast<unsigned char>(encoded[i + 1])) &&
                       std::isxdigit(static_cast<unsigned char>(encoded[i + 2])));
            i += 2;
        } else {
            FUZZ_CHECK(Unreserved(encoded[i]));
        }
    }

    CheckCarried(OrbistoAPI::MarkerDataUrl(text), "id", text);
    CheckCarried(OrbistoAPI::RedirectUrl(text), "link", text);
    CheckCarried(OrbistoAPI::ScanNumUrl("http://127.0.0.1:5050/", text), "id", text);

    std::string error = "unset";
    const auto normal = OrbistoAPI::NormalizeBaseUrl(text, &error);
    FUZZ_CHECK(normal.has_value() == error.empty());
    if (normal) {
        FUZZ_CHECK(normal->back() == '/');
        const auto again = OrbistoAPI::NormalizeBaseUrl(*normal);
        FUZZ_CHECK(again && *again == *normal);
    }

    // Raw decoding on its own: no escape turns into a NUL, and nothing grows.
    if (const auto decoded = orbisto::server::PercentDecode(text)) {
        FUZZ_CHECK(std::count(decoded->begin(), decoded->end(), '\0') == std::count(text.begin(), text.end(), '\0'));
        FUZZ_CHECK(decoded->size() <= text.size());
    }
    return 0;
}

// The start-up configuration answer: any body decodes to a record or to a reason, and the server's wire
// form of a parsable ASCII document decodes back to the same record.
#include "bootstrap/api/service_config.h"
#include "fuzz/fuzz_check.h"

#include <algorithm>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::AsText(data, size);
    std::string error = "unset";
    const auto decoded = DecodeServiceConfig(text, &error);
    FUZZ_CHECK(decoded.has_value() == error.empty());

    // The same bytes read as the JSON inside the wire form.
    const auto parsed = ParseServiceConfig(text);
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
    if (parsed && ascii) {
        const auto again = DecodeServiceConfig(EncodeServiceConfigBody(text));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->cloud_server == parsed->cloud_server && again->crs_app_id == parsed->crs_app_id &&
                   again->api_key == parsed->api_key && again->api_secret == parsed->api_secret);
    }
    return 0;
}

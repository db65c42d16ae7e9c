// Parsing and wire-form decoding of the recognition-service configuration.
#include "bootstrap/api/service_config.h"

#include "platform/json/base64.h"

std::optional<ServiceConfig> ParseServiceConfig(std::string_view json, std::string* error) {
    return orbisto::json::Parse<ServiceConfig>(json, error);
}

std::optional<ServiceConfig> DecodeServiceConfig(std::string_view body, std::string* error) {
    const std::string reversed = orbisto::text::Reverse(body);
    const auto bytes = orbisto::text::Base64Decode(reversed);
    if (!bytes) {
        if (error) *error = "configuration answer is not valid Base64 after reversal";
        return std::nullopt;
    }
    const std::string json = orbisto::text::AsciiDecode(*bytes);
    std::string parseError;
    auto config = ParseServiceConfig(json, &parseError);
    if (!config) {
        if (error) *error = "configuration answer is not a valid ServiceConfig: " + parseError;
        return std::nullopt;
    }
    if (error) error->clear();
    return config;
}

std::string EncodeServiceConfigBody(std::string_view json) {
    return orbisto::text::Reverse(orbisto::text::Base64Encode(json));
}

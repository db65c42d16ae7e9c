// Parsing and wire-form decoding of the recognition-service configuration.
#include "bootstrap/api/service_config.h"

#include "platform/json/base64.h"

std::optional<ServiceConfig> ParseServiceConfig(std::string_view json, std::string* error) {
    return orbisto::json::Parse<ServiceConfig>(json, error);
}

std::optional<ServiceConfig> DecodeServiceConfig(std::string_view body, std::string* error) {
    // One buffer for every step: reversed, then decoded and read as ASCII where it stands.
    std::string json = orbisto::text::Reverse(body);
    if (!orbisto::text::Base64DecodeInPlace(json)) {
        if (error) *error = "configuration answer is not valid Base64 after reversal";
        return std::nullopt;
    }
    orbisto::text::AsciiDecodeInPlace(json);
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

// The recognition-service configuration record and the decoding of its wire form.
#pragma once

#include "platform/json/record_reader.h"

#include <optional>
#include <string>
#include <string_view>

// api_key and api_secret are credentials: they stay in memory and go only to the recogniser.
// On purpose this record has no stream operator, no ToString and no formatter, so that it cannot
// be logged by accident; the error texts of the functions below never contain decoded text.
struct ServiceConfig {
    std::optional<std::string> cloud_server;  // "cloud_server": address of the recognition service
    std::optional<std::string> crs_app_id;    // "crs_app_id": the app's id at the service
    std::optional<std::string> api_key;       // "api_key"
    std::optional<std::string> api_secret;    // "api_secret"

    void Describe(orbisto::json::Reader& r) {
        r.Field("cloud_server", cloud_server);
        r.Field("crs_app_id", crs_app_id);
        r.Field("api_key", api_key);
        r.Field("api_secret", api_secret);
    }
};

// Parses the JSON text of a ServiceConfig. None on failure; `error` then says why.
std::optional<ServiceConfig> ParseServiceConfig(std::string_view json, std::string* error = nullptr);

// Undoes the wire form of the configuration answer: reverse the body, decode it as Base64
// (whitespace skipped), read the bytes as ASCII ("?" above 127) and parse that as ServiceConfig.
// None on failure; `error` then names the failing step.
std::optional<ServiceConfig> DecodeServiceConfig(std::string_view body, std::string* error = nullptr);

// The server side of the same wire form: JSON text -> Base64 -> reversed (for tests and tools).
std::string EncodeServiceConfigBody(std::string_view json);

// The scenario record carried as JSON text inside a "special" marker answer.
#pragma once

#include "platform/json/record_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct KestaSpecial {
    std::optional<std::string> templateName;  // "name": scenario template resource to load
    int32_t clipNumber = 0;                   // "clipNumber": scenario variant to select

    void Describe(orbisto::json::Reader& r) {
        r.Field("name", templateName);
        r.Field("clipNumber", clipNumber);
    }
};

// Parses the text of Data::data. None on failure; `error` then says why.
std::optional<KestaSpecial> ParseKestaSpecial(std::string_view text, std::string* error = nullptr);

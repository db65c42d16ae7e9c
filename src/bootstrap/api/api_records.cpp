// Parsing entry points of the marker answer records.
#include "bootstrap/api/api_records.h"

namespace OrbistoAPI {

std::optional<APIResponse> ParseAPIResponse(std::string_view text, std::string* error) {
    return orbisto::json::Parse<APIResponse>(text, error);
}

std::optional<TargetMetaData> ParseTargetMetaData(std::string_view text, std::string* error) {
    return orbisto::json::Parse<TargetMetaData>(text, error);
}

}  // namespace OrbistoAPI

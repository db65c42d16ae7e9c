// The answer forms the app reads: marker content, error envelope, start-up configuration; placements.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/store/marker_record.h"

// Thread guarantees: stateless.
namespace orbisto::server {

struct ServiceConfigFields {
    std::string cloud_server;
    std::string crs_app_id;
    std::string api_key;
    std::string api_secret;
};

// {"error": "", "response": {"content": {...}}} for a marker; video urls are "media/<file>".
std::string MarkerContentJson(const MarkerRecord& marker);
// {"error": "<reason>", "response": null}
std::string ErrorJson(std::string_view reason);

// The start-up configuration body: JSON text (ASCII only) -> standard Base64 -> reversed.
std::string EncodeServiceConfig(const ServiceConfigFields& config);

// The media path under the base address for a file name of the media folder.
std::string MediaUrl(std::string_view file_name);

// Reads a placement {"position": {"x","y","z"}, "rotation": {...}, "scale": {...}}: every part is
// optional (position and rotation default to 0, scale to 1); other keys and non-numbers are errors.
std::optional<Placement> ParsePlacement(std::string_view json, std::string* error);

}  // namespace orbisto::server

// The content service as app and server both see it: the request paths under the base address (which
// ends in "/"), their query keys, the content type names of the marker answer and the media folder.
#pragma once

#include <string_view>

// Header-only, no state, safe from any thread.
namespace orbisto::wire {

inline constexpr std::string_view kMarkerContentPath = "api/get_marker_data.php";  // ?id=<uid>
inline constexpr std::string_view kConfigPath = "api/config.php";
inline constexpr std::string_view kRedirectPath = "redirect.php";  // ?link=<link>
inline constexpr std::string_view kScanCountPath = "scan_num.php";  // ?id=<id>
inline constexpr std::string_view kIdKey = "id";
inline constexpr std::string_view kLinkKey = "link";

// "media/<file name>": where the answer's video address points, under the base address.
inline constexpr std::string_view kMediaFolder = "media/";

// The "type" of a marker answer's content.
inline constexpr std::string_view kVideoContent = "video";
inline constexpr std::string_view kModelContent = "model";
inline constexpr std::string_view kSpecialContent = "special";

}  // namespace orbisto::wire

// What the server knows about one registered marker: identity, picture, content and placement.
#include "server/store/marker_record.h"

#include "wire/content_service.h"

namespace orbisto::server {

// Translates content kinds to their wire names and back, using the same three constants both ways
// so that a name survives the round trip.
std::string_view ContentKindName(ContentKind kind) {
    switch (kind) {
        case ContentKind::Video:
            return wire::kVideoContent;
        case ContentKind::Model:
            return wire::kModelContent;
        case ContentKind::Special:
            return wire::kSpecialContent;
    }
    // Reached only by a value outside the enum, such as a cast integer 7.
    return wire::kModelContent;
}

std::optional<ContentKind> ContentKindFromName(std::string_view name) {
    if (name == wire::kVideoContent) return ContentKind::Video;
    if (name == wire::kModelContent) return ContentKind::Model;
    if (name == wire::kSpecialContent) return ContentKind::Special;
    // Matching is exact; an unknown name is never mapped to a default kind.
    return std::nullopt;
}

}  // namespace orbisto::server

// What the server knows about one registered marker: identity, picture, content and placement.
#include "server/store/marker_record.h"

namespace orbisto::server {

std::string_view ContentKindName(ContentKind kind) {
    switch (kind) {
        case ContentKind::Video:
            return "video";
        case ContentKind::Model:
            return "model";
        case ContentKind::Special:
            return "special";
    }
    return "model";
}

std::optional<ContentKind> ContentKindFromName(std::string_view name) {
    if (name == "video") return ContentKind::Video;
    if (name == "model") return ContentKind::Model;
    if (name == "special") return ContentKind::Special;
    return std::nullopt;
}

}  // namespace orbisto::server

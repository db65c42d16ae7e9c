// Serving the marker pack: validators first, then the file from an open descriptor.
#include "server/service/marker_pack_endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "server/http/byte_ranges.h"
#include "server/common/log.h"

namespace orbisto::server {
namespace {

// Whether an If-None-Match list names `etag` (or is "*"); weak validators compare by their opaque part.
bool NamesETag(std::string_view header, std::string_view etag) {
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(',', at);
        // The last item has no comma after it, so it runs to the end of the header.
        if (end == std::string_view::npos) end = header.size();
        std::string_view item = header.substr(at, end - at);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        // Only the header's item can carry the weak mark; `etag` comes in strong and quoted, so
        // W/"ab" and "ab" both match "ab".
        if (item.rfind("W/", 0) == 0) item.remove_prefix(2);
        if (item == "*" || item == etag) return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

HttpResponse ServeMarkerPack(MarkerPackBuilder& builder, const HttpRequest& request) {
    // A newer build may remove the file between the build and the open: then ask once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string error;
        // Asked anew on each attempt, so the checksum in the ETag and the path opened below come
        // from the same pack.
        const auto pack = builder.Current(&error);
        if (!pack) {
            LogError("marker pack: " + error);
            return HttpResponse::Text(500, "the marker pack cannot be made\n");
        }
        const std::string etag = "\"" + pack->checksum + "\"";
        // Answered before the open, so a client with the current copy costs no descriptor.
        if (NamesETag(request.Header("If-None-Match"), etag)) {
            HttpResponse res = HttpResponse::Text(304, "");
            res.SetHeader("ETag", etag);
            return res;
        }
        UniqueFd fd(::open(pack->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat info {};
        // Type and size are taken from the descriptor, not the path, so they describe the very
        // file that is sent even if the path is replaced meanwhile.
        if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const auto size = static_cast<std::uint64_t>(info.st_size);
        const std::string_view if_range = request.Header("If-Range");
        // An exact comparison: a weak tag or a date in If-Range never equals the quoted checksum,
        // and the range is then ignored.
        const bool same_version = if_range.empty() || if_range == etag;
        const RangePlan plan = same_version ? PlanRanges(request.Header("Range"), size) : RangePlan{};
        if (plan.kind == RangePlan::Kind::Unsatisfiable) {
            HttpResponse res = HttpResponse::Text(416, "the requested range is not satisfiable\n");
            res.SetHeader("Content-Range", "bytes */" + std::to_string(size));
            res.SetHeader("ETag", etag);
            return res;
        }
        HttpResponse res;
        res.content_type = "application/octet-stream";
        res.SetHeader("ETag", etag);
        res.SetHeader("Accept-Ranges", "bytes");
        // A client may store the pack but must revalidate it before each use, which the 304 above
        // answers.
        res.SetHeader("Cache-Control", "no-cache");
        HttpResponse::FileBody file;
        // The answer owns the descriptor from here on, so removing the file's name no longer
        // affects the transfer.
        file.fd = std::move(fd);
        file.length = size;
        if (plan.kind == RangePlan::Kind::Partial) {
            res.status = 206;
            file.offset = plan.first;
            // Both ends are inclusive: 100 to 199 of 1000 bytes gives length 100 and "bytes
            // 100-199/1000".
            file.length = plan.last - plan.first + 1;
            res.SetHeader("Content-Range", "bytes " + std::to_string(plan.first) + "-" + std::to_string(plan.last) +
                                               "/" + std::to_string(size));
        }
        res.file = std::move(file);
        return res;
    }
    // Reached only when neither attempt could open a regular file.
    return HttpResponse::Text(503, "the marker pack is being rebuilt; try again\n");
}

}  // namespace orbisto::server

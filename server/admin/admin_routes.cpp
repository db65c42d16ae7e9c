// Adds the admin API and the console's files to the server's route table (the only code that knows both).
#include "server/admin/admin_routes.h"

#include <algorithm>
#include <cctype>

#include "server/admin/admin_api.h"
#include "server/admin/console_files.h"

namespace orbisto::server {
namespace {

constexpr std::uint64_t kMinUploadBytesPerSecond = 32 * 1024;

AdminRequest ToAdminRequest(const HttpRequest& req) {
    AdminRequest out;
    out.method = req.method;
    out.path = req.path;
    if (const auto q = req.target.find('?'); q != std::string::npos) out.query = req.target.substr(q + 1);
    for (const auto& h : req.headers) {
        std::string name = h.name;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        out.headers.emplace(std::move(name), h.value);
    }
    out.body = req.body;
    out.body_file = req.body_file;
    out.body_size = req.body_size;
    out.signed_in = req.admitted;
    return out;
}

HttpResponse ToHttpResponse(AdminResponse from) {
    HttpResponse res;
    res.status = from.status;
    res.content_type = std::move(from.content_type);
    res.body = std::move(from.body);
    for (auto& [name, value] : from.headers) res.SetHeader(std::move(name), std::move(value));
    return res;
}

}  // namespace

void AddAdminRoutes(HttpRouter& router, AdminApi& api, const std::filesystem::path& console) {
    for (const char* method : {"GET", "POST", "PATCH", "DELETE"}) {
        HttpRoute route;
        route.method = method;
        route.path = kAdminApiPrefix;
        route.prefix = true;
        const bool upload = std::string_view(method) == "POST" || std::string_view(method) == "PATCH";
        route.max_body_bytes = upload ? api.MaxUploadBytes() : 64 * 1024;
        route.spool_body_to_file = upload;
        route.offload = true;  // uploads are checked, videos converted: long work
        // An upload may take as long as it needs at a modest rate; a trickle is cut after the grace time.
        route.body_timeout = std::chrono::seconds(30);
        route.min_body_bytes_per_second = upload ? kMinUploadBytesPerSecond : 0;
        // The token is checked on the headers: no one unsigned sends a body to disk or memory.
        route.admit = [&api](const HttpRequest& req) -> std::optional<HttpResponse> {
            auto refused = api.Admit(ToAdminRequest(req));
            if (!refused) return std::nullopt;
            return ToHttpResponse(std::move(*refused));
        };
        route.handler = [&api](const HttpRequest& req) { return ToHttpResponse(api.Handle(ToAdminRequest(req))); };
        router.Add(std::move(route));
    }
    HttpRoute files;
    files.method = "GET";
    files.path = "/admin/";
    files.prefix = true;
    files.handler = [console](const HttpRequest& req) { return ToHttpResponse(ServeConsoleFile(console, req.path)); };
    router.Add(std::move(files));
    HttpRoute bare;
    bare.method = "GET";
    bare.path = "/admin";
    bare.handler = [](const HttpRequest&) {
        HttpResponse res = HttpResponse::Text(301, "moved to /admin/\n");
        res.SetHeader("Location", "/admin/");
        return res;
    };
    router.Add(std::move(bare));
}

}  // namespace orbisto::server

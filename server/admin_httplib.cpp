// Attaches the admin API and the console's files to the HTTP server (the only code that knows both).
#include "server/admin_httplib.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "platform/ar/recognition_protocol.h"
#include "server/admin_api.h"
#include "server/console_files.h"

namespace orbisto::server {
namespace {

AdminRequest ToAdminRequest(const httplib::Request& req) {
    AdminRequest out;
    out.method = req.method;
    out.path = req.path;
    const auto q = req.target.find('?');
    if (q != std::string::npos) out.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        out.headers.emplace(std::move(lower), value);
    }
    out.body = req.body;
    // This library splits multipart bodies itself and keeps only the parts.
    if (req.is_multipart_form_data()) {
        out.form.emplace();
        for (const auto& [name, file] : req.files) out.form->push_back({file.name, file.filename, file.content_type, file.content});
    }
    return out;
}

void Answer(const AdminResponse& from, httplib::Response& res) {
    res.status = from.status;
    for (const auto& [name, value] : from.headers) res.set_header(name, value);
    res.set_content(from.body, from.content_type);
}

}  // namespace

void AttachAdmin(httplib::Server& http, AdminApi& api, const std::filesystem::path& console,
                 std::size_t other_max_body) {
    http.set_payload_max_length(api.MaxUploadBytes());
    // The larger bound is for uploads to the admin API. The recognition query reads its body and answers
    // 413 itself, as its clients expect; on every other path a long body is refused before it is read.
    http.set_pre_routing_handler([other_max_body](const httplib::Request& req, httplib::Response& res) {
        if (req.path.rfind(kAdminApiPrefix, 0) == 0 || req.path == ar::recognition::kQueryPath) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        const auto length = req.get_header_value<std::uint64_t>("Content-Length");
        if (length <= other_max_body) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 413;
        return httplib::Server::HandlerResponse::Handled;
    });
    const auto admin = [&api](const httplib::Request& req, httplib::Response& res) { Answer(api.Handle(ToAdminRequest(req)), res); };
    const std::string api_pattern = std::string(kAdminApiPrefix) + ".*";
    http.Get(api_pattern, admin);
    http.Post(api_pattern, admin);
    http.Patch(api_pattern, admin);
    http.Delete(api_pattern, admin);
    http.Get("/admin", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/admin/"); });
    http.Get(R"(/admin/[^/]*)", [console](const httplib::Request& req, httplib::Response& res) {
        Answer(ServeConsoleFile(console, req.path), res);
    });
}

}  // namespace orbisto::server

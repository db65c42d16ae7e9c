// Attaches the admin API and the console's files to the HTTP server (the only code that knows both).
#pragma once

#include <cstddef>
#include <filesystem>

namespace httplib {
class Server;
}

namespace orbisto::server {

class AdminApi;

// Routes /admin/api/... to `api` and /admin/... to the console files of `console`. Bodies up to the
// admin upload bound are read for /admin/api/ only; other paths keep `other_max_body` (413 above it).
void AttachAdmin(httplib::Server& http, AdminApi& api, const std::filesystem::path& console,
                 std::size_t other_max_body);

}  // namespace orbisto::server

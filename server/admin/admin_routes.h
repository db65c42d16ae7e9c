// Adds the admin API and the console's files to the server's route table (the only code that knows both).
#pragma once

#include <filesystem>

#include "server/http/http_types.h"

namespace orbisto::server {

class AdminApi;

// /admin/api/... goes to `api` (uploads up to its bound, spooled to a file and handled on the worker
// pool); GET /admin/... serves the console files of `console`. `api` must outlive the routes.
void AddAdminRoutes(HttpRouter& router, AdminApi& api, const std::filesystem::path& console);

}  // namespace orbisto::server

// The web console's static files (HTML, CSS, JavaScript), served from a folder under /admin/.
#pragma once

#include <filesystem>
#include <string_view>

#include "server/admin/admin_http.h"

namespace orbisto::server {

// The console folder: ../share/orbisto/console beside an installed program, else the source tree's.
std::filesystem::path ConsoleDirectory();

// Answers GET `path` ("/admin/" or "/admin/<file>"); only plain file names of the folder, never a
// path that leaves it. 404 for anything else.
AdminResponse ServeConsoleFile(const std::filesystem::path& folder, std::string_view path);

}  // namespace orbisto::server

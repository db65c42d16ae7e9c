// The web console's static files (HTML, CSS, JavaScript), served from a folder under /admin/.
#include "server/admin/console_files.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "server/http/request_policy.h"

#ifndef ORBISTO_CONSOLE_SOURCE_DIR
// Turns a request path under /admin/ into one file of the console folder and returns it whole, in
// memory, with a type picked by its extension. ConsoleDirectory finds the folder and
// ServeConsoleFile is given it on each call, so no state is kept between requests. The macro here
// is the folder used when no installed one is found, unless the build defines it.
#define ORBISTO_CONSOLE_SOURCE_DIR ""
#endif

namespace orbisto::server {
namespace {

namespace fs = std::filesystem;

std::string_view TypeOf(std::string_view name) {
    auto ends = [&](std::string_view ext) {
        return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

}  // namespace

fs::path ConsoleDirectory() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // The first parent_path drops the program's name, the second its folder: /opt/x/bin/prog
        // gives /opt/x/share/orbisto/console.
        const fs::path installed = exe.parent_path().parent_path() / "share" / "orbisto" / "console";
        if (fs::is_regular_file(installed / "index.html", ec)) return installed;
    }
    return fs::path(ORBISTO_CONSOLE_SOURCE_DIR);
}

AdminResponse ServeConsoleFile(const fs::path& folder, std::string_view path) {
    AdminResponse res;
    constexpr std::string_view prefix = "/admin/";
    // rfind from position 0 is a prefix test. A path without the prefix leaves the name empty and
    // gets index.html.
    std::string name = path.rfind(prefix, 0) == 0 ? std::string(path.substr(prefix.size())) : std::string();
    if (name.empty()) name = "index.html";
    std::error_code ec;
    const fs::path file = folder / name;
    // The name is checked first and || stops there, so a refused name is not looked up on disk.
    if (!IsSafeMediaName(name) || !fs::is_regular_file(file, ec)) {
        res.status = 404;
        res.content_type = "text/plain; charset=utf-8";
        res.body = "not found\n";
        return res;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (!in && !in.eof()) {
        res.status = 500;
        res.content_type = "text/plain; charset=utf-8";
        res.body = "cannot read the console\n";
        return res;
    }
    res.content_type = std::string(TypeOf(name));
    res.body = std::move(buffer).str();
    // The console runs its own script only; nothing from other origins.
    res.headers.emplace_back("Content-Security-Policy",
                             "default-src 'self'; img-src 'self' blob: data:; media-src 'self' blob:; "
                             "frame-ancestors 'none'");
    // Browsers then hold to the type from TypeOf, so a script or stylesheet with a new extension
    // needs a line there.
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    res.headers.emplace_back("Cache-Control", "no-cache");
    return res;
}

}  // namespace orbisto::server

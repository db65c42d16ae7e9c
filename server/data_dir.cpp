// Layout of a server data directory: the database, the media folder and the marker pictures.
#include "server/data_dir.h"

#include <cstdlib>
#include <system_error>

namespace orbisto::server {

// Only absolute paths count: with XDG_DATA_HOME=data the variable is passed over and HOME is
// tried. The path is only worked out here, not created.
std::optional<std::filesystem::path> DefaultDataDir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "orbisto-server";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "share" / "orbisto-server";
    }
    return std::nullopt;
}

// Folders that already exist are accepted. The first failure ends the loop, and folders made
// before it stay.
bool CreateDataDir(const DataDir& dir, std::string* error) {
    namespace fs = std::filesystem;
    for (const fs::path& p : {dir.root, dir.Media(), dir.Markers()}) {
        std::error_code ec;
        fs::create_directories(p, ec);
        if (ec || !fs::is_directory(p, ec)) {
            if (error != nullptr) *error = "cannot create directory " + p.string() + ": " + ec.message();
            return false;
        }
        // `replace` sets the mode exactly, so a folder that existed with wider permissions loses
        // its group and other bits too.
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) {
            if (error != nullptr) *error = "cannot restrict permissions of " + p.string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

}  // namespace orbisto::server

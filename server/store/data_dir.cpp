// Layout of a server data directory: the database, the media folder and the marker pictures.
#include "server/store/data_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace orbisto::server {

// Picks the per-user data folder, creates its subfolders and keeps an optional PostgreSQL address
// in a one-line file inside it. An empty or relative XDG_DATA_HOME falls through to HOME. The
// functions share only the DataDir passed in: loading fills its database_url, saving writes that
// field to disk. Saving makes no folders, so the root must exist first, which CreateDataDir
// ensures.
std::optional<std::filesystem::path> DefaultDataDir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "orbisto-server";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "share" / "orbisto-server";
    }
    return std::nullopt;
}

bool CreateDataDir(const DataDir& dir, std::string* error) {
    namespace fs = std::filesystem;
    for (const fs::path& p : {dir.root, dir.Media(), dir.Markers()}) {
        std::error_code ec;
        fs::create_directories(p, ec);
        if (ec || !fs::is_directory(p, ec)) {
            if (error != nullptr) *error = "cannot create directory " + p.string() + ": " + ec.message();
            return false;
        }
        // Replacing the mode also tightens folders that existed before with wider access.
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
        if (ec) {
            if (error != nullptr) *error = "cannot restrict permissions of " + p.string() + ": " + ec.message();
            return false;
        }
    }
    return true;
}

bool IsPostgresUrl(std::string_view url) {
    return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

bool LoadDatabaseSetting(DataDir& dir, std::string* error) {
    // An address set by the caller wins over the stored one.
    if (!dir.database_url.empty()) return true;
    std::error_code ec;
    // No setting file is a normal case: database_url stays empty, which selects the SQLite file.
    if (!std::filesystem::exists(dir.DatabaseSetting(), ec)) return true;
    std::ifstream in(dir.DatabaseSetting());
    std::string url;
    if (!in || !std::getline(in, url)) {
        if (error != nullptr) *error = "cannot read " + dir.DatabaseSetting().string();
        return false;
    }
    while (!url.empty() && (url.back() == '\r' || url.back() == ' ')) url.pop_back();
    // Trailing spaces and carriage returns are gone by now, so a line ending in CRLF still loads.
    if (!IsPostgresUrl(url)) {
        if (error != nullptr) *error = dir.DatabaseSetting().string() + " does not hold a postgresql:// address";
        return false;
    }
    dir.database_url = url;
    return true;
}

bool SaveDatabaseSetting(const DataDir& dir, std::string* error) {
    const auto path = dir.DatabaseSetting();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
    const std::string line = dir.database_url + "\n";
    // The mode given to open applies only to a newly created file, so fchmod restricts an existing
    // one before the address is written.
    const bool ok = fd >= 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
                    ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    // Kept before close, which may overwrite errno.
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    if (!ok && error != nullptr) *error = "cannot write " + path.string() + ": " + std::strerror(saved);
    return ok;
}

}  // namespace orbisto::server

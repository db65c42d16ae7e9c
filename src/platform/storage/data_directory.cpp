// Locating and creating the persistent data directory.
#include "platform/storage/data_directory.h"

#include "platform/runtime/log.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace orbisto::storage {

namespace {

std::optional<std::filesystem::path> AbsoluteFromEnv(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

std::optional<std::filesystem::path> DataDirectory::DefaultPath() {
    if (auto xdg = AbsoluteFromEnv("XDG_DATA_HOME")) return *xdg / "orbisto";
    if (auto home = AbsoluteFromEnv("HOME")) return *home / ".local" / "share" / "orbisto";
    return std::nullopt;
}

std::optional<DataDirectory> DataDirectory::Open(const std::filesystem::path& location) {
    std::filesystem::path path = location;
    if (path.empty()) {
        auto fallback = DefaultPath();
        if (!fallback) {
            rt::Log::Error("Data directory: neither XDG_DATA_HOME nor HOME is an absolute path; give --data-dir");
            return std::nullopt;
        }
        path = std::move(*fallback);
    }
    std::error_code ec;
    path = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) {
        rt::Log::Error("Data directory: cannot resolve " + location.string() + ": " + ec.message());
        return std::nullopt;
    }
    // lexically_normal keeps a trailing separator as an empty last element; drop it.
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();

    std::filesystem::create_directories(path, ec);
    if (ec) {
        rt::Log::Error("Data directory: cannot create " + path.string() + ": " + ec.message());
        return std::nullopt;
    }
    if (!std::filesystem::is_directory(path, ec)) {
        rt::Log::Error("Data directory: " + path.string() + " exists but is not a directory");
        return std::nullopt;
    }
    if (IsMarked(path)) {
        return DataDirectory(std::move(path));
    }
    // The cache cleaner deletes the files of this directory: only one the app made (or an empty one it
    // takes over) may serve, never a folder of the user's that happens to be named. The default location
    // carries the app's own name in the user's data home: it is the app's even without the mark (as
    // left by a version that did not write one), so it is marked and kept.
    const bool empty = std::filesystem::is_empty(path, ec);
    if (ec || (!empty && !location.empty())) {
        rt::Log::Error("Data directory: " + path.string() + " is not empty and was not made by this app (it has no " +
                       std::string(kMarkFileName) + " file); give a new or empty directory");
        return std::nullopt;
    }
    std::ofstream mark(path / kMarkFileName, std::ios::binary | std::ios::trunc);
    mark << "This directory holds the app's video cache and settings; its files may be deleted by the app.\n";
    mark.close();
    if (!mark) {
        rt::Log::Error("Data directory: cannot write " + (path / kMarkFileName).string());
        return std::nullopt;
    }
    return DataDirectory(std::move(path));
}

bool DataDirectory::IsMarked(const std::filesystem::path& directory) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(directory / kMarkFileName, ec));
}

std::filesystem::path DataDirectory::SettingsFile() const {
    return path_ / "settings" / "settings.json";
}

}  // namespace orbisto::storage

// The persistent data directory: where it is, and making sure it exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Supports:
//  - the default location $XDG_DATA_HOME/orbisto, or ~/.local/share/orbisto when XDG_DATA_HOME is
//    unset, empty or relative (as the XDG base directory rules say);
//  - an explicit location chosen by the app (its --data-dir option) or a test;
//  - creating the directory and its parents when missing; a failure is logged and returned;
//  - a mark file (kMarkFileName) in every directory the app made or took over while it was empty; an
//    explicit location that is a non-empty directory without it is refused, so no folder of the user's
//    becomes the cache (the default location is the app's by its name, and is marked when found);
// The video cache keeps its files directly in this directory and the cache cleaner deletes every
// file at that level, so nothing else of the app may keep a file there: the settings live in
// the subdirectory "settings" (SettingsFile()).
// Threads: a DataDirectory is an immutable value; the static functions are safe on any thread.

namespace orbisto::storage {

class DataDirectory {
public:
    // The mark of a data directory; the cache cleaner never deletes it.
    static constexpr const char* kMarkFileName = ".orbisto-data";
    // True when `directory` holds the mark (a regular file, not a link).
    static bool IsMarked(const std::filesystem::path& directory);

    // The default location, or none when neither XDG_DATA_HOME nor HOME gives an absolute path.
    static std::optional<std::filesystem::path> DefaultPath();

    // Opens `location` (the default when empty), creating and marking it when missing or empty (the
    // default location also when it holds files). None, with the reason logged, when it cannot be made,
    // is not a directory, or is an explicit non-empty directory without the mark.
    static std::optional<DataDirectory> Open(const std::filesystem::path& location = {});

    const std::filesystem::path& path() const { return path_; }
    // The path as text, without a trailing "/", for joining with "/" + a name.
    std::string str() const { return path_.string(); }
    // <data dir>/settings/settings.json (a subdirectory, out of the cache cleaner's reach).
    std::filesystem::path SettingsFile() const;

private:
    explicit DataDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace orbisto::storage

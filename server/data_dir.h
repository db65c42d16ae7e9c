// Layout of a server data directory: the database, the media folder and the marker pictures.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orbisto::server {

struct DataDir {
    std::filesystem::path root;

    std::filesystem::path Database() const { return root / "orbisto.db"; }
    std::filesystem::path Media() const { return root / "media"; }
    std::filesystem::path Markers() const { return root / "markers"; }
    std::filesystem::path DemoAssets() const { return root / "demo-assets"; }
};

// $XDG_DATA_HOME/orbisto-server, else $HOME/.local/share/orbisto-server; nullopt if neither is set.
std::optional<std::filesystem::path> DefaultDataDir();

// Creates the root, media and markers folders, owner-only (0700). False with a reason on failure.
bool CreateDataDir(const DataDir& dir, std::string* error);

}  // namespace orbisto::server

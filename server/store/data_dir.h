// Layout of a server data directory: the database, the media folder and the marker pictures.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orbisto::server {

struct DataDir {
    std::filesystem::path root;
    // A postgresql:// URI when the database is a PostgreSQL server; empty for the SQLite file.
    std::string database_url;

    std::filesystem::path Database() const { return root / "orbisto.db"; }
    std::filesystem::path Media() const { return root / "media"; }
    std::filesystem::path Markers() const { return root / "markers"; }
    std::filesystem::path DemoAssets() const { return root / "demo-assets"; }
    // The setting that makes this directory's database a PostgreSQL server (one line: the URI).
    std::filesystem::path DatabaseSetting() const { return root / "database-url"; }
};

// $XDG_DATA_HOME/orbisto-server, else $HOME/.local/share/orbisto-server; nullopt if neither is set.
std::optional<std::filesystem::path> DefaultDataDir();

// Creates the root, media and markers folders, owner-only (0700). False with a reason on failure.
bool CreateDataDir(const DataDir& dir, std::string* error);

// True for the URI forms the PostgreSQL store accepts (postgresql:// or postgres://).
bool IsPostgresUrl(std::string_view url);
// Fills `database_url` from the directory's setting when it is not set already; false on an unreadable
// or malformed setting.
bool LoadDatabaseSetting(DataDir& dir, std::string* error);
// Stores `database_url` as the directory's setting (owner-only: the URI may hold a password).
bool SaveDatabaseSetting(const DataDir& dir, std::string* error);

}  // namespace orbisto::server

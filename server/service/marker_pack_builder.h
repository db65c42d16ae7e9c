// Builds the marker pack the app keeps for recognition without the server, and which markers go into it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/store/data_dir.h"
#include "server/store/store.h"

// The operator's choice of markers is a small file of the data directory (marker-pack/selection.json):
// every marker (the default, also when the file is missing) or a named set. Uids of the set that no
// marker has are kept (the marker may come) and left out of the pack.
// The builder keeps each marker's encoded entry and re-encodes only the markers the change feed names
// (and those the selection adds); the file is then reassembled and written beside the old one under a
// name of its own, so a transfer of the previous version that is still running keeps its bytes.
// Thread guarantees: every member may be called from any thread; builds take turns.
namespace orbisto::server {

struct PackSelection {
    bool all = true;
    std::vector<std::string> uids;  // when not all, in the order given
};

// The selection stored in the data directory; every marker when none is stored.
std::optional<PackSelection> LoadPackSelection(const DataDir& dir, std::string* error);
bool SavePackSelection(const DataDir& dir, const PackSelection& selection, std::string* error);
// {"all":true} or {"all":false,"markers":[...]}
std::string PackSelectionJson(const PackSelection& selection);
// Reads that form back; nullopt with the reason for anything else (a uid must be 1..128 plain characters).
std::optional<PackSelection> ParsePackSelection(std::string_view json, std::string* error);

struct PackFile {
    std::filesystem::path path;
    std::string checksum;  // lowercase hex SHA-256 of the body: the ETag
    std::uint64_t size = 0;
    std::size_t markers = 0;
    std::size_t encoded = 0;  // entries made by the build that produced this file (0: reused as it was)
};

class MarkerPackBuilder {
public:
    static std::unique_ptr<MarkerPackBuilder> Create(const DataDir& dir, std::string* error);

    // A marker changed (added, edited, removed): its entry is made again at the next build.
    void Invalidate(const std::string& uid);
    // The pack as it stands now, rebuilt first when a marker or the selection changed since the last build.
    std::optional<PackFile> Current(std::string* error);

private:
    MarkerPackBuilder(DataDir dir, Store store);
    std::optional<PackFile> Build(const PackSelection& selection, std::string* error);

    DataDir dir_;
    std::mutex mutex_;
    Store store_;
    std::set<std::string> dirty_;
    bool everything_dirty_ = true;
    std::map<std::string, std::vector<std::uint8_t>> entries_;  // by uid
    std::string vocabulary_fingerprint_;
    std::optional<std::string> built_selection_;
    std::optional<PackFile> current_;
};

// Writes a pack of `selection` to `out` in one go (the CLI's build); nullopt with the reason on failure.
std::optional<PackFile> BuildPackFile(const DataDir& dir, const std::filesystem::path& out, std::string* error);

}  // namespace orbisto::server

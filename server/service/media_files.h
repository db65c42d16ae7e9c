// The media folder's files for the media route: kept open, and small ones kept in memory, so that a
// request costs one stat of the path instead of an open, a stat, a read and a close.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/http/http_types.h"

// Every request compares the path's inode, size and modification and change times (the link itself,
// never followed) with the kept file's: a file replaced, changed, removed or turned into a link is
// never served from what was kept. A file changed within the last seconds is read from its descriptor
// each time rather than kept in memory, since a change in the same clock tick leaves its times alone.
// Bounded: at most `max_files` open descriptors and `max_kept_bytes` of file contents. Kept files whose
// path no longer names them are let go within `sweep_every`, so that a removed video's disk space is not
// held by the server.
// Thread guarantees: Open may be called from any thread.
namespace orbisto::server {

struct MediaFileLimits {
    std::size_t max_files = 128;
    std::uint64_t max_kept_bytes = 8ull * 1024 * 1024;
    std::chrono::seconds settle{2};  // how long ago a file must have last changed to be kept in memory
    std::chrono::milliseconds sweep_every{1000};
};

class MediaFiles {
public:
    // Files up to this size are kept in memory whole.
    static constexpr std::uint64_t kKeptFileBytes = 64 * 1024;

    using Limits = MediaFileLimits;
    explicit MediaFiles(std::filesystem::path folder, Limits limits = {});

    struct File {
        std::shared_ptr<const UniqueFd> fd;  // read-only; the inode the checked path named
        std::uint64_t size = 0;
        std::shared_ptr<const std::string> content;  // the whole file, when kept; else nullptr
    };

    // The regular file `name` (a single safe name) of the folder; nullopt when there is none.
    std::optional<File> Open(std::string_view name);

private:
    struct Entry {
        File file;
        struct stat seen {};  // the inode as opened
        std::list<std::string>::iterator order;
    };
    std::optional<File> Load(const std::string& name, const struct stat& now);
    // Whether the file's bytes would be kept in memory: small, within the budget, settled.
    bool Keepable(const struct stat& info) const;
    void Forget(const std::string& name);
    // Lets go of kept files whose path names another file now, or none.
    void Sweep();

    std::string folder_;  // with a trailing slash
    Limits limits_;
    std::mutex mutex_;
    std::atomic<std::int64_t> next_sweep_ns_{0};  // steady clock; claimed by the request that sweeps
    std::unordered_map<std::string, Entry> files_;
    std::list<std::string> recent_;  // most recently used first
    std::uint64_t kept_bytes_ = 0;
};

}  // namespace orbisto::server

// Follows the markers' change feed of a data directory's store on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/store/data_dir.h"
#include "server/store/store.h"

// Supports: SQLite (the feed is read every quarter second) and PostgreSQL (LISTEN: woken as soon as any
// server or CLI commits a change, and read every few seconds besides); a lost database connection is
// re-established and the watch resumes from the last sequence number it delivered, so no change is
// missed and none is delivered twice. Thread guarantees: `on_changes` runs on the watch's thread, one
// batch at a time, in commit order; the destructor stops and joins that thread (it waits for a batch in
// progress) and must not be called from `on_changes`.
namespace orbisto::server {

class MarkerWatch {
public:
    using OnChanges = std::function<void(const std::vector<MarkerChange>&)>;

    // Watches the changes after `after` (the LatestChange() read before the caller loaded its markers).
    // Null, with the reason in `error`, when the store cannot be opened.
    static std::unique_ptr<MarkerWatch> Start(const DataDir& dir, std::int64_t after, OnChanges on_changes,
                                              std::string* error);
    ~MarkerWatch();
    MarkerWatch(const MarkerWatch&) = delete;
    MarkerWatch& operator=(const MarkerWatch&) = delete;

    // The last sequence number delivered.
    std::int64_t delivered() const { return delivered_.load(); }

private:
    MarkerWatch(Store store, std::int64_t after, OnChanges on_changes);
    void Run();

    Store store_;
    OnChanges on_changes_;
    std::atomic<std::int64_t> delivered_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace orbisto::server

// Examines the marker pictures of a batch on worker threads, a bounded way ahead of the registration
// that takes them one after the other in the batch's order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/intake/marker_registry.h"

// Thread guarantees: Take is called from one thread; the workers touch no store. Destroying the
// prefetch stops the workers after the pictures they are examining (those not yet taken are dropped).
namespace orbisto::server {

class PicturePrefetch {
public:
    // `threads` workers (at least one), at most `ahead` pictures examined past the last one taken.
    PicturePrefetch(std::vector<std::filesystem::path> pictures, int threads, std::size_t ahead);
    PicturePrefetch(const PicturePrefetch&) = delete;
    PicturePrefetch& operator=(const PicturePrefetch&) = delete;
    ~PicturePrefetch();

    // Picture `index`'s examination, waiting for it if it is not ready. Each index is taken once, in
    // ascending order (an index skipped is dropped once a later one is taken).
    ExaminedPicture Take(std::size_t index);

private:
    void Work();

    std::vector<std::filesystem::path> pictures_;
    std::size_t ahead_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<ExaminedPicture>> done_;
    std::size_t next_ = 0;   // the next picture a worker starts on
    std::size_t taken_ = 0;  // pictures before this index are taken or dropped
    bool stopping_ = false;
    int opencv_threads_;  // restored when the prefetch ends
    std::vector<std::jthread> workers_;
};

// The worker count for a batch: the processors there are, within [1, limit].
int PrefetchThreads(int limit);

}  // namespace orbisto::server

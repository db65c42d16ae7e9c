// The one way background work hands results to application code: tasks posted here run on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orbisto::rt {

// Post() is thread-safe and never blocks for long; Drain() runs on the main thread, once per frame, before
// the per-frame steps. Workers keep a shared_ptr (or weak_ptr) so a late post after shutdown is harmless.
class MainThreadQueue {
public:
    void Post(std::function<void()> task);
    // Runs every task posted before the call, in posting order; tasks posted while draining wait for the next call.
    size_t Drain();
    size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
};

using MainThreadQueuePtr = std::shared_ptr<MainThreadQueue>;

}  // namespace orbisto::rt

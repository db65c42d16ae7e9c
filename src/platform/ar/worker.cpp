// The background job thread.
#include "platform/ar/worker.h"

namespace ar {

// Jobs run one at a time, oldest first, on a thread that starts with the object. Post and Run meet
// over a deque and a running flag guarded by one mutex, and a single condition variable serves
// both waits: Run's for new work and WaitIdle's for the end of it.
Worker::Worker() : thread_([this](std::stop_token stop) { Run(stop); }) {}

Worker::~Worker() {
    thread_.request_stop();
    {
        std::lock_guard lock(mutex_);
        jobs_.clear();
    }
    changed_.notify_all();
    // jthread joins here, before the members above are destroyed.
    if (thread_.joinable()) thread_.join();
}

void Worker::Post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
}

bool Worker::Idle() const {
    std::lock_guard lock(mutex_);
    return jobs_.empty() && !running_;
}

bool Worker::WaitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return jobs_.empty() && !running_; });
}

void Worker::Run(std::stop_token stop) {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, stop, [this] { return !jobs_.empty(); });
            if (stop.stop_requested()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Set under the same lock as the pop, so Idle cannot find the queue empty while the
            // job just taken is still unmarked.
            running_ = true;
        }
        job();
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        changed_.notify_all();
    }
}

}  // namespace ar

// A single background thread that runs queued jobs in order.
#pragma once

// Used for the tracker's costly steps (target feature extraction, frame detection) so that they never
// stall the caller's frame loop.
// Threads: Post() and Idle() may be called from any thread; jobs run one after another on the
// worker's own thread and must not call back into their owner except through synchronised state.
// Lifetimes: destruction waits for the running job to finish and drops jobs not yet started; jobs
// must not outlive what they capture, so owners destroy the worker before the state jobs touch.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ar {

class Worker {
public:
    Worker();
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void Post(std::function<void()> job);
    // True when no job is queued or running.
    bool Idle() const;
    // Blocks until Idle() or the timeout; returns Idle().
    bool WaitIdle(std::chrono::milliseconds timeout) const;

private:
    void Run(std::stop_token stop);

    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    std::deque<std::function<void()>> jobs_;
    bool running_ = false;
    std::jthread thread_;  // last: started after, and joined before, the state above
};

}  // namespace ar

// A pool of worker threads that shares its time fairly between clients.
#include "server/http/fair_work_queue.h"

#include <algorithm>

namespace orbisto::server {

// Runs jobs on worker threads, one per waiting client in turn. Submit queues a job under its
// client and puts the client in turn_; Work takes the front client's next job and puts the client
// at the back if more are queued. One mutex guards clients_, turn_ and the counters and is
// released while jobs and callbacks run.
FairWorkQueue::FairWorkQueue(int threads, std::size_t max_per_client, std::size_t max_total)
    : max_per_client_(std::max<std::size_t>(1, max_per_client)), max_total_(std::max<std::size_t>(1, max_total)) {
    for (int i = 0; i < std::max(1, threads); ++i) workers_.emplace_back([this] { Work(); });
}

FairWorkQueue::~FairWorkQueue() {
    Stop();
}

bool FairWorkQueue::Submit(const std::string& client, std::function<void()> job, std::function<void()> then) {
    std::lock_guard lock(mutex_);
    if (stopping_ || total_ >= max_total_) return false;
    Client& c = clients_[client];
    if (c.held >= max_per_client_) return false;
    // A client with queued jobs already stands in turn_; a second entry could later meet an empty
    // queue.
    if (c.jobs.empty()) turn_.push_back(client);
    c.jobs.emplace_back(std::move(job), std::move(then));
    ++c.held;
    ++total_;
    wake_.notify_one();
    return true;
}

void FairWorkQueue::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
}

void FairWorkQueue::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return !turn_.empty() || stopping_; });
        if (turn_.empty()) return;  // stopping and nothing left
        const std::string key = std::move(turn_.front());
        turn_.pop_front();
        Client& c = clients_[key];
        auto [job, then] = std::move(c.jobs.front());
        c.jobs.pop_front();
        if (!c.jobs.empty()) turn_.push_back(key);  // its next job waits for every other client's turn
        lock.unlock();
        job();
        lock.lock();
        Client& after = clients_[key];
        --after.held;
        --total_;
        // The count covers queued and running jobs, so erasing at 0 never drops a waiting job.
        if (after.held == 0) clients_.erase(key);
        if (then) {
            lock.unlock();
            then();
            lock.lock();
        }
    }
}

}  // namespace orbisto::server

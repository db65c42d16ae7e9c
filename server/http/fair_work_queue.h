// A pool of worker threads that shares its time fairly between clients.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Supports: jobs tagged with a client key; workers take one job from each waiting client in turn, so
// a client with many jobs waits behind others' single jobs. A client may hold at most
// `max_per_client` jobs (queued or running) and the pool at most `max_total`; Submit refuses beyond,
// which the caller answers with 429 to that client alone. Thread guarantees: Submit() from any
// thread; Stop() runs every job already accepted, then joins the workers.
namespace orbisto::server {

class FairWorkQueue {
public:
    FairWorkQueue(int threads, std::size_t max_per_client, std::size_t max_total);
    ~FairWorkQueue();
    FairWorkQueue(const FairWorkQueue&) = delete;
    FairWorkQueue& operator=(const FairWorkQueue&) = delete;

    // `then` runs on the worker after the job's place is given back, so that a client told of the end
    // of its job may submit the next one at once.
    bool Submit(const std::string& client, std::function<void()> job, std::function<void()> then = {});
    void Stop();

private:
    struct Client {
        std::deque<std::pair<std::function<void()>, std::function<void()>>> jobs;
        std::size_t held = 0;  // queued + running
    };
    void Work();

    const std::size_t max_per_client_;
    const std::size_t max_total_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Client> clients_;
    std::deque<std::string> turn_;  // clients with queued jobs, in serving order
    std::size_t total_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace orbisto::server

// The shared libcurl multi-handle worker thread.
#include "platform/net/transfer_worker.h"

#include "platform/runtime/log.h"

#include <curl/curl.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <mutex>
#include <utility>

namespace orbisto::net::detail {

namespace {

// A single background thread drives the transfers through one libcurl multi handle. Add() and
// Cancel() queue commands under mutex_ and wake the thread; Run() swaps the queue out, applies it
// in order, lets libcurl move data and reports ended transfers through OnFinished(). running_
// belongs to that thread alone, so mutex_ guards just the queue, the stop flag and the active
// count. libcurl's global state has to exist before the multi handle, which is why the constructor
// calls InitCurlOnce() first.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Global state is never cleaned up: handles of late-destroyed objects may still be released
        // after static destruction, and the process is ending anyway.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            rt::Log::Error("TransferWorker: curl_global_init failed");
        }
    });
}

std::mutex g_limitsMutex;
TransferLimits g_limits;

// Cuts off fractions of a millisecond: 10.0 gives 10000. Zero, negative and NaN give 0, which as a
// connect timeout selects libcurl's built-in default, not an endless wait.
long Milliseconds(double seconds) {
    return seconds > 0.0 ? static_cast<long>(seconds * 1000.0) : 0L;
}

}  // namespace

}  // namespace orbisto::net::detail

namespace orbisto::net {

TransferLimits DefaultTransferLimits() {
    std::lock_guard lock(detail::g_limitsMutex);
    return detail::g_limits;
}

TransferLimits SetDefaultTransferLimits(TransferLimits limits) {
    std::lock_guard lock(detail::g_limitsMutex);
    // Read and replaced under one lock, so the value returned is exactly the one replaced;
    // ScopedTransferLimits restores it.
    return std::exchange(detail::g_limits, limits);
}

}  // namespace orbisto::net

namespace orbisto::net::detail {

void ApplyCommonOptions(void* handle, const TransferLimits& limits, bool followRedirects, char* errorBuffer) {
    CURL* easy = static_cast<CURL*>(handle);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Without this libcurl may use SIGALRM to time out name lookups, which does not work in a
    // process with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(limits.connectSeconds));
    // Less than one byte a second for the whole stall time: the peer has gone quiet.
    const long stallSeconds = limits.stallSeconds > 0.0 ? std::max(1L, std::lround(limits.stallSeconds)) : 0L;
    // A set limit is at least 1 second: 1.6 becomes 2, and 0.3 becomes 1 because a 0 would switch
    // the check off.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, stallSeconds > 0 ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    // libcurl writes here only when it has an error text, so a buffer still empty afterwards means
    // a generic description is needed.
    errorBuffer[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
}

std::shared_ptr<TransferWorker> TransferWorker::Shared() {
    static const std::shared_ptr<TransferWorker> instance = std::make_shared<TransferWorker>();
    return instance;
}

TransferWorker::TransferWorker() {
    InitCurlOnce();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
        rt::Log::Error("TransferWorker: curl_multi_init failed; transfers will fail");
        return;
    }
    // Started last, because Run() uses multi_ and the other members at once.
    thread_ = std::thread([this] { Run(); });
}

TransferWorker::~TransferWorker() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // stop_ is set before the wakeup so that the thread sees it on its next pass; the multi handle
    // is freed only after the join, when nothing polls it any more.
    Wake();
    if (thread_.joinable()) {
        thread_.join();
    }
    if (multi_ != nullptr) {
        curl_multi_cleanup(static_cast<CURLM*>(multi_));
    }
}

void TransferWorker::Add(std::shared_ptr<TransferJob> job) {
    assert(job && "TransferWorker::Add(): job must not be null");
    bool accepted = false;
    {
        std::lock_guard lock(mutex_);
        if (multi_ != nullptr && !stop_) {
            commands_.push_back({true, job});
            ++active_;
            accepted = true;
        }
    }
    if (!accepted) {
        // No worker: the job finishes at once with a failure so that nobody waits for ever.
        job->OnFinished(CURLE_FAILED_INIT);
        return;
    }
    Wake();
}

void TransferWorker::Cancel(std::shared_ptr<TransferJob> job) {
    if (!job) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (stop_) {
            return;
        }
        commands_.push_back({false, std::move(job)});
    }
    Wake();
}

size_t TransferWorker::activeCount() const {
    std::lock_guard lock(mutex_);
    return active_;
}

// libcurl allows this call from any thread and remembers it: if the worker is not polling yet, its
// next poll returns at once, so a command queued in mid-pass does not wait out the 1000 ms.
void TransferWorker::Wake() {
    if (multi_ != nullptr) {
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
    }
}

// Order matters: a job added and cancelled in the same batch is first attached, then found in
// running_ and removed.
void TransferWorker::ApplyCommands(std::vector<Command>& commands) {
    auto* multi = static_cast<CURLM*>(multi_);
    for (auto& command : commands) {
        void* easy = command.job->easyHandle();
        if (command.add) {
            if (curl_multi_add_handle(multi, static_cast<CURL*>(easy)) != CURLM_OK) {
                command.job->OnFinished(CURLE_FAILED_INIT);
                std::lock_guard lock(mutex_);
                --active_;
                continue;
            }
            running_.emplace(easy, std::move(command.job));
        } else {
            auto it = running_.find(easy);
            if (it == running_.end() || it->second != command.job) {
                continue;  // finished already, or cancelled twice
            }
            curl_multi_remove_handle(multi, static_cast<CURL*>(easy));
            running_.erase(it);
            std::lock_guard lock(mutex_);
            --active_;
        }
    }
    commands.clear();
}

void TransferWorker::CollectFinished() {
    auto* multi = static_cast<CURLM*>(multi_);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        // Handle and result are copied out first, since removing the handle below invalidates the
        // message.
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        auto it = running_.find(easy);
        curl_multi_remove_handle(multi, easy);
        if (it == running_.end()) {
            continue;
        }
        // The local reference keeps the job alive through OnFinished(), which runs without mutex_
        // held; the count drops only after it returns.
        std::shared_ptr<TransferJob> job = std::move(it->second);
        running_.erase(it);
        job->OnFinished(code);
        std::lock_guard lock(mutex_);
        --active_;
    }
}

void TransferWorker::Run() {
    auto* multi = static_cast<CURLM*>(multi_);
    std::vector<Command> commands;
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) {
                break;
            }
            // ApplyCommands() left the local vector empty, so the swap also empties the queue, and
            // the lock is not held during network work.
            commands.swap(commands_);
        }
        ApplyCommands(commands);
        int runningHandles = 0;
        curl_multi_perform(multi, &runningHandles);
        CollectFinished();
        // Sleeps until a socket is ready, a timer of libcurl expires or Wake() is called.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Shutdown: transfers still running are dropped without a completion (the process is ending).
    for (auto& [easy, job] : running_) {
        // Detached before running_ is cleared, because dropping a job's last reference frees its
        // easy handle.
        curl_multi_remove_handle(multi, static_cast<CURL*>(easy));
    }
    running_.clear();
    std::lock_guard lock(mutex_);
    commands_.clear();
    active_ = 0;
}

}  // namespace orbisto::net::detail

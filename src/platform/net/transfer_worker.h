// Internal to orbisto_net: the one background thread that drives every HTTP transfer of the process.
#pragma once

#include "platform/net/transfer_limits.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orbisto::net::detail {

// One transfer handed to the worker. The job owns its libcurl easy handle (kept as void* so that this
// header stays free of vendor types) and configures it completely before Add(); from Add() until
// OnFinished() only the worker thread touches the handle.
class TransferJob {
public:
    virtual ~TransferJob() = default;
    // The CURL* easy handle; stays valid for the job's life.
    virtual void* easyHandle() const = 0;
    // Worker thread, once, after the handle left the multi handle: `curlCode` is the transfer's CURLcode.
    // Not called for a cancelled job, nor for jobs still running when the process exits.
    virtual void OnFinished(int curlCode) = 0;
};

// The options every transfer shares, set on a CURL* easy handle: http and https only (redirect targets
// too), at most kMaxRedirects hops when `followRedirects`, the connect and stall limits, no signals, and
// libcurl's error text into `errorBuffer` (CURL_ERROR_SIZE bytes, alive as long as the handle).
void ApplyCommonOptions(void* easy, const TransferLimits& limits, bool followRedirects, char* errorBuffer);

// Process-wide worker, started on first use and stopped (thread joined, handles removed) at exit.
// Add() and Cancel() may be called from any thread; they never block on network activity.
class TransferWorker {
public:
    // The worker; callers that may outlive static destruction keep a weak_ptr and lock it before use.
    static std::shared_ptr<TransferWorker> Shared();

    TransferWorker();
    ~TransferWorker();
    TransferWorker(const TransferWorker&) = delete;
    TransferWorker& operator=(const TransferWorker&) = delete;

    // Starts the transfer; the worker holds the job until it finishes or is cancelled.
    void Add(std::shared_ptr<TransferJob> job);
    // Removes the transfer if it is still running; the worker then drops its reference without
    // calling OnFinished(). Safe for jobs that already finished.
    void Cancel(std::shared_ptr<TransferJob> job);

    // Transfers currently held by the worker (tests and diagnostics).
    size_t activeCount() const;

private:
    struct Command {
        bool add;
        std::shared_ptr<TransferJob> job;
    };

    void Run();
    void ApplyCommands(std::vector<Command>& commands);
    void CollectFinished();
    void Wake();

    void* multi_ = nullptr;  // CURLM*, touched only by the worker thread (wakeup excepted)
    mutable std::mutex mutex_;
    std::vector<Command> commands_;
    bool stop_ = false;
    size_t active_ = 0;
    std::unordered_map<void*, std::shared_ptr<TransferJob>> running_;  // worker thread only
    std::thread thread_;
};

}  // namespace orbisto::net::detail

// The converter threads.
#include "platform/media/converter_pool.h"

#include "platform/media/rgba_converter.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace orbisto::media::detail {

// Turns pending pictures into RGBA on one or more threads, each with its own converter. A thread
// takes a job and a spare buffer under the shared mutex, converts unlocked, then files the result
// by sequence number, so pictures may finish out of order before Publish() runs.
ConverterPool::ConverterPool(std::shared_ptr<Shared> shared, int width, int height, size_t threads)
    : shared_(std::move(shared)) {
    for (size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([this, width, height] { Run(width, height); });
    }
}

ConverterPool::~ConverterPool() {
    // Only wakes the threads: stop or decodingEnded must already be set, or join() waits forever.
    shared_->changed.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void ConverterPool::Run(int width, int height) {
    RgbaConverter converter(width, height);
    Shared& shared = *shared_;
    std::unique_lock lock(shared.mutex);
    while (true) {
        shared.changed.wait(lock,
                            [&] { return shared.stop.load() || !shared.pending.empty() || shared.decodingEnded; });
        if (shared.stop.load() || shared.pending.empty()) {
            return;  // stopping, or decoding ended with nothing left to convert
        }
        ConvertJob job = std::move(shared.pending.front());
        shared.pending.pop_front();
        ++shared.converting;
        DecodedFrame frame{job.time, shared.TakeSpare()};
        lock.unlock();
        if (!converter.Convert(*job.picture, frame.rgba)) {
            // Still filed below, with empty pixels, so that its sequence number is not left out.
            frame.rgba.clear();
        }
        job.picture.reset();
        lock.lock();
        --shared.converting;
        shared.converted.emplace(job.sequence, std::move(frame));
        shared.Publish();
        shared.changed.notify_all();
    }
}

size_t ConverterThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    // 16 cores give 4 threads and 6 give 1; an unknown count, reported as 0, also gives 1.
    return std::clamp<size_t>(cores / 4u, 1u, 4u);
}

}  // namespace orbisto::media::detail

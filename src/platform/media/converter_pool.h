// Threads that convert decoded pictures to RGBA in parallel and publish them in presentation order.
#pragma once

#include "platform/media/playback_queues.h"

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace orbisto::media::detail {

// Whole pictures in parallel (conversion costs more than multi-threaded decoding). The threads take jobs
// from Shared::pending and leave once stopping, or once decoding has ended and nothing is pending; the
// destructor wakes and joins them.
class ConverterPool {
public:
    ConverterPool(std::shared_ptr<Shared> shared, int width, int height, size_t threads);
    ~ConverterPool();
    ConverterPool(const ConverterPool&) = delete;
    ConverterPool& operator=(const ConverterPool&) = delete;

    size_t size() const { return threads_.size(); }

private:
    void Run(int width, int height);

    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};

// How many converter threads this machine gets.
size_t ConverterThreads();

}  // namespace orbisto::media::detail

// Main-thread task queue.
#include "platform/runtime/main_thread_queue.h"

namespace orbisto::rt {

// Collects tasks from any thread under a mutex and runs them, in posting order, on the thread that
// calls Drain().
void MainThreadQueue::Post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

size_t MainThreadQueue::Drain() {
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        // Taken out in one swap so that tasks run unlocked and can call Post() themselves.
        batch.swap(tasks_);
    }
    for (auto& task : batch) {
        task();
    }
    return batch.size();
}

size_t MainThreadQueue::pending() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace orbisto::rt

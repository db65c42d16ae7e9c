// Examines the marker pictures of a batch on worker threads, ahead of their registration in order.
#include "server/intake/picture_prefetch.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>

namespace orbisto::server {

PicturePrefetch::PicturePrefetch(std::vector<std::filesystem::path> pictures, int threads, std::size_t ahead)
    : pictures_(std::move(pictures)), ahead_(std::max<std::size_t>(ahead, 1)), done_(pictures_.size()),
      opencv_threads_(cv::getNumThreads()) {
    // One picture a worker: OpenCV's own pool inside each would only add contention (and busy waiting).
    cv::setNumThreads(1);
    const int count = std::clamp(threads, 1, static_cast<int>(std::max<std::size_t>(pictures_.size(), 1)));
    for (int i = 0; i < count; ++i) workers_.emplace_back([this] { Work(); });
}

PicturePrefetch::~PicturePrefetch() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    workers_.clear();  // joins
    cv::setNumThreads(opencv_threads_);
}

void PicturePrefetch::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || (next_ < pictures_.size() && next_ < taken_ + ahead_); });
        if (stopping_) return;
        const std::size_t index = next_++;
        lock.unlock();
        ExaminedPicture examined = ExamineMarkerPicture(pictures_[index]);
        lock.lock();
        if (index >= taken_) done_[index] = std::move(examined);
        changed_.notify_all();
    }
}

ExaminedPicture PicturePrefetch::Take(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (index >= pictures_.size() || index < taken_) {
        lock.unlock();
        return ExamineMarkerPicture(index < pictures_.size() ? pictures_[index] : std::filesystem::path());
    }
    for (std::size_t i = taken_; i < index; ++i) done_[i].reset();  // skipped: nobody will take them
    taken_ = index;
    next_ = std::max(next_, index);  // nor will a worker start on them
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_[index].has_value(); });
    ExaminedPicture out = std::move(*done_[index]);
    done_[index].reset();
    taken_ = index + 1;
    changed_.notify_all();
    return out;
}

int PrefetchThreads(int limit) {
    const int processors = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(processors, 1, std::max(limit, 1));
}

}  // namespace orbisto::server

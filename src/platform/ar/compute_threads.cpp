// Thread limit of the vision library.
#include "platform/ar/compute_threads.h"

#include <opencv2/core.hpp>

namespace ar {

void LimitComputeThreads(int threads) {
    cv::setNumThreads(threads <= 0 ? -1 : threads);
}

}  // namespace ar

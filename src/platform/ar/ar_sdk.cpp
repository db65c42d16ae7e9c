// Global AR initialisation: checks that feature extraction works.
#include "platform/ar/ar_sdk.h"

#include "platform/runtime/log.h"

#include <opencv2/features2d.hpp>

namespace ar {
namespace {
// Sets a process-wide flag by building a small ORB detector, and logs when OpenCV throws; a failed
// call leaves the flag false, so the next call tries again.
bool gInitialized = false;
bool gFailing = false;
}  // namespace

void ArSdk::Initialize() {
    if (gInitialized) {
        return;
    }
    // Tested after gInitialized, so a simulated failure takes effect only once that flag is
    // cleared.
    if (gFailing) {
        orbisto::rt::Log::Error("AR initialisation failed");
        return;
    }
    try {
        auto detector = cv::ORB::create(10);
        gInitialized = !detector.empty();
    } catch (const cv::Exception& e) {
        orbisto::rt::Log::Error(std::string("AR initialisation failed: ") + e.what());
    }
}

bool ArSdk::initialized() {
    return gInitialized;
}

void ArSdk::ResetForTesting(bool failing) {
    gInitialized = false;
    gFailing = failing;
}

}  // namespace ar

#include "recognition/popcount_dispatch.h"

#include <atomic>

namespace orbisto::recognition {
namespace {

std::atomic<bool> force_baseline{false};

bool ProcessorHasPopcount() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("popcnt");
    return has;
#else
    return false;
#endif
}

}  // namespace

bool UsePopcountInstruction() {
    return ProcessorHasPopcount() && !force_baseline.load(std::memory_order_relaxed);
}

void ForceBaselinePopcount(bool baseline) {
    force_baseline.store(baseline, std::memory_order_relaxed);
}

}  // namespace orbisto::recognition

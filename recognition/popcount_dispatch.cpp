/*
 * Settles which Hamming kernels run as the lower of two levels: what the processor supports,
 * detected once, and a process-wide cap that can change between calls.
 */
#include "recognition/popcount_dispatch.h"

#include <algorithm>
#include <atomic>

namespace orbisto::recognition {
namespace {

std::atomic<HammingPath> limit{HammingPath::Avx512};

HammingPath ProcessorPath() {
#if defined(__x86_64__) || defined(__i386__)
    static const HammingPath path = [] {
        // Comes first because the wide kernels are built with popcnt too.
        if (!__builtin_cpu_supports("popcnt")) return HammingPath::Baseline;
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vpopcntdq")) {
            return HammingPath::Avx512;
        }
        if (__builtin_cpu_supports("avx2")) return HammingPath::Avx2;
        return HammingPath::Popcount;
    }();
    return path;
#else
    return HammingPath::Baseline;
#endif
}

}  // namespace

HammingPath ActiveHammingPath() {
    // Needs the enum in ascending order: an Avx2 processor capped at Popcount gives Popcount.
    return std::min(ProcessorPath(), limit.load(std::memory_order_relaxed));
}

void LimitHammingPath(HammingPath widest) {
    limit.store(widest, std::memory_order_relaxed);
}

bool UsePopcountInstruction() {
    return ActiveHammingPath() >= HammingPath::Popcount;
}

void ForceBaselinePopcount(bool baseline) {
    // False drops an earlier Avx2 cap too, rather than restoring it.
    LimitHammingPath(baseline ? HammingPath::Baseline : HammingPath::Avx512);
}

}  // namespace orbisto::recognition

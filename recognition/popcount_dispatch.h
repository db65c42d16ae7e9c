// Bit counting for the Hamming kernels. On x86-64 each kernel is compiled more than once (the baseline,
// the POPCNT instruction, and the wide kernels for AVX2 and for AVX-512 with its 64-bit bit count), and
// the one to run is picked once from the processor; elsewhere (arm64 counts bits with a NEON
// instruction in the baseline) there is one build. The choice is a plain branch, not an IFUNC
// resolver: resolvers run before the sanitizer runtimes are ready.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#define ORBISTO_POPCOUNT_TARGET __attribute__((target("popcnt")))
#define ORBISTO_HAS_WIDE_HAMMING 1
#define ORBISTO_AVX2_TARGET __attribute__((target("avx2,popcnt")))
#define ORBISTO_AVX512_TARGET __attribute__((target("avx512f,avx512vl,avx512bw,avx512vpopcntdq,popcnt")))
#else
#define ORBISTO_POPCOUNT_TARGET
#define ORBISTO_HAS_WIDE_HAMMING 0
#endif

namespace orbisto::recognition {

// The kernels a processor can run, each level including the ones before it.
enum class HammingPath { Baseline, Popcount, Avx2, Avx512 };

// The widest path the processor has, capped by LimitHammingPath.
HammingPath ActiveHammingPath();

// Caps the path (tests compare every path's answers; a cap above the processor's has no effect).
void LimitHammingPath(HammingPath widest);

// True when the kernels built for the popcount instruction may run here (and are not switched off).
bool UsePopcountInstruction();

// Runs the baseline kernels whatever the processor has (true), or lifts every cap (false).
void ForceBaselinePopcount(bool baseline);

}  // namespace orbisto::recognition

// Defines `name` params, running `name##Body` args (an always-inlined function) built for the popcount
// instruction when the processor has one, and built for the baseline otherwise.
#define ORBISTO_POPCOUNT_KERNEL(ret, name, params, args)                                                    \
    ORBISTO_POPCOUNT_TARGET ret name##WithInstruction params { return name##Body args; }                  \
    ret name##Baseline params { return name##Body args; }                                                 \
    ret name params {                                                                                     \
        return ::orbisto::recognition::UsePopcountInstruction() ? name##WithInstruction args : name##Baseline args; \
    }

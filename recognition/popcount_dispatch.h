// Bit counting for the Hamming kernels. On x86-64 each kernel is compiled twice, for the POPCNT
// instruction and for the baseline, and the one to run is picked once from the processor; elsewhere
// (arm64 counts bits with a NEON instruction in the baseline) there is one build. The choice is a
// plain branch, not an IFUNC resolver: resolvers run before the sanitizer runtimes are ready.
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#define ORBISTO_POPCOUNT_TARGET __attribute__((target("popcnt")))
#else
#define ORBISTO_POPCOUNT_TARGET
#endif

namespace orbisto::recognition {

// True when the kernels built for the popcount instruction may run here (and are not switched off).
bool UsePopcountInstruction();

// Runs the baseline kernels whatever the processor has, so that tests can compare both paths.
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

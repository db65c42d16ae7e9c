// Global initialisation of the AR layer and its "initialised" flag.
#pragma once

namespace ar {

// Initialize() checks that the tracker and recogniser can run on this machine and sets the flag; it has no
// arguments and no result. Main thread only.
class ArSdk {
public:
    static void Initialize();
    static bool initialized();
    // For tests: back to not initialised; `failing` makes Initialize() leave the flag false.
    static void ResetForTesting(bool failing = false);
};

}  // namespace ar

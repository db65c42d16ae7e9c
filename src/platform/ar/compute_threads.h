// How many threads the vision library may use inside one call (detection, flow, warping).
#pragma once

// Threads: call it at start-up, before frames are processed; it changes process-wide state.

namespace ar {

// 1 keeps every call on the calling thread (measurements "on one core"); 0 restores the default.
void LimitComputeThreads(int threads);

}  // namespace ar

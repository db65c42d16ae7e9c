// Adaptive smoothing of tracked corners: strong when the marker is still, light when it moves fast.
#pragma once

// A low-pass filter per corner coordinate whose cut-off rises with the coordinate's speed (the
// "one euro" scheme), in units of frames so that results do not depend on wall-clock time.
// Threads: a plain value; one thread at a time.

#include "platform/ar/geometry.h"

#include <array>

namespace ar {

struct SmoothingSettings {
    bool enabled = true;
    double minCutoff = 0.03;        // cycles per frame at rest: lower = steadier still markers
    double speedCoefficient = 3.0;  // how fast the cut-off rises with speed (px per frame)
    double speedDeadband = 0.25;    // px per frame of apparent speed that measurement noise alone gives
    double derivativeCutoff = 0.2;  // cycles per frame for the speed estimate itself
};

class CornerSmoother {
public:
    explicit CornerSmoother(SmoothingSettings settings = {}) : settings_(settings) {}

    // Filters one frame's measured corners; the first call after Reset() passes them through.
    Corners Filter(const Corners& measured);
    void Reset() { primed_ = false; }

private:
    struct Channel {
        double value = 0.0;
        double speed = 0.0;
    };
    SmoothingSettings settings_;
    std::array<Channel, 8> channels_{};
    bool primed_ = false;
};

}  // namespace ar

// Motion-gated smoothing of tracked corners: strong while the marker is still, none while it moves.
#pragma once

// The whole quad is filtered as one: each frame the filtered corners move towards the measured ones
// by a share that depends on how far the measurement is from them (the mean corner distance, the gap).
// Below `stillBand` that gap is taken for measurement noise and only `stillWeight` of it is
// followed; from `moveBand` on the marker moves and the filter jumps onto the measurement; in between
// the share rises linearly. So the output's mean corner distance to the measurement never exceeds `moveBand`
// (no lag under motion, whatever its speed or path), and a still marker keeps `stillWeight`'s share
// of its jitter. There is no velocity model, hence no overshoot when the marker stops.
// Frames, not seconds, are the unit, so results do not depend on wall-clock time.
// Threads: a plain value; one thread at a time.

#include "platform/ar/geometry.h"

namespace ar {

struct SmoothingSettings {
    bool enabled = true;
    double stillBand = 0.25;   // px: gaps up to this are measurement noise of a still marker
    double moveBand = 0.75;    // px: gaps from this on are motion, followed at once
    double stillWeight = 0.1;  // share of a noise-sized gap followed per frame (lower: steadier, slower to settle)
};

class CornerSmoother {
public:
    explicit CornerSmoother(SmoothingSettings settings = {}) : settings_(settings) {}

    // Filters one frame's measured corners; the first call after Reset() passes them through.
    // Corners with a non-finite coordinate keep the last filtered value.
    Corners Filter(const Corners& measured);
    void Reset() { primed_ = false; }

private:
    // The share of the gap to follow in this frame.
    double Weight(double gap) const;

    SmoothingSettings settings_;
    Corners filtered_{};
    bool primed_ = false;
};

}  // namespace ar

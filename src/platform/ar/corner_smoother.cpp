// The motion-gated corner filter.
#include "platform/ar/corner_smoother.h"

#include <algorithm>
#include <cmath>

namespace ar {
namespace {

bool Finite(glm::vec2 p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
}

}  // namespace

double CornerSmoother::Weight(double gap) const {
    const double still = std::clamp(settings_.stillWeight, 0.0, 1.0);
    const double low = settings_.stillBand;
    // A moveBand below stillBand is raised to it, which turns the ramp into a step at stillBand.
    const double high = std::max(low, settings_.moveBand);
    if (gap >= high) return 1.0;
    if (gap <= low) return still;
    // Reached only for low < gap < high, so the divisor is positive. With the defaults, a gap of
    // 0.5 px gives 0.1 + 0.9 * 0.25 / 0.5 = 0.55.
    return still + (1.0 - still) * (gap - low) / (high - low);
}

Corners CornerSmoother::Filter(const Corners& measured) {
    if (!settings_.enabled) return measured;
    const bool allFinite = std::all_of(measured.begin(), measured.end(), Finite);
    if (!primed_) {
        // Priming waits for a fully finite quad: a NaN stored in filtered_ would survive every
        // later update, which only adds to it.
        if (!allFinite) return measured;
        filtered_ = measured;
        primed_ = true;
        return measured;
    }
    // The mean over the corners: four noisy corners give a steadier gate than the worst one.
    double gap = 0.0;
    int counted = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!Finite(measured[i])) continue;
        gap += glm::length(measured[i] - filtered_[i]);
        ++counted;
    }
    // With no finite corner the loop below changes nothing, and the last filtered quad is
    // returned.
    gap = counted ? gap / counted : 0.0;
    const float weight = static_cast<float>(Weight(gap));
    for (std::size_t i = 0; i < 4; ++i) {
        if (Finite(measured[i])) filtered_[i] += weight * (measured[i] - filtered_[i]);
    }
    return filtered_;
}

}  // namespace ar

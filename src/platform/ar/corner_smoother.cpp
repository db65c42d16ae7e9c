// The adaptive corner filter.
#include "platform/ar/corner_smoother.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ar {
namespace {

// Smoothing factor of a first-order low-pass with the given cut-off, for one-frame steps.
double Alpha(double cutoff) {
    const double tau = 1.0 / (2.0 * std::numbers::pi * cutoff);
    return 1.0 / (1.0 + tau);
}

}  // namespace

Corners CornerSmoother::Filter(const Corners& measured) {
    if (!settings_.enabled) return measured;
    if (!primed_) {
        for (std::size_t i = 0; i < 8; ++i) {
            channels_[i].value = measured[i / 2][static_cast<int>(i % 2)];
            channels_[i].speed = 0.0;
        }
        primed_ = true;
        return measured;
    }
    Corners out;
    for (std::size_t i = 0; i < 8; ++i) {
        Channel& c = channels_[i];
        const double x = measured[i / 2][static_cast<int>(i % 2)];
        if (!std::isfinite(x)) {
            out[i / 2][static_cast<int>(i % 2)] = static_cast<float>(c.value);
            continue;
        }
        const double rawSpeed = x - c.value;
        const double aSpeed = Alpha(settings_.derivativeCutoff);
        c.speed += aSpeed * (rawSpeed - c.speed);
        const double moving = std::max(0.0, std::abs(c.speed) - settings_.speedDeadband);
        const double cutoff = settings_.minCutoff + settings_.speedCoefficient * moving;
        c.value += Alpha(cutoff) * (x - c.value);
        out[i / 2][static_cast<int>(i % 2)] = static_cast<float>(c.value);
    }
    return out;
}

}  // namespace ar

// A scene on a manual clock, stepped frame by frame, with the log captured in memory.
#pragma once

#include "platform/runtime/clock.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

#include <gtest/gtest.h>

#include <functional>

namespace orbisto::testing {

class SceneFixture : public ::testing::Test {
protected:
    rt::ScopedLogCapture log;
    rt::ManualClock clock;
    rt::Scene scene{clock};

    // Advances the clock by dt and runs one frame, n times.
    void Step(int frames = 1, double dt = 1.0 / 30.0) {
        for (int i = 0; i < frames; ++i) {
            clock.Advance(dt);
            scene.Tick();
        }
    }
    // Steps until the predicate holds or the frame budget is spent; returns whether it held.
    bool StepUntil(const std::function<bool()>& done, int maxFrames = 600, double dt = 1.0 / 30.0) {
        for (int i = 0; i < maxFrames; ++i) {
            if (done()) {
                return true;
            }
            Step(1, dt);
        }
        return done();
    }
    // Real-time wait for background work (HTTP, decoding) while frames keep running.
    bool PumpUntil(const std::function<bool()>& done, double timeoutSeconds = 10.0, double dt = 1.0 / 30.0);
};

}  // namespace orbisto::testing

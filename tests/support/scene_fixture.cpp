// Scene fixture helpers that wait for background work in real time.
#include "support/scene_fixture.h"

#include <chrono>
#include <thread>

namespace orbisto::testing {

bool SceneFixture::PumpUntil(const std::function<bool()>& done, double timeoutSeconds, double dt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        Step(1, dt);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

}  // namespace orbisto::testing

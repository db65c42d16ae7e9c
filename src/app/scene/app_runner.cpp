// The application's frame loop in real time.
#include "app/scene/app_runner.h"

#include "platform/runtime/clock.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

#include <chrono>
#include <csignal>
#include <thread>

namespace orbisto::app {
namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

}  // namespace

int RunApp(const AppOptions& options) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    rt::RealClock clock;
    rt::Scene scene(clock, "KestaScene");
    rt::Log::Info("Orbisto starting" + std::string(options.headless ? " (headless)" : ""));

    const double frameSeconds = 1.0 / 30.0;
    const auto start = std::chrono::steady_clock::now();
    long frame = 0;
    while (gStop == 0 && !scene.quitRequested()) {
        if (options.frames && frame >= *options.frames) break;
        if (options.seconds && clock.Now() >= *options.seconds) break;
        scene.Tick();
        ++frame;
        std::this_thread::sleep_until(start + std::chrono::duration<double>(frame * frameSeconds));
    }
    rt::Log::Info("Orbisto stopped after " + std::to_string(frame) + " frames");
    return 0;
}

}  // namespace orbisto::app

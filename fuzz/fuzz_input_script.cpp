// Input scripts: any text parses or names its failing line, and a parsed script feeds a scene frame by
// frame (gestures, held fingers, keys, resizes) without undefined behaviour.
#include "fuzz/fuzz_check.h"
#include "platform/render/input_script.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

#include <algorithm>
#include <string>

namespace {

// Frames fed at most per input, so that a script reaching far into the future stays cheap.
constexpr long kFedFrames = 300;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orbisto::rt::Log::SetConsoleEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orbisto::render::InputScript;
    std::string error;
    auto script = InputScript::Parse(fuzz::AsText(data, size), &error, "fuzz");
    if (!script) {
        FUZZ_CHECK(error.rfind("fuzz:", 0) == 0);
        return 0;
    }
    const auto& commands = script->commands();
    // Commands run section by section (a section starts at its `after` line's log match), by frame within.
    FUZZ_CHECK(std::is_sorted(commands.begin(), commands.end(), [](const auto& a, const auto& b) {
        return a.section != b.section ? a.section < b.section : a.frame < b.frame;
    }));
    const long last = script->lastFrame();
    for (const auto& command : commands) {
        FUZZ_CHECK(command.frame >= 1);
        // Only the commands of absolute frames count towards the last frame before any log line is seen.
        if (command.section == 0) FUZZ_CHECK(command.frame <= last);
    }

    orbisto::rt::ManualClock clock;
    orbisto::rt::Scene scene(clock);
    scene.screen().SetSize(400, 300);
    std::size_t typed = 0;
    script->SetTextSink([&](const std::string& text) { typed += text.size(); });
    const long until = std::min(last + 2, kFedFrames);
    while (scene.frameCount() < until) {
        script->Feed(scene);
        clock.Advance(1.0 / 30.0);
        scene.Tick();
    }
    return 0;
}

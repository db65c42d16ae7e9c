// A counted hold on SDL's video and events subsystems (window surfaces and the SDL input pump share it).
#pragma once

// Threads: main thread only, as SDL's video subsystem requires. SDL counts subsystem users itself;
// each SdlLibrary holds one count and gives it back when destroyed.

#include <optional>
#include <string>
#include <utility>

namespace orbisto::render {

class SdlLibrary {
public:
    // Initialises SDL's video subsystem (once per holder). Empty, with SDL's reason in `error`, when no
    // video device exists (no display).
    static std::optional<SdlLibrary> Acquire(std::string* error);
    ~SdlLibrary();
    SdlLibrary(SdlLibrary&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    SdlLibrary& operator=(SdlLibrary&& other) noexcept;
    SdlLibrary(const SdlLibrary&) = delete;
    SdlLibrary& operator=(const SdlLibrary&) = delete;

private:
    SdlLibrary() = default;
    bool held_ = false;
};

}  // namespace orbisto::render

// SDL video subsystem holds.
#include "platform/render/sdl_library.h"

#include <SDL.h>

namespace orbisto::render {

// Takes and gives back one count on SDL's video and events subsystems per holder. Acquire sets
// held_ once SDL has started, and the destructor and move assignment quit while held_ is set, so a
// moved-from object releases nothing.
std::optional<SdlLibrary> SdlLibrary::Acquire(std::string* error) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        if (error) *error = std::string("SDL video could not start (no display?): ") + SDL_GetError();
        return std::nullopt;
    }
    SdlLibrary library;
    library.held_ = true;
    return library;
}

SdlLibrary::~SdlLibrary() {
    if (held_) SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
}

SdlLibrary& SdlLibrary::operator=(SdlLibrary&& other) noexcept {
    if (this != &other) {
        if (held_) SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

}  // namespace orbisto::render

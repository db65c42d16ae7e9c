// Routine promise and awaitables; the scheduling lives in the scene.
#include "platform/runtime/routine.h"

#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

#include <exception>

namespace orbisto::rt {

void Routine::promise_type::unhandled_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        Log::Error(std::string("Routine ended by an exception: ") + e.what());
    } catch (...) {
        Log::Error("Routine ended by an unknown exception");
    }
}

Routine& Routine::operator=(Routine&& other) noexcept {
    if (this != &other) {
        if (handle_) {
            handle_.destroy();
        }
        handle_ = other.handle_;
        other.handle_ = {};
    }
    return *this;
}

Routine::~Routine() {
    if (handle_) {
        handle_.destroy();
    }
}

bool Routine::await_suspend(Handle parent) {
    auto& promise = parent.promise();
    RoutineEntry* child = promise.scene->StartNested(*promise.entry, std::move(*this));
    return child != nullptr;  // null: the nested routine already ended, go on at once
}

void WaitForSeconds::await_suspend(Routine::Handle h) const {
    Scene* scene = h.promise().scene;
    const double due = scene->time() + seconds;
    // A small tolerance, so that ten frames of 0.1 s count as one second.
    h.promise().waitCondition = [scene, due] { return scene->time() + 1e-9 >= due; };
}

void NextFrame::await_suspend(Routine::Handle h) const {
    Scene* scene = h.promise().scene;
    const long frame = scene->frameCount();
    h.promise().waitCondition = [scene, frame] { return scene->frameCount() > frame; };
}

}  // namespace orbisto::rt

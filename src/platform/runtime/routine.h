// Routines: C++20 coroutines owned by a component and resumed by the frame loop.
#pragma once

#include <coroutine>
#include <functional>
#include <memory>

namespace orbisto::rt {

class Scene;
struct RoutineEntry;

// A routine is written as a coroutine returning Routine and started with Component::StartRoutine(), which
// runs its first step at once, inside the call. Each `co_await` hands control back to the frame loop:
//   co_await WaitForSeconds(1.0);     resumes in the first frame whose time is at least 1 s later (scaled time)
//   co_await NextFrame();             resumes in the next frame
//   co_await WaitUntil(predicate);    tested now, then once per frame; resumes in the frame it first holds
//   co_await Done(request);           the same for anything with `bool isDone() const` (web requests, loads)
//   co_await OtherRoutine();          starts a nested routine (first step at once) and waits until it ends
// Destroying or deactivating the owner's object ends the routine: its frame is destroyed, so RAII releases
// whatever it held (web requests included). Routines run on the main thread only.
class [[nodiscard]] Routine {
public:
    struct promise_type {
        Routine get_return_object() { return Routine(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception();

        std::function<bool()> waitCondition;  // resume once true; empty while running or waiting on a child
        Scene* scene = nullptr;
        RoutineEntry* entry = nullptr;
    };
    using Handle = std::coroutine_handle<promise_type>;

    Routine(Routine&& other) noexcept : handle_(other.handle_) { other.handle_ = {}; }
    Routine& operator=(Routine&& other) noexcept;
    Routine(const Routine&) = delete;
    Routine& operator=(const Routine&) = delete;
    ~Routine();

    // Awaiting a routine from another routine runs it nested, owned by the same component.
    bool await_ready() const noexcept { return false; }
    bool await_suspend(Handle parent);
    void await_resume() const noexcept {}

    Handle Release() {
        auto h = handle_;
        handle_ = {};
        return h;
    }

private:
    explicit Routine(Handle h) : handle_(h) {}
    Handle handle_;
};

struct WaitForSeconds {
    double seconds;
    bool await_ready() const noexcept { return false; }
    void await_suspend(Routine::Handle h) const;
    void await_resume() const noexcept {}
};

struct NextFrame {
    bool await_ready() const noexcept { return false; }
    void await_suspend(Routine::Handle h) const;
    void await_resume() const noexcept {}
};

struct WaitUntil {
    std::function<bool()> predicate;
    bool await_ready() const { return predicate(); }
    void await_suspend(Routine::Handle h) const { h.promise().waitCondition = predicate; }
    void await_resume() const noexcept {}
};

// Waits for anything that reports `isDone()`; the object must outlive the wait (keep it in the routine).
template <class T>
WaitUntil Done(const T& awaited) {
    return WaitUntil{[&awaited] { return awaited.isDone(); }};
}

}  // namespace orbisto::rt

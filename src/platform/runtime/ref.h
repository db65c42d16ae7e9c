// Weak handles between scene objects and components: a handle "exists" while its target has not been destroyed.
#pragma once

#include <cassert>
#include <memory>
#include <type_traits>

namespace orbisto::rt {

// Every reference from one component to another object or component is a Ref. It reads as absent once the
// target is destroyed (at the end of the frame in which Destroy was called, or later for a delayed destroy),
// so holders test `exists()` before use. get() stays valid until the end of the current frame.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    Ref(const std::shared_ptr<T>& target) : target_(target) {}
    template <class U>
    requires std::is_convertible_v<U*, T*> Ref(const Ref<U>& other) : target_(other.weak()) {}

    bool exists() const {
        const auto locked = target_.lock();
        if (!locked) {
            return false;
        }
        if constexpr (requires { locked->isDestroyed(); }) {
            return !locked->isDestroyed();
        }
        return true;
    }
    explicit operator bool() const { return exists(); }

    T* get() const { return exists() ? target_.lock().get() : nullptr; }
    T* operator->() const {
        T* p = get();
        assert(p && "Ref::operator->(): the target does not exist; test exists() first");
        return p;
    }
    T& operator*() const { return *operator->(); }

    void reset() { target_.reset(); }
    const std::weak_ptr<T>& weak() const { return target_; }
    // Identity of the target (also for a target that no longer exists).
    bool SameAs(const Ref& other) const {
        return !target_.owner_before(other.target_) && !other.target_.owner_before(target_);
    }
    bool Is(const T* p) const { return p != nullptr && get() == p; }

private:
    std::weak_ptr<T> target_;
};

}  // namespace orbisto::rt

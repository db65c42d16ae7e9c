// Animator parameters and transitions.
#include "platform/runtime/animator.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/scene.h"

#include <algorithm>

namespace orbisto::rt {
namespace {
const int kVisible = Animator::StringToHash("Visible");
}

int Animator::StringToHash(std::string_view name) {
    // FNV-1a folded to a non-negative int: stable across runs and processes.
    uint32_t h = 2166136261u;
    // Bytes are read as unsigned, so names with non-ASCII UTF-8 give the same id whether char is
    // signed or not.
    for (unsigned char c : name) {
        h = (h ^ c) * 16777619u;
    }
    // Clearing the top bit makes the value fit a non-negative int. Two names that hash alike would
    // share one parameter.
    return static_cast<int>(h & 0x7fffffffu);
}

void Animator::SetBool(int id, bool value) {
    bools_[id] = value;
    // Only the first value is applied at once; later calls just change the target that Update()
    // fades towards.
    if (id == kVisible && !visibilityInitialised_) {
        visibilityInitialised_ = true;
        visibility_ = value ? 1.0f : 0.0f;
    }
}

void Animator::SetVisibleImmediately(bool visible) {
    bools_[kVisible] = visible;
    visibilityInitialised_ = true;
    visibility_ = visible ? 1.0f : 0.0f;
}

bool Animator::GetBool(int id) const {
    auto it = bools_.find(id);
    return it != bools_.end() && it->second;
}

void Animator::SetTrigger(int id) {
    // Creates the entry on first use. Firing again during a pulse restarts its age at 0.
    auto& t = triggers_[id];
    ++t.count;
    t.firedAt = gameObject().scene().time();
}

int Animator::TriggerCount(std::string_view name) const {
    auto it = triggers_.find(StringToHash(name));
    return it == triggers_.end() ? 0 : it->second.count;
}

double Animator::TriggerAge(std::string_view name) const {
    auto it = triggers_.find(StringToHash(name));
    if (it == triggers_.end()) {
        return -1.0;
    }
    return gameObject().scene().time() - it->second.firedAt;
}

float Animator::PulseProgress(std::string_view name) const {
    const double age = TriggerAge(name);
    if (age < 0.0 || age > pulseSeconds || pulseSeconds <= 0.0f) {
        return 0.0f;
    }
    return static_cast<float>(age / pulseSeconds);
}

void Animator::Update() {
    const float target = GetBool(kVisible) ? 1.0f : 0.0f;
    // Without a fade the value jumps to its target, which also keeps the division below from a
    // zero divisor.
    if (fadeSeconds <= 0.0f) {
        visibility_ = target;
        return;
    }
    const float step = scene().deltaTime() / fadeSeconds;
    // min and max stop the step at the target: with a 0.25 s fade and 0.05 s frames each step is
    // 0.2, so 0.9 rises to 1, not 1.1.
    visibility_ = visibility_ < target ? std::min(target, visibility_ + step) : std::max(target, visibility_ - step);
}

}  // namespace orbisto::rt

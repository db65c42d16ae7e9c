// Animators with bool and trigger parameters, and the small show/hide/pulse transitions the UI draws.
#pragma once

#include "platform/runtime/component.h"

#include <map>
#include <string>
#include <string_view>

namespace orbisto::rt {

// Parameters are addressed by ids computed from their names (StringToHash). Transitions:
//   - the bool "Visible" fades `visibility()` towards 1 (true) or 0 (false) over `fadeSeconds`;
//   - a trigger starts a pulse: `TriggerAge(name)` counts seconds since it last fired (negative: never),
//     which the UI uses to show a notice and hide it again, or to play an indicator.
// Main thread only.
class Animator : public Component {
public:
    static int StringToHash(std::string_view name);

    void SetBool(int id, bool value);
    void SetBool(std::string_view name, bool value) { SetBool(StringToHash(name), value); }
    bool GetBool(int id) const;
    bool GetBool(std::string_view name) const { return GetBool(StringToHash(name)); }
    bool HasBool(std::string_view name) const { return bools_.contains(StringToHash(name)); }  // ever set
    void SetTrigger(int id);
    void SetTrigger(std::string_view name) { SetTrigger(StringToHash(name)); }
    // How many times the trigger fired, and seconds since it last fired (-1 when never).
    int TriggerCount(std::string_view name) const;
    double TriggerAge(std::string_view name) const;

    // 0..1, following the "Visible" bool; starts at the bool's value without a fade.
    float visibility() const { return visibility_; }
    float fadeSeconds = 0.25f;
    // Seconds a trigger pulse lasts (used by the UI for notices and indicators).
    float pulseSeconds = 2.0f;
    // A pulse in progress: 0..1 while the trigger's pulse runs, 0 otherwise.
    float PulseProgress(std::string_view name) const;

    void SetVisibleImmediately(bool visible);

protected:
    void Update() override;

private:
    std::map<int, bool> bools_;
    struct TriggerState {
        int count = 0;
        double firedAt = 0.0;
    };
    std::map<int, TriggerState> triggers_;
    float visibility_ = 0.0f;
    bool visibilityInitialised_ = false;
};

}  // namespace orbisto::rt

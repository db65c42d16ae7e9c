// The first-launch panel: shown on the first launch only, hidden by the back key.
#pragma once

#include "platform/runtime/component.h"
#include "platform/storage/settings.h"

#include <memory>
#include <string_view>

namespace orbisto::shell {

// When the component awakes (its object must be active when the scene loads) it reads the integer
// setting "ScrollSnap": 1 deactivates its own object for this run; anything else (absent reads as 0)
// keeps it active and stores "ScrollSnap" = 1 at once, so the panel shows on this launch only. While
// active, the back key (Escape) going down deactivates the object; the app keeps running.
// Without settings (or with a settings file that cannot be read or written, which Settings logs) the
// panel shows as on a first launch. Main thread only.
class ScrollSnapController : public rt::Component {
public:
    static constexpr std::string_view kSettingKey = "ScrollSnap";

    // The app's persistent settings, shared with the composition root; set before the object awakes.
    std::shared_ptr<storage::Settings> settings;

protected:
    void Awake() override;
    void Update() override;
};

}  // namespace orbisto::shell

// The first-launch decision and the back key of the first-launch panel.
#include "shell/scroll_snap_controller.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

namespace orbisto::shell {

void ScrollSnapController::Awake() {
    if (!settings) {
        rt::Log::Error("ScrollSnapController: no settings are set; the first-launch panel is shown and not remembered");
        gameObject().SetActive(true);
        return;
    }
    if (settings->GetInt(kSettingKey, 0) == 1) {
        gameObject().SetActive(false);
        return;
    }
    gameObject().SetActive(true);
    // A failed write is logged by Settings; the panel still shows on this launch.
    settings->SetInt(kSettingKey, 1);
}

void ScrollSnapController::Update() {
    if (scene().input().GetKeyDown("escape")) {
        gameObject().SetActive(false);
    }
}

}  // namespace orbisto::shell

// Marker-sized rectangle.
#include "content/marker_sized_rect.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/ui.h"

namespace orbisto::content {

// Derives the height from the target picture on each late update, so a target that arrives later
// still takes effect: 1000 x 1500 pixels gives 1 x 1.5. Without a usable picture or rectangle, the
// size stays unchanged.
void MarkerSizedRect::LateUpdate() {
    if (!controller.exists() || !controller->targetSource()) {
        return;
    }
    const ar::Image& picture = controller->targetSource()->image();
    auto* rect = gameObject().GetComponent<rt::RectTransform>();
    if (rect == nullptr || picture.width <= 0 || picture.height <= 0) {
        return;
    }
    const float height = static_cast<float>(picture.height) / static_cast<float>(picture.width);
    if (rect->sizeDelta.x != 1.0f || rect->sizeDelta.y != height) {
        rect->sizeDelta = {1.0f, height};
    }
}

}  // namespace orbisto::content

// UI hit testing over the scene's widgets, in drawing order.
#include "platform/render/ui_hit_test.h"

#include "platform/render/ui_visibility.h"
#include "platform/runtime/scene.h"
#include "platform/runtime/ui.h"

namespace orbisto::render {
namespace {

template <class Widget>
bool HasEnabled(const rt::GameObject& object) {
    const Widget* w = object.GetComponent<Widget>();
    return w != nullptr && w->enabled();
}

bool IsTarget(const rt::GameObject& object) {
    return HasEnabled<rt::Button>(object) || HasEnabled<rt::InputField>(object) || HasEnabled<rt::Slider>(object) ||
           HasEnabled<rt::Image>(object);
}

// Depth-first, parents before children, siblings in order: the order UI is drawn in. Subtrees that are
// inactive or faded out are skipped (their alpha can only be lower).
void Visit(rt::GameObject& object, rt::Vec2 p, rt::GameObject*& topmost) {
    if (!object.activeInHierarchy()) return;
    const auto* rect = object.GetComponent<rt::RectTransform>();
    if (rect != nullptr) {
        if (IsWorldSpace(*rect)) return;
        if (UiAlpha(object) <= kInvisibleAlpha) return;
        if (IsTarget(object) && rect->ComputeRect().Contains(p)) topmost = &object;
    }
    for (const auto& child : object.children()) Visit(*child, p, topmost);
}

}  // namespace

rt::GameObject* TopmostUiTarget(const rt::Scene& scene, rt::Vec2 p) {
    rt::GameObject* topmost = nullptr;
    for (const auto& root : scene.roots()) Visit(*root, p, topmost);
    return topmost;
}

bool IsOverUi(const rt::Scene& scene, rt::Vec2 p) { return TopmostUiTarget(scene, p) != nullptr; }

void InstallUiHitTest(rt::Scene& scene) {
    const rt::Scene* target = &scene;
    scene.input().isOverGui = [target](rt::Vec2 p) { return IsOverUi(*target, p); };
}

}  // namespace orbisto::render

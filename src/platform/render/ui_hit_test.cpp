// UI hit testing over the scene's widgets, in drawing order, on the screen and through the camera.
#include "platform/render/ui_hit_test.h"

#include "platform/render/ui_visibility.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/scene.h"
#include "platform/runtime/ui.h"

#include <cmath>
#include <limits>

namespace orbisto::render {
namespace {

// Finds the UI object under a screen point by walking the scene depth-first and letting later hits
// replace earlier ones. TopmostUiTarget fills a Search with the point and the main camera's ray,
// Visit tests the rectangles of visible targets, and a screen-space hit is preferred to a
// world-space one. IsOverUi reduces the answer to a bool, which InstallUiHitTest hooks into the
// scene's input.
template <class Widget>
bool HasEnabled(const rt::GameObject& object) {
    const Widget* w = object.GetComponent<Widget>();
    return w != nullptr && w->enabled();
}

bool IsTarget(const rt::GameObject& object) {
    return HasEnabled<rt::Button>(object) || HasEnabled<rt::InputField>(object) || HasEnabled<rt::Slider>(object) ||
           HasEnabled<rt::Image>(object);
}

struct Ray {
    rt::Vec3 origin{0.0f}, direction{0.0f};
    bool valid = false;
};

struct Search {
    rt::Vec2 point;
    Ray ray;
    rt::GameObject* screenHit = nullptr;
    rt::GameObject* worldHit = nullptr;
    float worldDistance = std::numeric_limits<float>::max();
};

// Depth-first, parents before children, siblings in order: the order UI is drawn in. Subtrees that are
// inactive or faded out are skipped (their alpha can only be lower).
void Visit(rt::GameObject& object, Search& s) {
    if (!object.activeInHierarchy()) return;
    if (const auto* rect = object.GetComponent<rt::RectTransform>()) {
        if (UiAlpha(object) <= kInvisibleAlpha) return;
        if (IsTarget(object)) {
            const rt::Rect r = rect->ComputeRect();
            if (!IsWorldSpace(*rect)) {
                // Overwrites an earlier hit, since what is visited later is drawn on top.
                if (r.Contains(s.point)) s.screenHit = &object;
            } else if (s.ray.valid) {
                const rt::Mat4 toWorld = object.localToWorld();
                const rt::Mat4 toLocal = glm::inverse(toWorld);
                const rt::Vec3 o(toLocal * rt::Vec4(s.ray.origin, 1.0f));
                const rt::Vec3 d(toLocal * rt::Vec4(s.ray.direction, 0.0f));
                if (std::abs(d.z) > 1e-9f) {
                    // The rectangle lies in the local plane z = 0, so o.z + t * d.z = 0 gives t:
                    // with o.z = 5 and d.z = -2, t is 2.5. A negative t lies behind the ray's
                    // origin, and the test above keeps parallel rays from dividing by zero.
                    const float t = -o.z / d.z;
                    const rt::Vec3 local = o + d * t;
                    if (t > 0.0f && r.Contains({local.x, local.y})) {
                        // Measured in world units, because objects may differ in local scale.
                        const float distance = glm::length(rt::Vec3(toWorld * rt::Vec4(local, 1.0f)) - s.ray.origin);
                        // At equal distance the object visited later wins, as on the screen.
                        if (distance <= s.worldDistance) {
                            s.worldDistance = distance;
                            s.worldHit = &object;
                        }
                    }
                }
            }
        }
    }
    for (const auto& child : object.children()) Visit(*child, s);
}

}  // namespace

rt::GameObject* TopmostUiTarget(const rt::Scene& scene, rt::Vec2 p) {
    Search s;
    s.point = p;
    if (const rt::Camera* camera = rt::Camera::Main(scene)) {
        camera->ScreenPointToRay(p, s.ray.origin, s.ray.direction);
        // Without a main camera, or with a direction that is not finite, the ray stays invalid and
        // world-space targets cannot be hit.
        s.ray.valid =
            std::isfinite(s.ray.direction.x) && std::isfinite(s.ray.direction.y) && std::isfinite(s.ray.direction.z);
    }
    for (const auto& root : scene.roots()) Visit(*root, s);
    return s.screenHit != nullptr ? s.screenHit : s.worldHit;
}

bool IsOverUi(const rt::Scene& scene, rt::Vec2 p) {
    return TopmostUiTarget(scene, p) != nullptr;
}

void InstallUiHitTest(rt::Scene& scene) {
    const rt::Scene* target = &scene;
    scene.input().isOverGui = [target](rt::Vec2 p) { return IsOverUi(*target, p); };
}

}  // namespace orbisto::render

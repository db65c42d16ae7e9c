// Camera focus requests and the focus indicator's placement.
#include "content/autofocus.h"

#include "platform/ar/camera_source.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"
#include "platform/runtime/ui.h"

namespace orbisto::content {
namespace {

// The point where a rectangle's pivot is drawn, in its parent rectangle's space.
rt::Vec2 PivotPoint(const rt::RectTransform& rect) {
    const rt::Rect r = rect.ComputeRect();
    return {r.x + r.width * rect.pivot.x, r.y + r.height * rect.pivot.y};
}

// Places `rect` so that its pivot sits at `local` in its parent's local coordinates (origin at the parent's
// pivot), as a local position does. The layout draws rectangles from their anchored position, so that is
// moved by the difference; the object's local position carries the same value for readers of the transform.
void SetRectLocalPosition(rt::RectTransform& rect, const rt::RectTransform& parent, const rt::Vec3& local) {
    const rt::Vec2 wanted = PivotPoint(parent) + rt::Vec2(local.x, local.y);
    rect.anchoredPosition += wanted - PivotPoint(rect);
    rect.gameObject().SetLocalPosition(local);
}

}  // namespace

void Autofocus::Start() {
    StartRoutine(TimeFocus());
}

rt::Routine Autofocus::TimeFocus() {
    for (;;) {
        AutoFocus(false);
        co_await rt::WaitForSeconds{kFocusPeriodSeconds};
    }
}

void Autofocus::AutoFocus(bool isAnim) {
    RequestCameraFocus();
    if (isAnim) {
        PlayIndicator();
    }
}

void Autofocus::RequestCameraFocus() {
    if (!arSession.exists()) {
        return;
    }
    ar::CameraSource* source = arSession->cameraSource();
    if (source == nullptr || !source->IsDevice() || !source->IsOpen()) {
        return;
    }
    // Whether the device could focus is not ours to judge; the next request comes soon anyway.
    static_cast<void>(source->RequestFocusOnce());
}

void Autofocus::PlayIndicator() {
    if (!focusAnimator.exists()) {
        rt::Log::Error("Autofocus: no focus indicator animator is set; the indicator is not shown");
        return;
    }
    focusAnimator->SetTrigger("focus");

    rt::GameObject* holder = focusAnimator->gameObject().parent();
    rt::RectTransform* indicatorRect = holder != nullptr ? holder->GetComponent<rt::RectTransform>() : nullptr;
    rt::GameObject* area = holder != nullptr ? holder->parent() : nullptr;
    rt::RectTransform* areaRect = area != nullptr ? area->GetComponent<rt::RectTransform>() : nullptr;
    if (indicatorRect == nullptr || areaRect == nullptr) {
        rt::Log::Error("Autofocus: the focus indicator needs a rectangle parent inside a rectangle; it is not moved");
        return;
    }
    const rt::Vec2 point = areaRect->ScreenPointToLocal(scene().input().pointerPosition());
    SetRectLocalPosition(*indicatorRect, *areaRect, rt::Vec3(point.x, point.y, 0.0f));
}

}  // namespace orbisto::content

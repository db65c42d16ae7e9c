// Camera focus: a focus-once request when the scene starts and every 4.5 seconds, and on a tap with an indicator.
#pragma once

#include "platform/ar/ar_session.h"
#include "platform/runtime/animator.h"
#include "platform/runtime/component.h"
#include "platform/runtime/ref.h"
#include "platform/runtime/routine.h"

namespace orbisto::content {

class ControlVideo;

// A scene component next to the AR session. From Start on, TimeFocus asks the camera to focus once and
// again every kFocusPeriodSeconds of scaled time until the component's object goes. AutoFocus(true) also
// fires the indicator's "focus" trigger and moves the indicator to the pointer (the last touch).
//
// The indicator is screen-space UI: the animator's object sits in a rectangle P (moved to the touch
// point), which sits in a rectangle G (whose local coordinates express the point).
// Without a session, an open camera source of the device kind, or an opened device, no request is made and
// the rest still runs. Main thread only.
class Autofocus : public rt::Component {
public:
    static constexpr double kFocusPeriodSeconds = 4.5;

    rt::Ref<ar::ArSession> arSession;
    rt::Ref<rt::Animator> focusAnimator;  // has a trigger "focus"
    rt::Ref<ControlVideo> controlVideo;   // set in the scene for completeness; nothing here reads it

    // Asks the camera device to focus once (its answer is ignored); with isAnim, plays the indicator at the
    // pointer position.
    void AutoFocus(bool isAnim);
    // Focus now, then every kFocusPeriodSeconds, for as long as the object lives.
    rt::Routine TimeFocus();

protected:
    void Start() override;

private:
    void RequestCameraFocus();
    void PlayIndicator();
};

}  // namespace orbisto::content

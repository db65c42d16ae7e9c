// Touch rules on the camera picture: the lift of a lone finger on the bare picture asks for a focus pass.
#pragma once

#include "content/autofocus.h"
#include "platform/runtime/component.h"
#include "platform/runtime/math.h"
#include "platform/runtime/ref.h"

namespace orbisto::content {

// Every frame, over the fingers that neither started over nor are over a UI element:
//   none               -> moreThanOneFingers = false;
//   exactly two        -> moreThanOneFingers = true;
//   exactly one, lifted in this frame, no two-finger touch since the screen was last free
//                      -> unless the ray from the main camera through it hits a collider, focus.AutoFocus(true);
//   anything else      -> nothing.
// A tap is thus the lift of a lone finger, however long it was held or far it moved. Main thread only.
class ControlVideo : public rt::Component {
public:
    rt::Ref<Autofocus> focus;
    // Set in a frame with exactly two fingers; cleared in a frame with none.
    bool moreThanOneFingers = false;

protected:
    void Update() override;

private:
    // Whether the screen point shows an object of the augmented scene (a collider under it).
    bool HitsSceneObject(rt::Vec2 screenPoint) const;
};

}  // namespace orbisto::content

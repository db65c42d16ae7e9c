// Attaches items to a character's hands and releases them, called by the scenario's animation events.
#pragma once

#include "platform/runtime/animation_target.h"
#include "platform/runtime/component.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/ref.h"

namespace orbisto::scenario {

// On the character's root. Animation events "RightHandConnect", "LeftHandConnect", "RightHandDisconnect" and
// "LeftHandDisconnect" carry the item as their object argument. Every move keeps the item's world pose; a
// released item becomes a root of the scene. A missing item or hand is logged and skipped. Main thread only.
class ItemsAnimationController : public rt::Component, public rt::AnimationTarget {
public:
    ItemsAnimationController();

    rt::Ref<rt::GameObject> leftHand;
    rt::Ref<rt::GameObject> rightHand;

    void RightHandConnect(const rt::Ref<rt::GameObject>& item);
    void LeftHandConnect(const rt::Ref<rt::GameObject>& item);
    void RightHandDisconnect(const rt::Ref<rt::GameObject>& item);
    void LeftHandDisconnect(const rt::Ref<rt::GameObject>& item);

private:
    bool Attach(const rt::Ref<rt::GameObject>& item, const rt::Ref<rt::GameObject>& hand, const char* operation);
    void Release(const rt::Ref<rt::GameObject>& item, const char* operation);
};

}  // namespace orbisto::scenario

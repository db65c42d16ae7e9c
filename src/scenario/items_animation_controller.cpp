// Hand attachment of items.
#include "scenario/items_animation_controller.h"

#include "platform/runtime/log.h"

namespace orbisto::scenario {

// Routes four named animation events to the hand methods, passing each event's object argument as
// the item. Both connect methods go through Attach, which validates the item and hand and then
// reparents the item. Both disconnect methods go through Release, which puts the item at the scene
// root. The hand references must be set before a connect event fires, or Attach logs an error and
// leaves the item where it was.
ItemsAnimationController::ItemsAnimationController() {
    BindAnimationEvent("RightHandConnect", [this](const rt::AnimationEventArgument& a) { RightHandConnect(a.object); });
    BindAnimationEvent("LeftHandConnect", [this](const rt::AnimationEventArgument& a) { LeftHandConnect(a.object); });
    BindAnimationEvent("RightHandDisconnect",
                       [this](const rt::AnimationEventArgument& a) { RightHandDisconnect(a.object); });
    BindAnimationEvent("LeftHandDisconnect",
                       [this](const rt::AnimationEventArgument& a) { LeftHandDisconnect(a.object); });
}

// Returns true only after the item has been reparented, so a caller can log success on the result.
// The operation string serves only to name the caller in error messages.
bool ItemsAnimationController::Attach(const rt::Ref<rt::GameObject>& item, const rt::Ref<rt::GameObject>& hand,
                                      const char* operation) {
    if (!item.exists() || !hand.exists()) {
        rt::Log::Error(std::string("ItemsAnimationController.") + operation + ": " +
                       (item.exists() ? "the hand is missing" : "the item is missing"));
        return false;
    }
    // Parenting an item under a hand that is the item itself, or sits below it, would close a loop
    // in the hierarchy.
    if (hand.Is(item.get()) || hand->IsChildOf(*item)) {
        rt::Log::Error(std::string("ItemsAnimationController.") + operation + ": " + item->name() +
                       " cannot hold the hand that holds it");
        return false;
    }
    item->SetParent(hand.get(), true);
    return true;
}

// Does not check which hand holds the item, so either disconnect event frees it from whatever
// parent it has.
void ItemsAnimationController::Release(const rt::Ref<rt::GameObject>& item, const char* operation) {
    if (!item.exists()) {
        rt::Log::Error(std::string("ItemsAnimationController.") + operation + ": the item is missing");
        return;
    }
    item->SetParent(nullptr, true);
    rt::Log::Info(item->name() + " is free");
}

void ItemsAnimationController::RightHandConnect(const rt::Ref<rt::GameObject>& item) {
    if (Attach(item, rightHand, "RightHandConnect")) {
        rt::Log::Info(item->name() + " in right hand");
    }
}

void ItemsAnimationController::LeftHandConnect(const rt::Ref<rt::GameObject>& item) {
    Attach(item, leftHand, "LeftHandConnect");
}

void ItemsAnimationController::RightHandDisconnect(const rt::Ref<rt::GameObject>& item) {
    Release(item, "RightHandDisconnect");
}

void ItemsAnimationController::LeftHandDisconnect(const rt::Ref<rt::GameObject>& item) {
    Release(item, "LeftHandDisconnect");
}

}  // namespace orbisto::scenario

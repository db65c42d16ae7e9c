// Folding the corner panel away while a marker's content is on screen.
#include "app/scene/tuck_away_panel.h"

#include "platform/ar/image_tracker.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/scene.h"

namespace orbisto::app {

void TuckAwayPanel::Toggle() {
    tucked_ = !tucked_;
    Show();
}

void TuckAwayPanel::Show() {
    if (body.exists()) body->SetActive(!tucked_);
    if (toggle.exists()) toggle->SetActive(tucked_);
}

void TuckAwayPanel::LateUpdate() {
    const bool followed = tracker.exists() && !tracker->trackedRegions().empty();
    const double now = scene().time();
    if (followed && !followed_) tucked_ = true;  // every find folds it, whatever the person chose before
    if (!followed && followed_) lostAt_ = now;
    if (!followed && tucked_ && now - lostAt_ >= unfoldAfterSeconds) tucked_ = false;
    followed_ = followed;
    Show();
}

}  // namespace orbisto::app

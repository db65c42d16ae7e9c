// Keeps a corner panel out of the way of a found marker's content: while the tracker follows a marker the
// panel's body is folded away behind one small button, which unfolds it on a tap.
#pragma once

#include "platform/runtime/component.h"
#include "platform/runtime/ref.h"

namespace ar {
class ImageTracker;
}

namespace orbisto::app {

class TuckAwayPanel : public rt::Component {
public:
    rt::Ref<ar::ImageTracker> tracker;
    rt::Ref<rt::GameObject> body;    // hidden while tucked away
    rt::Ref<rt::GameObject> toggle;  // shown while tucked away; Toggle() on its tap
    // How long no marker must be followed before the panel unfolds by itself.
    double unfoldAfterSeconds = 1.5;

    bool tucked() const { return tucked_; }
    // The person's choice: unfolds a tucked panel until the next marker is found, or tucks it again.
    void Toggle();

protected:
    void LateUpdate() override;

private:
    void Show();

    bool tucked_ = false;
    bool followed_ = false;
    double lostAt_ = 0.0;
};

}  // namespace orbisto::app

// Per-frame advance of the content object's video player.
#include "content/video_player_component.h"

#include "platform/runtime/scene.h"

namespace orbisto::content {

void VideoPlayerComponent::Update() {
    player_.Update(scene().time());
}

}  // namespace orbisto::content

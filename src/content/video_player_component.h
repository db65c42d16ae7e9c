// The scene component that holds a content object's video player and advances it every frame.
#pragma once

#include "platform/media/video_player.h"
#include "platform/runtime/component.h"
#include "platform/runtime/texture.h"

#include <cstdint>
#include <string>

namespace orbisto::content {

// Wraps media::VideoPlayer for the scene: the frame loop's Update hands it the scene time, so decoded
// frames reach the target texture on the main thread. Playback settings (looping) are set on the content
// object; the player starts neither preparing nor playing by itself. Main thread only; the player's
// worker is joined when the component goes.
class VideoPlayerComponent : public rt::Component {
public:
    void SetUrl(std::string path) { player_.SetUrl(std::move(path)); }
    const std::string& url() const { return player_.url(); }
    void Prepare() { player_.Prepare(); }
    bool isPrepared() const { return player_.isPrepared(); }
    bool preparationFailed() const { return player_.preparationFailed(); }
    const std::string& error() const { return player_.error(); }
    uint32_t width() const { return player_.width(); }
    uint32_t height() const { return player_.height(); }

    void SetTargetTexture(rt::TexturePtr texture) { player_.SetTargetTexture(std::move(texture)); }
    const rt::TexturePtr& targetTexture() const { return player_.targetTexture(); }

    void Play() { player_.Play(); }
    void Pause() { player_.Pause(); }
    bool isPlaying() const { return player_.isPlaying(); }
    void SetLooping(bool looping) { player_.SetLooping(looping); }
    bool isLooping() const { return player_.isLooping(); }

    media::VideoPlayer& player() { return player_; }
    const media::VideoPlayer& player() const { return player_; }

protected:
    void Update() override;

private:
    media::VideoPlayer player_;
};

}  // namespace orbisto::content

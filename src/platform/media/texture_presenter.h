// The player's hand-off of pictures into its target texture, swapping buffers where the sizes allow.
#pragma once

#include "platform/media/playback_queues.h"
#include "platform/runtime/texture.h"

#include <cstdint>
#include <vector>

namespace orbisto::media::detail {

// Main thread only. The picture on show lives in the texture alone after a swap, otherwise in `held_`;
// buffers that leave the texture go back to the converters as spares.
class TexturePresenter {
public:
    const rt::TexturePtr& texture() const { return texture_; }
    bool hasPicture() const { return hasPicture_; }
    uint64_t presented() const { return presented_; }

    // Shows a new picture of the video's size (from `shared`): swapped into a texture of that size (no
    // copy), otherwise kept and copied.
    void Present(std::vector<uint8_t> picture, Shared& shared);
    // Gives a newly set texture the picture on show.
    void MoveTo(rt::TexturePtr next, Shared& shared);
    // Forgets the picture on show (a new source), keeping the texture.
    void Clear();

private:
    // Hands a buffer of the picture's size back to the converters.
    static void Recycle(std::vector<uint8_t> buffer, Shared& shared);

    rt::TexturePtr texture_;
    bool hasPicture_ = false;
    bool pictureInTexture_ = false;
    std::vector<uint8_t> held_;
    uint64_t presented_ = 0;
};

}  // namespace orbisto::media::detail

// Pictures into the target texture.
#include "platform/media/texture_presenter.h"

#include <mutex>
#include <utility>

namespace orbisto::media::detail {

namespace {

// Puts pictures on show in the target texture and tracks where the current one lives: in the
// texture after a swap, otherwise in held_. Present replaces it, MoveTo carries it to another
// texture, and Clear forgets it. Displaced buffers of the video's size return to the shared spares
// under the mutex.
size_t PictureBytes(const Shared& shared) {
    return static_cast<size_t>(shared.width) * shared.height * 4;
}

}  // namespace

void TexturePresenter::Recycle(std::vector<uint8_t> buffer, Shared& shared) {
    // Also filters out an empty held_, which would otherwise take up a spare slot without saving
    // an allocation.
    if (buffer.size() != PictureBytes(shared)) {
        return;
    }
    std::lock_guard lock(shared.mutex);
    shared.KeepSpare(std::move(buffer));
}

void TexturePresenter::Present(std::vector<uint8_t> picture, Shared& shared) {
    const int w = static_cast<int>(shared.width);
    const int h = static_cast<int>(shared.height);
    hasPicture_ = true;
    ++presented_;
    if (texture_ && texture_->width() == w && texture_->height() == h && texture_->pixels().size() == picture.size()) {
        // Afterwards `picture` holds the texture's former pixels, which is why it is recycled
        // next.
        texture_->SwapPixels(picture);
        Recycle(std::move(picture), shared);  // the texture's previous picture
        Recycle(std::move(held_), shared);
        held_.clear();
        pictureInTexture_ = true;
        return;
    }
    Recycle(std::move(held_), shared);
    // Kept even when there is no texture, so that a later MoveTo can still show it.
    held_ = std::move(picture);
    pictureInTexture_ = false;
    if (texture_) {
        texture_->SetPixels(w, h, held_);
    }
}

void TexturePresenter::MoveTo(rt::TexturePtr next, Shared& shared) {
    rt::TexturePtr previous = std::exchange(texture_, std::move(next));
    if (!hasPicture_) {
        return;
    }
    // `previous` keeps the old texture alive while its pixels are read through this pointer.
    const std::vector<uint8_t>* picture = pictureInTexture_ ? (previous ? &previous->pixels() : nullptr) : &held_;
    if (picture == nullptr || picture->size() != PictureBytes(shared)) {
        hasPicture_ = false;  // the old texture was changed behind our back; the next frame shows again
        return;
    }
    if (!texture_) {
        // Without a new texture the old one may be released on return, so the picture is copied
        // out first.
        if (pictureInTexture_) {
            held_ = *picture;
            pictureInTexture_ = false;
        }
        return;
    }
    const int w = static_cast<int>(shared.width);
    const int h = static_cast<int>(shared.height);
    // Both branches copy, so pictureInTexture_ stays right: a held picture remains in held_, and a
    // swapped one now lives in the new texture.
    if (texture_->width() == w && texture_->height() == h) {
        texture_->Write(picture->data(), picture->size());
    } else {
        texture_->SetPixels(w, h, *picture);
    }
    ++presented_;
}

void TexturePresenter::Clear() {
    // VideoPlayer::Update shows the first frame early while this is false. The presented_ count
    // runs on across sources.
    hasPicture_ = false;
    pictureInTexture_ = false;
    held_.clear();
}

}  // namespace orbisto::media::detail

// Procedural icons of the video overlays: play, pause, fullscreen and close.
#pragma once

#include "platform/runtime/texture.h"

namespace orbisto::content {

// White icons on a transparent 64 x 64 picture; each call draws a new sprite.
rt::SpritePtr MakePlaySprite();
rt::SpritePtr MakePauseSprite();
rt::SpritePtr MakeFullscreenSprite();
rt::SpritePtr MakeCloseSprite();

}  // namespace orbisto::content

// The fullscreen video view's template: the scene's one FullScreenVideoPlayer with its picture and overlay.
#pragma once

#include "platform/runtime/resources.h"

#include <string_view>

namespace orbisto::content {

namespace full_screen_objects {
inline constexpr std::string_view kRoot = "FullScreenVideoPlayer";
inline constexpr std::string_view kVideoImage = "FullScreenVideoImage";
inline constexpr std::string_view kVideoInterface = "FullScreenVideoInterface";
inline constexpr std::string_view kPlayPauseButton = "FullScreenPlayPauseButton";
inline constexpr std::string_view kCloseButton = "FullScreenCloseButton";
}  // namespace full_screen_objects

// Screen-space UI filling the screen, hidden ("Visible" false) until opened:
//
//   FullScreenVideoPlayer       RectTransform (fills the screen), Animator, FullScreenVideoPlayer
//   ├ FullScreenVideoImage      RawImage (videoImage) + AspectRatioFitter (fit in parent) + Button -> overlay
//   │                           SwichInterface (a tap on the picture)
//   ├ FullScreenVideoInterface  the overlay: ContentInterface + Animator ("Visible" false)
//   │ └ FullScreenPlayPauseButton  Image + Button -> ButtonClick
//   └ FullScreenCloseButton     Image + Button -> CloseFullscreen
//
// Instantiate it once per scene, as a root or under the UI root; its FullScreenVideoPlayer becomes the
// instance when it wakes.
rt::Template MakeFullScreenViewTemplate(float overlayTimeBeforeHide = 2.0f);

}  // namespace orbisto::content

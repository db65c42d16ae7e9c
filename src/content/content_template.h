// The content object template: the tree a ContentController expects, wired and laid out on the marker.
#pragma once

#include "platform/runtime/resources.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace orbisto::content {

// Names of the objects of the content template (each unique within it).
namespace content_objects {
inline constexpr std::string_view kVideoObject = "VideoObject";
inline constexpr std::string_view kVideoPlayerContainer = "VideoPlayerContainer";
inline constexpr std::string_view kVideoSurface = "VideoSurface";
inline constexpr std::string_view kContentInterface = "ContentInterface";
inline constexpr std::string_view kPlayPauseButton = "PlayPauseButton";
inline constexpr std::string_view kFullscreenButton = "FullscreenButton";
inline constexpr std::string_view kProgressBar = "ProgressBar";
inline constexpr std::string_view kProgressText = "ProgressText";
}  // namespace content_objects

struct ContentTemplateOptions {
    std::string name = "Content";
    // The video cache (the persistent data directory); empty: the default data directory.
    std::filesystem::path persistentDataPath;
    // Auto-hide delay of the on-marker overlay, seconds.
    float overlayTimeBeforeHide = 2.0f;
    bool loopVideo = true;
};

// The tree, in marker units. The marker is the unit square around the root's origin in its x-z plane (+y out of
// the picture); VideoObject's rectangle lies in its own x-y plane, so a video answer's rotation of 90 about x
// lays it flat on the marker:
//
//   <name>                    ContentController, FastDownloader, VideoPlayerComponent (not playing)
//   └ VideoObject             world-space RectTransform 1 x 1; placed by the answer's transform
//     ├ VideoPlayerContainer  inactive until the video plays on the tracked marker
//     │ ├ VideoSurface        RectTransform filling it, RawImage (videoRawImage), AspectRatioFitter,
//     │ │                     BoxCollider, Button -> overlay SwichInterface (a tap on the video)
//     │ ├ ContentInterface    the overlay: ContentInterface + Animator ("Visible" false)
//     │ │ └ PlayPauseButton   Image (playPauseImage) + Button -> ButtonClick
//     │ └ FullscreenButton    Image + Button -> ContentController::OpenFullscreen
//     ├ ProgressBar           inactive; Slider (the downloader's progressBar)
//     └ ProgressText          inactive; Text (the downloader's progressText)
//
// The controller takes its target from the target object set at spawn (SetTargetSource); the object stays
// active while the marker is out of view, the controller hides the content itself.
rt::Template MakeContentTemplate(ContentTemplateOptions options = {});

}  // namespace orbisto::content

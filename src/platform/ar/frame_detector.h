// Finding targets in a whole frame: ORB features on a downscaled grey frame, matching, robust homography.
#pragma once

// Steps: MakeDetectionImage (cheap, on the frame loop) -> ExtractFrameFeatures (costly) ->
// MatchTarget per candidate target (moderate). The last two may run on a worker.
// Threads: all functions are reentrant; inputs are read only.

#include "platform/ar/geometry.h"
#include "platform/ar/image.h"
#include "platform/ar/target_model.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace ar {

struct DetectorSettings {
    int detectionSide = 640;       // the detection image's longer side at most (frames are shrunk to it)
    // Keypoints kept per frame. A soft marker at a quarter of the frame width on a busy surface gets
    // about its share of the frame's area of them; with 1300 its distinctive ones were too few for
    // the 12 spots needed (the cat picture over gravel: 8), with 2000 they are enough (18).
    int maxFeatures = 2000;
    double candidatesPerFeature = 1.3;  // keypoints detected per one kept, to leave a choice
    double cellShare = 2.0;    // no grid cell keeps more than this times its even share (while others have candidates)
    int cornerThreshold = 20;  // grey-level contrast of a corner candidate
    float ratio = 0.8f;        // nearest / second-nearest descriptor distance must be below this
    int maxDistance = 80;      // largest accepted Hamming distance (of 256 bits)
    int minInliers = 12;       // homography support (distinct spots) needed to report a detection
    double ransacThreshold = 3.0;  // detection pixels
};

struct DetectionImage {
    Image gray;           // Gray8
    double scale = 1.0;   // detection pixels per frame pixel, across
    double scaleY = 1.0;  // and down (the rounded height makes it differ slightly)
};

struct FrameFeatures {
    std::vector<glm::vec2> points;          // detection-image continuous coordinates
    std::vector<std::uint8_t> descriptors;  // kDescriptorBytes per point
    double scale = 1.0;                     // detection pixels per frame pixel, across
    double scaleY = 1.0;                    // and down
};

struct Detection {
    Homography baseToFrame{1.0};  // target base coordinates -> frame continuous coordinates
    int matches = 0;
    int inliers = 0;
};

DetectionImage MakeDetectionImage(const Image& frame, const DetectorSettings& settings);
FrameFeatures ExtractFrameFeatures(const DetectionImage& image, const DetectorSettings& settings);
// The target's homography in the frame, or nullopt when it is not seen with enough support.
std::optional<Detection> MatchTarget(const FrameFeatures& frame, const TargetModel& target,
                                     const DetectorSettings& settings, int frameWidth, int frameHeight);

}  // namespace ar

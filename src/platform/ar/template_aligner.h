// Following a target from a predicted pose: pyramidal optical flow of the target's points against the
// frame rectified through the prediction, homography re-estimation, and an appearance check.
#pragma once

// Aligning against the target's own picture (not the previous frame) keeps the corners from drifting;
// the rectified frame is small (at most 256 px a side), so the cost hardly grows with the frame size.
// Each pass starts from the previous one's answer and the passes go on until the correction is a
// tenth of a template pixel: the answer then no longer depends on where the prediction started.
// Threads: reentrant; inputs are read only.

#include "platform/ar/geometry.h"
#include "platform/ar/image.h"
#include "platform/ar/target_model.h"

#include <memory>

namespace ar {

struct AlignSettings {
    int window = 15;               // optical-flow window, template pixels
    int pyramidLevels = 3;         // coarser levels: reach of about window * 2^levels template pixels
    int flowIterations = 20;       // per pyramid level, at most
    int maxTemplateSide = 180;     // larger targets on screen are followed on a template of about this size
    int maxPasses = 3;             // re-rectify and align again until the correction is small
    double repassShift = 0.1;      // template pixels of median correction that call for another pass
    double ransacThreshold = 1.5;  // template pixels
    double minInlierShare = 0.3;   // of the template's points
    int minInliers = 8;
    float maxFlowError = 40.0f;  // mean absolute grey difference per window pixel
    // Fast motion smears the frame; aligning on a smaller template keeps the smear to about this
    // many template pixels (per frame of motion), at the cost of some precision.
    double motionPerTemplatePixel = 8.0;
};

// The templates' optical-flow pyramids, built once per target and settings (opaque; immutable, so it
// may be shared between threads).
struct AlignTemplates;
std::shared_ptr<const AlignTemplates> PrepareAlignTemplates(const TargetModel& target, const AlignSettings& settings);

struct AlignResult {
    bool ok = false;
    Homography baseToFrame{1.0};
    int followed = 0;  // points the flow followed
    int inliers = 0;   // of those, points that agree with the homography
    float score = 0.0f;  // VerifyTarget of the result, checked on the same grey region
};

// `motionPx`: how far the target is expected to have moved since the last frame, in frame pixels.
// `prepared` (may be null: then built on the spot) must come from the same target and settings.
AlignResult AlignTarget(const Image& frame, const TargetModel& target, const Homography& predicted,
                        const AlignSettings& settings, float motionPx = 0.0f, const AlignTemplates* prepared = nullptr);

// How well the frame, seen through `baseToFrame`, looks like the target: the median correlation of
// the textured blocks of a 4 x 4 grid (robust to a covered part), in [-1, 1]; 0 when too little of
// the target lies inside the frame.
float VerifyTarget(const Image& frame, const TargetModel& target, const Homography& baseToFrame);

}  // namespace ar

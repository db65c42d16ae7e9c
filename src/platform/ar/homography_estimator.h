// Robust homography from ranked point matches: progressive sampling, a bounded and adaptive number
// of samples, and a least-squares fit on the consensus.
#pragma once

// Why our own: the vision library's progressive sampler (4.6) reads past the end of one of its
// per-point arrays on every match set of fewer than 100 points, and its plain RANSAC spends about
// 10 us per sample, so a frame without the target (no consensus, every sample drawn) cost 20 ms.
// Here a sample costs well under a microsecond, samples that cannot come from a plane seen from its
// front are dropped before any fit, and the number of samples is bounded by what finding the
// smallest acceptable consensus needs.
// Input: duplicates of a point on either side are allowed (they never form a sample together), and
// so are any coordinates; non-finite ones never join a consensus.
// Threads: reentrant; deterministic for the same input.

#include "platform/ar/geometry.h"

#include <glm/glm.hpp>

#include <optional>
#include <span>
#include <vector>

namespace ar {

struct PointMatch {
    glm::vec2 from;
    glm::vec2 to;
};

struct HomographySearch {
    double threshold = 3.0;  // largest reprojection distance of a consensus member, `to` pixels
    int minInliers = 14;     // smallest consensus worth reporting; also bounds the number of samples
    int maxSamples = 2000;
    double confidence = 0.995;  // of not missing a consensus of minInliers (or of the best so far)
};

struct HomographyFit {
    Homography fromToTo{1.0};
    std::vector<int> inliers;  // indices into the matches, ascending
};

// `matches` should be ranked, most trustworthy first: early samples are drawn from the head of the
// list. nullopt when no consensus of at least minInliers matches is found.
std::optional<HomographyFit> EstimateHomography(std::span<const PointMatch> matches, const HomographySearch& search);

// The number of random samples of four that finds an all-inlier one with `confidence`, when
// `inlierShare` of the matches are inliers (at least 1, at most `cap`).
int SamplesNeeded(double inlierShare, double confidence, int cap);

}  // namespace ar

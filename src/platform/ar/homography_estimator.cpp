// Robust homography estimation with progressive sampling.
#include "platform/ar/homography_estimator.h"

#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ar {
namespace {

// Twice the area of the smallest triangle a sample may hold (pixels squared): flatter ones give an
// ill-conditioned homography.
constexpr double kMinTwiceArea = 4.0;
constexpr int kRefinements = 2;
constexpr int kDrawsPerSample = 4;
constexpr int kMinSamples = 50;

// xorshift64: fast, and the same sequence on every platform.
struct Random {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    int Below(int n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<int>(((state >> 32) * static_cast<std::uint64_t>(n)) >> 32);
    }
};

double Cross(glm::dvec2 a, glm::dvec2 b, glm::dvec2 c) {
    const glm::dvec2 ab = b - a;
    const glm::dvec2 ac = c - a;
    return ab.x * ac.y - ab.y * ac.x;
}

// A plane seen from its front keeps the orientation of every triangle of its points; a sample that
// flips one, or has three points (nearly) on a line, cannot give the plane's homography.
bool PlausibleSample(std::span<const PointMatch> m, const int (&at)[4]) {
    static constexpr int kTriples[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
    for (const auto& t : kTriples) {
        const PointMatch& a = m[static_cast<std::size_t>(at[t[0]])];
        const PointMatch& b = m[static_cast<std::size_t>(at[t[1]])];
        const PointMatch& c = m[static_cast<std::size_t>(at[t[2]])];
        const double from = Cross(a.from, b.from, c.from);
        const double to = Cross(a.to, b.to, c.to);
        if (!(std::abs(from) > kMinTwiceArea) || !(std::abs(to) > kMinTwiceArea) || (from > 0.0) != (to > 0.0))
            return false;
    }
    return true;
}

// The exact homography of four matches: unit square -> `to` after `from` -> unit square.
std::optional<Homography> FitFour(std::span<const PointMatch> m, const int (&at)[4]) {
    Corners from, to;
    for (std::size_t i = 0; i < 4; ++i) {
        from[i] = m[static_cast<std::size_t>(at[i])].from;
        to[i] = m[static_cast<std::size_t>(at[i])].to;
    }
    const std::optional<Homography> unitToFrom = RectangleToQuad(1.0, 1.0, from);
    const std::optional<Homography> unitToTo = RectangleToQuad(1.0, 1.0, to);
    if (!unitToFrom || !unitToTo) return std::nullopt;
    const Homography h = *unitToTo * glm::inverse(*unitToFrom);
    if (!std::isfinite(glm::determinant(h))) return std::nullopt;
    return h;
}

bool Agrees(const Homography& h, const PointMatch& m, double threshold2) {
    const glm::dvec3 q = h * glm::dvec3(glm::dvec2(m.from), 1.0);
    if (!(q.z > 1e-12) && !(q.z < -1e-12)) return false;
    const double dx = q.x / q.z - m.to.x;
    const double dy = q.y / q.z - m.to.y;
    return dx * dx + dy * dy < threshold2;  // false for NaN
}

// Members of the consensus; stops early (returning a short count) once `toBeat` is out of reach.
int CountAgreeing(const Homography& h, std::span<const PointMatch> m, double threshold2, int toBeat) {
    int count = 0;
    const int n = static_cast<int>(m.size());
    for (int i = 0; i < n; ++i) {
        if (Agrees(h, m[static_cast<std::size_t>(i)], threshold2)) ++count;
        if (count + (n - 1 - i) <= toBeat) return count;
    }
    return count;
}

std::vector<int> Consensus(const Homography& h, std::span<const PointMatch> m, double threshold2) {
    std::vector<int> inliers;
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (Agrees(h, m[i], threshold2)) inliers.push_back(static_cast<int>(i));
    }
    return inliers;
}

// Least squares over the consensus (normalised linear fit).
std::optional<Homography> FitMany(std::span<const PointMatch> m, const std::vector<int>& members) {
    std::vector<cv::Point2f> from, to;
    for (int i : members) {
        from.emplace_back(m[static_cast<std::size_t>(i)].from.x, m[static_cast<std::size_t>(i)].from.y);
        to.emplace_back(m[static_cast<std::size_t>(i)].to.x, m[static_cast<std::size_t>(i)].to.y);
    }
    const cv::Mat fit = cv::findHomography(from, to, 0);
    if (fit.empty()) return std::nullopt;
    Homography h;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) h[c][r] = fit.at<double>(r, c);
    }
    if (!std::isfinite(glm::determinant(h))) return std::nullopt;
    return h;
}

}  // namespace

int SamplesNeeded(double inlierShare, double confidence, int cap) {
    cap = std::max(1, cap);
    if (!(inlierShare > 0.0)) return cap;
    if (inlierShare >= 1.0) return 1;
    const double allInliers = std::pow(inlierShare, 4.0);
    const double missing = std::log1p(-allInliers);
    if (!(missing < 0.0)) return cap;
    const double needed = std::ceil(std::log(std::max(1e-12, 1.0 - confidence)) / missing);
    return static_cast<int>(std::clamp(needed, 1.0, static_cast<double>(cap)));
}

std::optional<HomographyFit> EstimateHomography(std::span<const PointMatch> matches, const HomographySearch& search) {
    const int n = static_cast<int>(matches.size());
    const int minInliers = std::max(4, search.minInliers);
    if (n < minInliers) return std::nullopt;
    const double threshold2 = search.threshold * search.threshold;

    // Enough samples to find the smallest consensus worth reporting; fewer once a larger one is found.
    // At least a few: noise can leave an all-inlier sample just short of the whole consensus.
    int samples = std::max(std::min(kMinSamples, search.maxSamples),
                           SamplesNeeded(static_cast<double>(minInliers) / n, search.confidence, search.maxSamples));
    // Samples come from the best `pool` matches; the pool grows to all of them over half the samples.
    const int firstPool = std::min(n, minInliers);
    const int growth = std::max(1, samples / 2);

    Random random;
    Homography best(1.0);
    int bestCount = minInliers - 1;
    bool found = false;
    // `samples` counts the samples scored; implausible ones cost next to nothing but are bounded too,
    // so that a set where nothing is plausible ends.
    int scored = 0;
    for (int draw = 0; scored < samples && draw < search.maxSamples * kDrawsPerSample; ++draw) {
        const int pool =
            std::min(n, firstPool + static_cast<int>(static_cast<long long>(n - firstPool) * scored / growth));
        int at[4];
        for (int k = 0; k < 4; ++k) {
            bool fresh = false;
            while (!fresh) {
                at[k] = random.Below(pool);
                fresh = std::find(at, at + k, at[k]) == at + k;
            }
        }
        if (!PlausibleSample(matches, at)) continue;
        const std::optional<Homography> h = FitFour(matches, at);
        if (!h) continue;
        ++scored;
        const int count = CountAgreeing(*h, matches, threshold2, bestCount);
        if (count <= bestCount) continue;
        best = *h;
        bestCount = count;
        found = true;
        samples =
            std::min(samples, SamplesNeeded(static_cast<double>(count) / n, search.confidence, search.maxSamples));
    }
    if (!found) return std::nullopt;

    HomographyFit fit;
    fit.fromToTo = best;
    fit.inliers = Consensus(best, matches, threshold2);
    for (int round = 0; round < kRefinements; ++round) {
        const std::optional<Homography> refined = FitMany(matches, fit.inliers);
        if (!refined) break;
        std::vector<int> members = Consensus(*refined, matches, threshold2);
        if (members.size() < fit.inliers.size()) break;
        fit.fromToTo = *refined;
        fit.inliers = std::move(members);
    }
    if (static_cast<int>(fit.inliers.size()) < minInliers) return std::nullopt;
    return fit;
}

}  // namespace ar

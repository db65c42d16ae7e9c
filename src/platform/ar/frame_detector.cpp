// Whole-frame detection of targets.
#include "platform/ar/frame_detector.h"

#include "platform/ar/hamming_matcher.h"
#include "platform/ar/homography_estimator.h"

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace ar {
namespace {

cv::Mat View(const Image& image) {
    return cv::Mat(image.height, image.width, CV_8UC(Channels(image.format)),
                   const_cast<std::uint8_t*>(image.pixels.data()));
}

int GrayCode(PixelFormat format) {
    return format == PixelFormat::Rgba8 ? cv::COLOR_RGBA2GRAY : cv::COLOR_RGB2GRAY;
}

// Frame features closer than this (detection pixels) are taken for one spot.
constexpr float kSameFrameSpotDistance = 2.0f;
// Neighbourhood size for ranking matches by the agreement of their neighbours.
constexpr std::size_t kNeighbours = 8;
// Grid cell (detection pixels) of the spread of frame features.
constexpr int kSpreadCell = 80;

// The strongest keypoints, but no grid cell holds more than `cellShare` times its even share while
// others have candidates left: a busy surface then leaves features for a small target on it.
std::vector<cv::KeyPoint> KeepStrongestSpread(std::vector<cv::KeyPoint> keypoints, cv::Size size,
                                              const DetectorSettings& settings) {
    if (static_cast<int>(keypoints.size()) <= settings.maxFeatures) return keypoints;
    std::stable_sort(keypoints.begin(), keypoints.end(),
                     [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    const int columns = std::max(1, size.width / kSpreadCell);
    const int rows = std::max(1, size.height / kSpreadCell);
    const int perCell = std::max(1, static_cast<int>(settings.cellShare * settings.maxFeatures / (columns * rows)));
    std::vector<int> used(static_cast<std::size_t>(columns * rows), 0);
    std::vector<cv::KeyPoint> kept;
    std::vector<cv::KeyPoint> overflow;
    kept.reserve(static_cast<std::size_t>(settings.maxFeatures));
    for (const cv::KeyPoint& k : keypoints) {
        const int x = std::clamp(static_cast<int>(k.pt.x * columns / size.width), 0, columns - 1);
        const int y = std::clamp(static_cast<int>(k.pt.y * rows / size.height), 0, rows - 1);
        int& inCell = used[static_cast<std::size_t>(y * columns + x)];
        if (inCell < perCell && static_cast<int>(kept.size()) < settings.maxFeatures) {
            kept.push_back(k);
            ++inCell;
        } else {
            overflow.push_back(k);
        }
    }
    for (const cv::KeyPoint& k : overflow) {
        if (static_cast<int>(kept.size()) >= settings.maxFeatures) break;
        kept.push_back(k);
    }
    return kept;
}

// Indices of the `k` points nearest to points[i] (itself excluded), in no particular order.
void Nearest(const std::vector<glm::vec2>& points, std::size_t i, std::size_t k,
             std::vector<std::pair<float, int>>& scratch, std::vector<int>& out) {
    scratch.clear();
    for (std::size_t j = 0; j < points.size(); ++j) {
        if (j == i) continue;
        const glm::vec2 d = points[j] - points[i];
        scratch.emplace_back(d.x * d.x + d.y * d.y, static_cast<int>(j));
    }
    k = std::min(k, scratch.size());
    std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(k), scratch.end());
    out.clear();
    for (std::size_t n = 0; n < k; ++n) out.push_back(scratch[n].second);
}

// Correct matches come in neighbourhoods: the target spots near a correct match's are matched to
// frame spots near its frame spot. Matches whose neighbours agree move ahead (stably, so the
// descriptor ranking still orders equals), where the sampler draws first.
void RankByNeighbours(std::vector<PointMatch>& ranked) {
    const std::size_t n = ranked.size();
    if (n <= kNeighbours + 1) return;
    std::vector<glm::vec2> from, to;
    for (const PointMatch& m : ranked) {
        from.push_back(m.from);
        to.push_back(m.to);
    }
    std::vector<std::pair<float, int>> scratch;
    std::vector<int> nearFrom, nearTo;
    std::vector<std::pair<int, std::size_t>> order;  // (-support, rank)
    for (std::size_t i = 0; i < n; ++i) {
        Nearest(from, i, kNeighbours, scratch, nearFrom);
        Nearest(to, i, kNeighbours, scratch, nearTo);
        int support = 0;
        for (int a : nearFrom) support += std::find(nearTo.begin(), nearTo.end(), a) != nearTo.end() ? 1 : 0;
        order.emplace_back(-support, i);
    }
    std::sort(order.begin(), order.end());
    std::vector<PointMatch> sorted;
    for (const auto& [support, i] : order) sorted.push_back(ranked[i]);
    ranked = std::move(sorted);
}

}  // namespace

DetectionImage MakeDetectionImage(const Image& frame, const DetectorSettings& settings) {
    DetectionImage out;
    if (frame.Empty() || !frame.Consistent()) return out;
    const int longer = std::max(frame.width, frame.height);
    const double scale = longer > settings.detectionSide ? static_cast<double>(settings.detectionSide) / longer : 1.0;
    const int w = std::max(1, static_cast<int>(std::lround(frame.width * scale)));
    const int h = std::max(1, static_cast<int>(std::lround(frame.height * scale)));
    out.gray = Image::Make(w, h, PixelFormat::Gray8);
    out.scale = static_cast<double>(w) / frame.width;
    out.scaleY = static_cast<double>(h) / frame.height;
    cv::Mat dst = View(out.gray);
    const cv::Mat src = View(frame);
    if (frame.format == PixelFormat::Gray8) {
        if (scale < 1.0) cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_AREA);
        else src.copyTo(dst);
    } else if (scale < 1.0) {
        // Shrink first: the colour conversion then touches a quarter of the pixels.
        cv::Mat small;
        cv::resize(src, small, dst.size(), 0, 0, cv::INTER_AREA);
        cv::cvtColor(small, dst, GrayCode(frame.format));
    } else {
        cv::cvtColor(src, dst, GrayCode(frame.format));
    }
    return out;
}

FrameFeatures ExtractFrameFeatures(const DetectionImage& image, const DetectorSettings& settings) {
    FrameFeatures out;
    out.scale = image.scale;
    out.scaleY = image.scaleY;
    if (image.gray.Empty() || settings.maxFeatures <= 0) return out;
    const int candidates = static_cast<int>(
        std::ceil(settings.maxFeatures * std::max(1.0, settings.candidatesPerFeature)));
    // Ranked by the corner test's own score: the corner-measure ranking favours busy surroundings over
    // the target on them (fewer targets found on photographed surfaces), and costs more.
    cv::Ptr<cv::ORB> orb =
        cv::ORB::create(candidates, 1.3f, 3, 19, 0, 2, cv::ORB::FAST_SCORE, 19, settings.cornerThreshold);
    const cv::Mat gray = View(image.gray);
    std::vector<cv::KeyPoint> keypoints;
    orb->detect(gray, keypoints);
    keypoints = KeepStrongestSpread(std::move(keypoints), gray.size(), settings);
    cv::Mat descriptors;
    orb->compute(gray, keypoints, descriptors);
    out.points.reserve(keypoints.size());
    for (const cv::KeyPoint& k : keypoints) out.points.emplace_back(k.pt.x + 0.5f, k.pt.y + 0.5f);
    if (!descriptors.empty()) out.descriptors.assign(descriptors.datastart, descriptors.dataend);
    return out;
}

std::optional<Detection> MatchTarget(const FrameFeatures& frame, const TargetModel& target,
                                     const DetectorSettings& settings, int frameWidth, int frameHeight) {
    const int frameCount = static_cast<int>(frame.points.size());
    const int targetCount = static_cast<int>(target.keypoints.size());
    if (frameCount < settings.minInliers || targetCount < settings.minInliers) return std::nullopt;
    const bool grouped = target.spots.size() == target.keypoints.size();
    const std::vector<DescriptorMatch> matches =
        MatchDescriptors(frame.descriptors.data(), static_cast<std::size_t>(frameCount), target.descriptors.data(),
                         static_cast<std::size_t>(targetCount), grouped ? target.spots.data() : nullptr);

    struct Tentative {
        float quality;     // distance ratio; lower is more distinctive
        int spot;          // of the target
        PointMatch match;  // target base -> detection image
    };
    std::vector<Tentative> tentative;
    for (const DescriptorMatch& m : matches) {
        if (m.best < 0 || m.bestDistance > settings.maxDistance) continue;
        // The runner-up is of another spot: one spot seen at two scales is no ambiguity.
        const float quality =
            m.second < 0 ? 0.0f
                         : static_cast<float>(m.bestDistance) / static_cast<float>(std::max(1, m.secondDistance));
        if (quality >= settings.ratio) continue;
        const std::size_t best = static_cast<std::size_t>(m.best);
        tentative.push_back({quality,
                             grouped ? target.spots[best] : m.best,
                             {target.keypoints[best], frame.points[static_cast<std::size_t>(m.query)]}});
    }
    if (static_cast<int>(tentative.size()) < settings.minInliers) return std::nullopt;
    // Most distinctive first: the sampler draws from the head of the list first.
    std::stable_sort(tentative.begin(), tentative.end(),
                     [](const Tentative& a, const Tentative& b) { return a.quality < b.quality; });
    // One match per target spot and per frame spot (the frame's features also repeat a spot at two
    // scales): a repeated point would count twice towards the support and make degenerate samples.
    std::vector<PointMatch> ranked;
    std::vector<int> spotsTaken;
    for (const Tentative& t : tentative) {
        if (std::find(spotsTaken.begin(), spotsTaken.end(), t.spot) != spotsTaken.end()) continue;
        const bool frameSpotTaken = std::any_of(ranked.begin(), ranked.end(), [&](const PointMatch& r) {
            return glm::length(r.to - t.match.to) < kSameFrameSpotDistance;
        });
        if (frameSpotTaken) continue;
        spotsTaken.push_back(t.spot);
        ranked.push_back(t.match);
    }

    RankByNeighbours(ranked);

    HomographySearch search;
    search.threshold = settings.ransacThreshold;
    search.minInliers = settings.minInliers;
    const std::optional<HomographyFit> fit = EstimateHomography(ranked, search);
    if (!fit) return std::nullopt;

    Detection d;
    d.matches = static_cast<int>(ranked.size());
    d.inliers = static_cast<int>(fit->inliers.size());
    // Continuous coordinates on both sides, so only the detection scale remains to undo.
    d.baseToFrame = ScaleMap(1.0 / frame.scale, 1.0 / frame.scaleY) * fit->fromToTo;
    const Corners quad = MapRectangle(d.baseToFrame, target.baseWidth, target.baseHeight);
    if (!IsConvexQuad(quad)) return std::nullopt;
    const float area = QuadArea(quad);
    if (area < 16.0f * 16.0f) return std::nullopt;
    for (const glm::vec2& c : quad) {
        if (std::abs(c.x) > 4.0f * frameWidth + 1000.0f || std::abs(c.y) > 4.0f * frameHeight + 1000.0f)
            return std::nullopt;
    }
    return d;
}

}  // namespace ar

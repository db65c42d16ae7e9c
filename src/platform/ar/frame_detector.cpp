// Whole-frame detection of targets.
#include "platform/ar/frame_detector.h"

#include "platform/ar/hamming_matcher.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace ar {
namespace {

cv::Mat View(const Image& image) {
    return cv::Mat(image.height, image.width, CV_8UC(Channels(image.format)), const_cast<std::uint8_t*>(image.pixels.data()));
}

int GrayCode(PixelFormat format) { return format == PixelFormat::Rgba8 ? cv::COLOR_RGBA2GRAY : cv::COLOR_RGB2GRAY; }

Homography FromCv(const cv::Mat& m) {
    Homography h;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) h[c][r] = m.at<double>(r, c);
    }
    return h;
}

// Keypoints of the target close together in base pixels stand for the same spot seen at two pyramid
// levels: such a pair is no ambiguity for the ratio test.
constexpr float kSameSpotDistance = 6.0f;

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
    if (image.gray.Empty()) return out;
    cv::Ptr<cv::ORB> orb = cv::ORB::create(settings.maxFeatures, 1.3f, 3, 19, 0, 2, cv::ORB::HARRIS_SCORE, 19, 12);
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    orb->detectAndCompute(View(image.gray), cv::noArray(), keypoints, descriptors);
    out.points.reserve(keypoints.size());
    for (const cv::KeyPoint& k : keypoints) out.points.emplace_back(k.pt.x + 0.5f, k.pt.y + 0.5f);
    if (!descriptors.empty()) out.descriptors.assign(descriptors.datastart, descriptors.dataend);
    return out;
}

std::optional<Detection> MatchTarget(const FrameFeatures& frame, const TargetModel& target, const DetectorSettings& settings,
                                     int frameWidth, int frameHeight) {
    const int frameCount = static_cast<int>(frame.points.size());
    const int targetCount = static_cast<int>(target.keypoints.size());
    if (frameCount < settings.minInliers || targetCount < settings.minInliers) return std::nullopt;
    const std::vector<DescriptorMatch> matches =
        MatchDescriptors(frame.descriptors.data(), static_cast<std::size_t>(frameCount), target.descriptors.data(),
                         static_cast<std::size_t>(targetCount));

    struct Tentative {
        float quality;  // distance ratio; lower is more distinctive
        cv::Point2f from;  // target base
        cv::Point2f to;    // detection image
    };
    std::vector<Tentative> tentative;
    for (const DescriptorMatch& m : matches) {
        if (m.best < 0 || m.bestDistance > settings.maxDistance) continue;
        float quality = m.second < 0 ? 0.0f : static_cast<float>(m.bestDistance) / static_cast<float>(std::max(1, m.secondDistance));
        if (quality >= settings.ratio) {
            const glm::vec2 a = target.keypoints[static_cast<std::size_t>(m.best)];
            const glm::vec2 b = target.keypoints[static_cast<std::size_t>(m.second)];
            if (glm::length(a - b) >= kSameSpotDistance) continue;
            quality = settings.ratio;  // the same spot twice: accepted, ranked last
        }
        const glm::vec2 t = target.keypoints[static_cast<std::size_t>(m.best)];
        const glm::vec2 f = frame.points[static_cast<std::size_t>(m.query)];
        tentative.push_back({quality, {t.x, t.y}, {f.x, f.y}});
    }
    if (static_cast<int>(tentative.size()) < settings.minInliers) return std::nullopt;
    // Most distinctive first (kept for callers that read the matches in order).
    std::stable_sort(tentative.begin(), tentative.end(), [](const Tentative& a, const Tentative& b) { return a.quality < b.quality; });
    std::vector<cv::Point2f> from;
    std::vector<cv::Point2f> to;
    for (const Tentative& t : tentative) {
        from.push_back(t.from);
        to.push_back(t.to);
    }

    cv::Mat inlierMask;
    // Plain RANSAC: the progressive USAC sampler of this OpenCV release (4.6) can read past its point
    // buffers and crash on some match sets (seen under AddressSanitizer on a synthetic clip).
    const cv::Mat h = cv::findHomography(from, to, cv::RANSAC, settings.ransacThreshold, inlierMask, 2000, 0.995);
    if (h.empty()) return std::nullopt;
    const int inliers = cv::countNonZero(inlierMask);
    if (inliers < settings.minInliers) return std::nullopt;

    Detection d;
    d.matches = static_cast<int>(from.size());
    d.inliers = inliers;
    // Continuous coordinates on both sides, so only the detection scale remains to undo.
    d.baseToFrame = ScaleMap(1.0 / frame.scale, 1.0 / frame.scale) * FromCv(h);
    const Corners quad = MapRectangle(d.baseToFrame, target.baseWidth, target.baseHeight);
    if (!IsConvexQuad(quad)) return std::nullopt;
    const float area = QuadArea(quad);
    if (area < 16.0f * 16.0f) return std::nullopt;
    for (const glm::vec2& c : quad) {
        if (std::abs(c.x) > 4.0f * frameWidth + 1000.0f || std::abs(c.y) > 4.0f * frameHeight + 1000.0f) return std::nullopt;
    }
    return d;
}

}  // namespace ar

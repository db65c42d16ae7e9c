// Feature extraction of a marker picture: ORB keypoints over a scale pyramid, and tracking templates.
#include "platform/ar/target_model.h"

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace ar {
namespace {

// Scale steps of the keypoint pyramid and its smallest level: the marker is found from about this
// size on screen (in detection pixels) up to the size of the base picture.
constexpr double kPyramidStep = 0.7071;
constexpr int kSmallestLevelSide = 90;
constexpr int kKeypointsPerLevel = 350;
constexpr int kMinKeypoints = 40;
// Keypoints this close (base pixels) are taken for one spot of the picture.
constexpr float kSameSpotDistance = 6.0f;
// Tracking templates: longest side of the largest one, points per level.
constexpr int kLargestTemplateSide = 256;
constexpr int kSmallestTemplateSide = 40;
constexpr int kPointsPerTemplate = 64;
constexpr int kMinTemplatePoints = 12;
constexpr int kTemplateMargin = 8;  // keep followed points' windows inside the picture

cv::Mat View(const Image& image) {
    return cv::Mat(image.height, image.width, CV_8UC(Channels(image.format)),
                   const_cast<std::uint8_t*>(image.pixels.data()));
}

Image FromGray(const cv::Mat& gray) {
    Image image = Image::Make(gray.cols, gray.rows, PixelFormat::Gray8);
    cv::Mat dst = View(image);
    gray.copyTo(dst);
    return image;
}

cv::Size ScaledSize(int width, int height, double scale) {
    return {std::max(1, static_cast<int>(std::lround(width * scale))),
            std::max(1, static_cast<int>(std::lround(height * scale)))};
}

void ExtractKeypoints(const cv::Mat& base, TargetModel& model) {
    cv::Ptr<cv::ORB> orb = cv::ORB::create(kKeypointsPerLevel, 1.2f, 1, 19, 0, 2, cv::ORB::HARRIS_SCORE, 19, 12);
    double scale = 1.0;
    std::vector<cv::Mat> descriptorBlocks;
    while (true) {
        const cv::Size size = ScaledSize(base.cols, base.rows, scale);
        if (std::max(size.width, size.height) < kSmallestLevelSide) break;
        cv::Mat level;
        if (scale == 1.0) {
            level = base;
        } else {
            cv::resize(base, level, size, 0, 0, cv::INTER_AREA);
        }
        std::vector<cv::KeyPoint> keypoints;
        cv::Mat descriptors;
        orb->detectAndCompute(level, cv::noArray(), keypoints, descriptors);
        const double toBaseX = static_cast<double>(base.cols) / size.width;
        const double toBaseY = static_cast<double>(base.rows) / size.height;
        for (const cv::KeyPoint& k : keypoints) {
            model.keypoints.emplace_back(static_cast<float>((k.pt.x + 0.5) * toBaseX),
                                         static_cast<float>((k.pt.y + 0.5) * toBaseY));
        }
        if (!descriptors.empty()) descriptorBlocks.push_back(descriptors);
        scale *= kPyramidStep;
    }
    cv::Mat all;
    if (!descriptorBlocks.empty()) cv::vconcat(descriptorBlocks, all);
    model.descriptors.assign(all.datastart, all.dataend);
}

// Each keypoint joins the spot whose first keypoint (its seed) is close to it, or seeds its own; a
// grid of cells as large as the distance finds the candidate seeds. Joining by seed, not by any
// member, keeps a spot within kSameSpotDistance: joined member to member, keypoints of a textured
// patch chained into spots 30 px and more across, whose many distinct points then counted as one
// towards a detection's support (a small marker on a busy surface was found or not by chance).
void AssignSpots(TargetModel& model) {
    const int columns = static_cast<int>(model.baseWidth / kSameSpotDistance) + 1;
    const int rows = static_cast<int>(model.baseHeight / kSameSpotDistance) + 1;
    std::vector<std::vector<int>> seeds(static_cast<std::size_t>(columns * rows));
    auto cellOf = [&](float v, int count) { return std::clamp(static_cast<int>(v / kSameSpotDistance), 0, count - 1); };
    model.spots.assign(model.keypoints.size(), -1);
    for (std::size_t i = 0; i < model.keypoints.size(); ++i) {
        const glm::vec2 p = model.keypoints[i];
        const int cx = cellOf(p.x, columns);
        const int cy = cellOf(p.y, rows);
        int spot = -1;
        float nearest = kSameSpotDistance;
        for (int y = std::max(0, cy - 1); y <= std::min(rows - 1, cy + 1); ++y) {
            for (int x = std::max(0, cx - 1); x <= std::min(columns - 1, cx + 1); ++x) {
                for (int seed : seeds[static_cast<std::size_t>(y * columns + x)]) {
                    const float d = glm::length(model.keypoints[static_cast<std::size_t>(seed)] - p);
                    if (d < nearest) {
                        nearest = d;
                        spot = seed;
                    }
                }
            }
        }
        if (spot < 0) {
            spot = static_cast<int>(i);
            seeds[static_cast<std::size_t>(cy * columns + cx)].push_back(spot);
        }
        model.spots[i] = spot;
    }
}

void BuildTemplates(const cv::Mat& base, TargetModel& model) {
    const int longer = std::max(base.cols, base.rows);
    double scale = std::min(1.0, static_cast<double>(kLargestTemplateSide) / longer);
    while (true) {
        const cv::Size size = ScaledSize(base.cols, base.rows, scale);
        if (std::max(size.width, size.height) < kSmallestTemplateSide) break;
        cv::Mat level;
        cv::resize(base, level, size, 0, 0, cv::INTER_AREA);
        // Small levels keep a thinner margin, or too few points would remain.
        const int margin = std::min(kTemplateMargin, std::max(3, std::min(level.cols, level.rows) / 10));
        cv::Mat mask = cv::Mat::zeros(level.size(), CV_8U);
        if (level.cols > 2 * margin && level.rows > 2 * margin) {
            mask(cv::Rect(margin, margin, level.cols - 2 * margin, level.rows - 2 * margin)) = 255;
        }
        std::vector<cv::Point2f> corners;
        const double spacing = std::max(2.5, std::max(level.cols, level.rows) / 16.0);
        cv::goodFeaturesToTrack(level, corners, kPointsPerTemplate, 0.02, spacing, mask, 5);
        if (static_cast<int>(corners.size()) >= kMinTemplatePoints) {
            TemplateLevel t;
            t.gray = FromGray(level);
            t.scaleX = static_cast<double>(size.width) / base.cols;
            t.scaleY = static_cast<double>(size.height) / base.rows;
            for (const cv::Point2f& p : corners) t.points.emplace_back(p.x, p.y);
            cv::Scalar mean, deviation;
            cv::meanStdDev(level, mean, deviation);
            t.mean = static_cast<float>(mean[0]);
            t.deviation = static_cast<float>(std::max(1.0, deviation[0]));
            model.levels.push_back(std::move(t));
        }
        scale *= kPyramidStep;
    }
}

}  // namespace

std::optional<TargetModel> BuildTargetModel(const Image& picture, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<TargetModel> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (picture.Empty() || !picture.Consistent()) return fail("the target picture is empty");
    if (picture.width < 32 || picture.height < 32) return fail("the target picture is smaller than 32 x 32 px");
    const Image gray = ConvertImage(picture, PixelFormat::Gray8);
    TargetModel model;
    model.pictureWidth = picture.width;
    model.pictureHeight = picture.height;
    const double shrink = std::min(1.0, static_cast<double>(kBaseSide) / std::max(picture.width, picture.height));
    cv::Mat base;
    try {
        if (shrink < 1.0) {
            cv::resize(View(gray), base, ScaledSize(picture.width, picture.height, shrink), 0, 0, cv::INTER_AREA);
        } else {
            base = View(gray).clone();
        }
        model.baseWidth = base.cols;
        model.baseHeight = base.rows;
        ExtractKeypoints(base, model);
        AssignSpots(model);
        BuildTemplates(base, model);
    } catch (const cv::Exception& e) {
        return fail(std::string("feature extraction failed: ") + e.what());
    }
    if (static_cast<int>(model.keypoints.size()) < kMinKeypoints) {
        return fail("the target picture has too little texture (" + std::to_string(model.keypoints.size()) +
                    " keypoints, " + std::to_string(kMinKeypoints) + " needed)");
    }
    if (model.levels.empty()) return fail("the target picture has too few corners to follow");
    return model;
}

}  // namespace ar

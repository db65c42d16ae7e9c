// Planar pose estimation (infinitesimal plane-based solver on the four corners).
#include "platform/ar/target_pose.h"

#include <opencv2/calib3d.hpp>

#include <cmath>

namespace ar {

// Pairs the corners of a flat rectangle with their places in the frame, solves for rotation and
// translation, and packs both into one matrix; rejected input, a solver failure or a non-positive
// depth gives nullopt.
std::optional<glm::mat4> PoseFromCorners(const Corners& corners, double aspect, const CameraIntrinsics& intrinsics,
                                         double targetWidth) {
    if (!intrinsics.Valid() || !(aspect > 0.0) || !(targetWidth > 0.0) || !IsConvexQuad(corners)) return std::nullopt;
    const double hw = targetWidth * 0.5;
    // `aspect` is height over width: width 1 and aspect 0.5 give hw = 0.5, hh = 0.25.
    const double hh = targetWidth * aspect * 0.5;
    // Matched to `corners` by index, so both must run top left, top right, bottom right, bottom
    // left.
    const std::vector<cv::Point3d> object = {{-hw, -hh, 0.0}, {hw, -hh, 0.0}, {hw, hh, 0.0}, {-hw, hh, 0.0}};
    std::vector<cv::Point2d> image;
    for (const glm::vec2& c : corners) image.emplace_back(c.x - 0.5, c.y - 0.5);  // OpenCV pixel convention
    const cv::Matx33d k(intrinsics.fx, 0, intrinsics.cx, 0, intrinsics.fy, intrinsics.cy, 0, 0, 1);
    cv::Mat distortion(1, 5, CV_64F);
    for (int i = 0; i < 5; ++i) distortion.at<double>(0, i) = intrinsics.distortion[static_cast<std::size_t>(i)];
    cv::Mat rvec;
    cv::Mat tvec;
    try {
        if (!cv::solvePnP(object, image, k, distortion, rvec, tvec, false, cv::SOLVEPNP_IPPE)) return std::nullopt;
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
    cv::Matx33d r;
    cv::Rodrigues(rvec, r);
    const double tz = tvec.at<double>(2);
    // The negated test also rejects NaN.
    if (!(tz > 0.0) || !std::isfinite(tz)) return std::nullopt;
    glm::mat4 pose(1.0f);
    for (int row = 0; row < 3; ++row) {
        // glm indexes column first; swapped indices would store the inverse rotation.
        for (int col = 0; col < 3; ++col) pose[col][row] = static_cast<float>(r(row, col));
        pose[3][row] = static_cast<float>(tvec.at<double>(row));
    }
    return pose;
}

}  // namespace ar

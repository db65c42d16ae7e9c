// Camera intrinsics from a view angle or an OpenCV calibration file.
#include "platform/ar/camera_intrinsics.h"

#include <opencv2/core.hpp>

#include <cassert>
#include <cmath>
#include <numbers>
#include <system_error>

namespace ar {

// Builds, rescales, loads and saves pinhole camera values, all tied to the frame size they were
// measured for. The ideal camera takes half the width over the tangent of half the view angle: 640
// pixels at 60 degrees give fx = 320 / tan(30) = about 554.3 and cx = 319.5. An angle out of
// range, or NaN, becomes 60 where asserts are compiled out. Loading and saving share key names, so
// a saved file can be read back; both report failure through an optional error string, and OpenCV
// exceptions are caught inside.
CameraIntrinsics CameraIntrinsics::FromHorizontalFov(int width, int height, double horizontalDegrees) {
    assert(horizontalDegrees > 0.0 && horizontalDegrees < 180.0 &&
           "CameraIntrinsics::FromHorizontalFov(): the view angle must lie between 0 and 180 degrees");
    if (!(horizontalDegrees > 0.0 && horizontalDegrees < 180.0)) horizontalDegrees = 60.0;
    CameraIntrinsics k;
    k.width = width;
    k.height = height;
    k.fx = (width * 0.5) / std::tan(horizontalDegrees * std::numbers::pi / 360.0);
    k.fy = k.fx;
    k.cx = width * 0.5 - 0.5;
    k.cy = height * 0.5 - 0.5;
    return k;
}

CameraIntrinsics CameraIntrinsics::ScaledTo(int newWidth, int newHeight) const {
    // With no known old size there is no ratio to scale by (and a division by zero below), so the
    // values are kept and just labelled with the new size.
    if (width <= 0 || height <= 0 || (newWidth == width && newHeight == height)) {
        CameraIntrinsics same = *this;
        same.width = newWidth;
        same.height = newHeight;
        return same;
    }
    const double sx = static_cast<double>(newWidth) / width;
    const double sy = static_cast<double>(newHeight) / height;
    // The copy carries the distortion over unscaled: OpenCV's coefficients apply to normalised
    // coordinates, not to pixels.
    CameraIntrinsics k = *this;
    k.width = newWidth;
    k.height = newHeight;
    k.fx = fx * sx;
    k.fy = fy * sy;
    // Scale in continuous coordinates (pixel centre + 0.5), where scaling is exact.
    k.cx = (cx + 0.5) * sx - 0.5;
    // Halving 480 rows takes cy from 239.5 to 240 * 0.5 - 0.5 = 119.5, the centre of 240 rows;
    // scaling cy directly would give 119.75.
    k.cy = (cy + 0.5) * sy - 0.5;
    return k;
}

// Inverts FromHorizontalFov(): width 640 and fx 554.3 give 2 * atan(0.577) = 60 degrees. The
// principal point is ignored, so the angle is that of a centred camera; an unset fx gives 0.
double CameraIntrinsics::HorizontalFovDegrees() const {
    return fx > 0.0 ? 2.0 * std::atan(width * 0.5 / fx) * 180.0 / std::numbers::pi : 0.0;
}

double CameraIntrinsics::VerticalFovDegrees() const {
    return fy > 0.0 ? 2.0 * std::atan(height * 0.5 / fy) * 180.0 / std::numbers::pi : 0.0;
}

// Frame size and distortion are not looked at here; LoadCalibration() tests those itself.
bool CameraIntrinsics::Valid() const {
    return std::isfinite(fx) && std::isfinite(fy) && fx > 0.0 && fy > 0.0 && std::isfinite(cx) && std::isfinite(cy);
}

std::optional<CameraIntrinsics> LoadCalibration(const std::filesystem::path& path, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<CameraIntrinsics> {
        if (error) *error = "cannot read calibration " + path.string() + ": " + why;
        return std::nullopt;
    };
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return fail("no such file");
    CameraIntrinsics k;
    try {
        cv::FileStorage storage(path.string(), cv::FileStorage::READ);
        if (!storage.isOpened()) return fail("not a YAML, XML or JSON file OpenCV can read");
        cv::Mat matrix;
        storage["camera_matrix"] >> matrix;
        // A missing key leaves the matrix empty, which lets the second spelling be tried and then
        // fails the 3x3 test.
        if (matrix.empty()) storage["cameraMatrix"] >> matrix;
        if (matrix.rows != 3 || matrix.cols != 3) return fail("it has no 3x3 camera_matrix");
        // at<double>() needs 64-bit elements, while the file may hold floats or integers.
        matrix.convertTo(matrix, CV_64F);
        k.fx = matrix.at<double>(0, 0);
        k.fy = matrix.at<double>(1, 1);
        k.cx = matrix.at<double>(0, 2);
        k.cy = matrix.at<double>(1, 2);
        cv::Mat distortion;
        storage["distortion_coefficients"] >> distortion;
        if (distortion.empty()) storage["dist_coeffs"] >> distortion;
        if (!distortion.empty()) {
            distortion.convertTo(distortion, CV_64F);
            // Flattened to one row, so coefficients stored as a row or as a column are read by the
            // same index.
            distortion = distortion.reshape(1, 1);
            for (int i = 0; i < std::min(5, distortion.cols); ++i)
                k.distortion[static_cast<std::size_t>(i)] = distortion.at<double>(0, i);
        }
        const cv::FileNode w = storage["image_width"];
        const cv::FileNode h = storage["image_height"];
        // A missing or non-integer size becomes 0, which marks it for derivation from the
        // principal point below.
        k.width = w.isInt() ? static_cast<int>(w) : 0;
        k.height = h.isInt() ? static_cast<int>(h) : 0;
    } catch (const cv::Exception& e) {
        return fail(e.what());
    }
    if (!k.Valid()) return fail("the camera matrix has no positive focal lengths");
    for (double d : k.distortion) {
        if (!std::isfinite(d)) return fail("the distortion coefficients are not finite");
    }
    // If either side is missing both are derived, so the size never mixes stated and guessed
    // values.
    if (k.width <= 0 || k.height <= 0) {
        // Without a stated size, the principal point is taken to be the frame centre.
        k.width = static_cast<int>(std::lround((k.cx + 0.5) * 2.0));
        // For example cy = 239.5 gives (239.5 + 0.5) * 2 = 480 rows; a centre at or left of -0.5
        // gives no positive size and is refused.
        k.height = static_cast<int>(std::lround((k.cy + 0.5) * 2.0));
        if (k.width <= 0 || k.height <= 0)
            return fail("it states no image size and its principal point is not inside the frame");
    }
    return k;
}

bool SaveCalibration(const CameraIntrinsics& k, const std::filesystem::path& path, std::string* error) {
    try {
        cv::FileStorage storage(path.string(), cv::FileStorage::WRITE);
        if (!storage.isOpened()) {
            if (error) *error = "cannot write calibration " + path.string();
            return false;
        }
        storage << "image_width" << k.width << "image_height" << k.height;
        // Row by row, with the focal lengths on the diagonal and the centre in the last column,
        // where LoadCalibration() picks them up.
        const cv::Mat matrix = (cv::Mat_<double>(3, 3) << k.fx, 0, k.cx, 0, k.fy, k.cy, 0, 0, 1);
        storage << "camera_matrix" << matrix;
        cv::Mat distortion(1, 5, CV_64F);
        for (int i = 0; i < 5; ++i) distortion.at<double>(0, i) = k.distortion[static_cast<std::size_t>(i)];
        storage << "distortion_coefficients" << distortion;
    } catch (const cv::Exception& e) {
        if (error) *error = "cannot write calibration " + path.string() + ": " + e.what();
        return false;
    }
    return true;
}

}  // namespace ar

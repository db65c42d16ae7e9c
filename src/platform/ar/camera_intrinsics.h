// Camera intrinsics: from a horizontal view angle, or from a calibration file in OpenCV's YAML/XML form.
#pragma once

// Supports:
//  [x] an ideal pinhole camera from the horizontal view angle and the frame size
//  [x] calibration files with camera_matrix, distortion_coefficients (optional) and image_width /
//      image_height (optional), as OpenCV's calibration tools write them
//  [x] rescaling to another frame size of the same aspect
// Conventions: fx, fy, cx, cy are in OpenCV's pixel convention (the centre of the first pixel is
// (0, 0)), so an ideal camera has cx = width / 2 - 0.5.
// Threads: plain values and reentrant functions.

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace ar {

struct CameraIntrinsics {
    double fx = 0.0;
    double fy = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    std::array<double, 5> distortion{};  // k1, k2, p1, p2, k3
    int width = 0;                       // the frame size these values belong to
    int height = 0;

    // An ideal camera; `horizontalDegrees` must lie in (0, 180).
    static CameraIntrinsics FromHorizontalFov(int width, int height, double horizontalDegrees);
    // The same camera delivering frames of another size (focal lengths and centre scale with it).
    CameraIntrinsics ScaledTo(int newWidth, int newHeight) const;
    double HorizontalFovDegrees() const;
    double VerticalFovDegrees() const;
    bool Valid() const;
    bool operator==(const CameraIntrinsics&) const = default;
};

// Reads a calibration file. Returns nullopt and the cause in `error` when the file is missing, not a
// calibration, or holds a camera matrix with non-positive focal lengths.
std::optional<CameraIntrinsics> LoadCalibration(const std::filesystem::path& path, std::string* error = nullptr);

// Writes a calibration file in the same form (used by tools and tests).
bool SaveCalibration(const CameraIntrinsics& intrinsics, const std::filesystem::path& path,
                     std::string* error = nullptr);

}  // namespace ar

// Camera-like views of a marker picture: placed by a homography, blurred, noisy, JPEG-encoded.
#include "server/demo_content/camera_view.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>

namespace orbisto::demo {
namespace {

// Makes a soft patchwork of colours: a tiny random picture is stretched to the frame size and
// blurred. The seed alone drives the generator, so a view can be repeated.
cv::Mat Background(int seed, cv::Size size) {
    std::mt19937 rng(static_cast<std::uint32_t>(0xbac0u + static_cast<std::uint32_t>(seed) * 31u));
    std::uniform_int_distribution<int> c(40, 200);
    // One cell per 40 pixels, so 640x480 starts as 16x12 cells; at least 2x2 keeps very small
    // frames from getting an empty picture.
    cv::Mat small(std::max(2, size.height / 40), std::max(2, size.width / 40), CV_8UC3);
    for (int y = 0; y < small.rows; ++y) {
        for (int x = 0; x < small.cols; ++x) small.at<cv::Vec3b>(y, x) = cv::Vec3b(c(rng), c(rng), c(rng));
    }
    cv::Mat big;
    cv::resize(small, big, size, 0, 0, cv::INTER_LINEAR);
    cv::GaussianBlur(big, big, cv::Size(0, 0), 6.0);
    return big;
}

}  // namespace

std::optional<CameraView> MakeCameraView(std::span<const std::uint8_t> marker_image, const ViewParams& p) {
    cv::Mat marker;
    try {
        // Wraps the caller's bytes without copying them. The cast is there because the constructor
        // takes a non-const pointer; imdecode only reads.
        const cv::Mat raw(1, static_cast<int>(marker_image.size()), CV_8UC1,
                          const_cast<std::uint8_t*>(marker_image.data()));
        marker = cv::imdecode(raw, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
    // imdecode reports data it cannot decode mostly by an empty picture, not by an exception, so
    // both ways are covered.
    if (marker.empty()) return std::nullopt;

    const cv::Size frame_size(p.frame_width, p.frame_height);
    // Marker corners in a camera-centred 3D plane, rotated, then projected with a pinhole camera.
    const double longer = std::max(marker.cols, marker.rows);
    // Scales the marker so that its longer side is 1: an 800x600 picture gets half_w 0.5 and
    // half_h 0.375.
    const double half_w = marker.cols / longer / 2.0;
    const double half_h = marker.rows / longer / 2.0;
    const double focal = std::min(p.frame_width, p.frame_height) * 1.2;
    const double target_side = std::min(p.frame_width, p.frame_height) * p.coverage;
    // With a 640x480 frame and coverage 0.55, focal is 576 and target_side 264, so distance is
    // about 2.18. Projecting the unit side gives 576 / 2.18, which is 264 pixels again.
    const double distance = focal / target_side;  // marker of unit longer side appears target_side wide
    const double rz = p.rotation_deg * CV_PI / 180.0;
    const double rx = p.tilt_deg * CV_PI / 180.0;
    const double ry = p.pan_deg * CV_PI / 180.0;
    const cv::Matx33d Rz(std::cos(rz), -std::sin(rz), 0, std::sin(rz), std::cos(rz), 0, 0, 0, 1);
    const cv::Matx33d Rx(1, 0, 0, 0, std::cos(rx), -std::sin(rx), 0, std::sin(rx), std::cos(rx));
    const cv::Matx33d Ry(std::cos(ry), 0, std::sin(ry), 0, 1, 0, -std::sin(ry), 0, std::cos(ry));
    // The rightmost matrix acts first: the marker is turned in its own plane, then tilted, then
    // panned. Another order would give another view for the same angles.
    const cv::Matx33d R = Ry * Rx * Rz;
    const cv::Point2d centre(p.frame_width * (0.5 + p.offset_x), p.frame_height * (0.5 + p.offset_y));
    // Runs top left, top right, bottom right, bottom left, with y pointing down. `src` must keep
    // the same order, since the points are paired by index, and so are the corners handed back.
    const cv::Vec3d local[4] = {{-half_w, -half_h, 0}, {half_w, -half_h, 0}, {half_w, half_h, 0}, {-half_w, half_h, 0}};
    std::vector<cv::Point2f> src = {{0, 0},
                                    {static_cast<float>(marker.cols), 0},
                                    {static_cast<float>(marker.cols), static_cast<float>(marker.rows)},
                                    {0, static_cast<float>(marker.rows)}};
    std::vector<cv::Point2f> dst;
    for (const auto& v : local) {
        const cv::Vec3d w = R * v + cv::Vec3d(0, 0, distance);
        // A corner level with or behind the camera has no usable projection, and the division
        // below would blow up or flip it. Such a view gives nullopt too.
        if (w[2] <= 0.05) return std::nullopt;
        dst.emplace_back(static_cast<float>(centre.x + focal * w[0] / w[2]),
                         static_cast<float>(centre.y + focal * w[1] / w[2]));
    }
    const cv::Mat h = cv::getPerspectiveTransform(src, dst);

    cv::Mat frame = Background(p.background_seed, frame_size);
    cv::Mat warped;
    cv::Mat mask;
    cv::warpPerspective(marker, warped, h, frame_size, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    // A white picture of the marker's size goes through the same homography to show which frame
    // pixels the marker covers. Nearest-neighbour keeps the mask at 0 or 255; blended edge values
    // would count as set in copyTo and bring in the black border.
    cv::warpPerspective(cv::Mat(marker.size(), CV_8UC1, cv::Scalar(255)), mask, h, frame_size, cv::INTER_NEAREST,
                        cv::BORDER_CONSTANT);
    warped.copyTo(frame, mask);
    // Gain, blur and noise come after the paste, so that they affect marker and background alike.
    // The -1 keeps the 8-bit type, and values above 255 are clamped.
    if (p.brightness != 1.0) frame.convertTo(frame, -1, p.brightness, 0);
    if (p.blur_sigma > 0) cv::GaussianBlur(frame, frame, cv::Size(0, 0), p.blur_sigma);
    if (p.noise_sigma > 0) {
        // Noise has negative values, so the sum is made in signed 16-bit numbers. Converting back
        // clamps it: 250 plus 12 becomes 255 instead of wrapping round.
        cv::Mat noise(frame.size(), CV_16SC3);
        cv::RNG rng(static_cast<std::uint64_t>(p.background_seed) * 977u + 1u);
        rng.fill(noise, cv::RNG::NORMAL, 0, p.noise_sigma);
        cv::Mat wide;
        frame.convertTo(wide, CV_16SC3);
        wide += noise;
        wide.convertTo(frame, CV_8UC3);
    }
    CameraView view;
    if (p.jpeg_quality > 0) {
        cv::imencode(".jpg", frame, view.encoded, {cv::IMWRITE_JPEG_QUALITY, p.jpeg_quality});
    } else {
        cv::imencode(".png", frame, view.encoded);
    }
    for (int i = 0; i < 4; ++i) {
        // Corner i goes to places 2i and 2i+1, so corner 2 fills 4 and 5. The values are not
        // clipped and can lie outside the frame.
        view.corners[static_cast<std::size_t>(2 * i)] = dst[static_cast<std::size_t>(i)].x;
        view.corners[static_cast<std::size_t>(2 * i + 1)] = dst[static_cast<std::size_t>(i)].y;
    }
    return view;
}

}  // namespace orbisto::demo

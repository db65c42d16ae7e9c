// Photo scenes for the benchmarks.
#include "photo_scenes.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace photos {

std::filesystem::path PhotoFolder(std::string& error) {
    // A set, non-empty variable wins outright and the script is not run. The folder is not checked
    // here; LoadPhotos returns an empty list if it cannot be opened.
    if (const char* dir = std::getenv("ORBISTO_PHOTO_DIR"); dir && *dir) return dir;
    // The quotes keep a source path containing spaces together as one shell argument.
    const std::string command = std::string("bash '") + ORBISTO_SOURCE_DIR + "/scripts/fetch-photos.sh'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        error = "cannot run scripts/fetch-photos.sh";
        return {};
    }
    char line[4096] = {};
    // Only the first line of output is used. The result is kept rather than acted on at once,
    // because the pipe must be closed in either case to collect the exit status.
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    if (!read || status != 0) {
        error = "scripts/fetch-photos.sh failed";
        return {};
    }
    // Cuts at the first line-ending character. If there is none, strcspn gives the string's length
    // and the write lands on the existing terminator.
    line[std::strcspn(line, "\r\n")] = '\0';
    return line;
}

std::vector<Photo> LoadPhotos(const std::filesystem::path& folder) {
    std::vector<Photo> out;
    std::error_code ec;
    // Passing an error code makes a missing or unreadable folder look like an empty one instead of
    // throwing here. Extensions are compared exactly, so names ending in .JPG are skipped.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".jpg" && ext != ".png") continue;
        // The colour flag yields three 8-bit channels even for a grey picture, which the
        // conversion below and ToImage rely on. Files that cannot be decoded are left out.
        cv::Mat bgr = cv::imread(entry.path().string(), cv::IMREAD_COLOR);
        if (bgr.empty()) continue;
        Photo p;
        p.name = entry.path().stem().string();
        cv::cvtColor(bgr, p.rgb, cv::COLOR_BGR2RGB);
        out.push_back(std::move(p));
    }
    // Directory order is unspecified. Sorting makes the runs repeatable, since the detection
    // benchmark picks backgrounds by index and draws its random views in list order.
    std::sort(out.begin(), out.end(), [](const Photo& a, const Photo& b) { return a.name < b.name; });
    return out;
}

cv::Mat CoverCrop(const cv::Mat& rgb, cv::Size size, cv::Point2d shift) {
    // The larger ratio wins, so neither side falls short. A 640x480 photo for a 1280x720 frame has
    // ratios 2 and 1.5, is scaled to 1280x960, and leaves 240 spare rows.
    const double scale =
        std::max(static_cast<double>(size.width) / rgb.cols, static_cast<double>(size.height) / rgb.rows);
    cv::Mat scaled;
    // Rounding up and the lower bound stop a floating-point error from leaving the scaled picture
    // one pixel too small, which would put the crop outside it.
    const cv::Size scaledSize(std::max(size.width, static_cast<int>(std::ceil(rgb.cols * scale))),
                              std::max(size.height, static_cast<int>(std::ceil(rgb.rows * scale))));
    cv::resize(rgb, scaled, scaledSize, 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    const int spareX = scaled.cols - size.width;
    const int spareY = scaled.rows - size.height;
    // Maps a shift of -1, 0 or 1 to the start, middle or end of the spare pixels: with 240 spare,
    // to offsets 0, 120 and 240. The clamp holds larger shifts at the edge.
    const int x = std::clamp(static_cast<int>(std::lround(spareX * 0.5 * (1.0 + shift.x))), 0, spareX);
    const int y = std::clamp(static_cast<int>(std::lround(spareY * 0.5 * (1.0 + shift.y))), 0, spareY);
    // The clone gives the crop its own storage, so the larger scaled picture can be released.
    return scaled(cv::Rect(x, y, size.width, size.height)).clone();
}

cv::Mat MarkerCrop(const cv::Mat& rgb, int width) {
    return CoverCrop(rgb, cv::Size(width, width * 3 / 4));
}

View RenderView(const cv::Mat& background, const cv::Mat& marker, const ViewParams& p) {
    constexpr double kRad = std::numbers::pi / 180.0;
    // Pinhole camera with a 60 degree horizontal view; the marker plane is turned about its centre.
    const double f = background.cols / (2.0 * std::tan(30.0 * kRad));
    const double w = p.width;
    const double h = p.width * marker.rows / marker.cols;
    const double z = f;  // at this distance one plane unit is one pixel before tilting
    const cv::Matx33d rx(1, 0, 0, 0, std::cos(p.pitchDeg * kRad), -std::sin(p.pitchDeg * kRad), 0,
                         std::sin(p.pitchDeg * kRad), std::cos(p.pitchDeg * kRad));
    const cv::Matx33d ry(std::cos(p.yawDeg * kRad), 0, std::sin(p.yawDeg * kRad), 0, 1, 0, -std::sin(p.yawDeg * kRad),
                         0, std::cos(p.yawDeg * kRad));
    const cv::Matx33d rz(std::cos(p.rollDeg * kRad), -std::sin(p.rollDeg * kRad), 0, std::sin(p.rollDeg * kRad),
                         std::cos(p.rollDeg * kRad), 0, 0, 0, 1);
    // Applied right to left: yaw first, then pitch, and roll last. With roll last it is a pure
    // turn within the image, whatever the tilts are.
    const cv::Matx33d r = rz * rx * ry;
    // Top left, top right, bottom right, bottom left, with y pointing down. The source corners
    // below and PlainPipeline use the same order, and the corner distances depend on it.
    const cv::Point2d planeCorners[4] = {{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}};
    View view;
    std::vector<cv::Point2f> to(4);
    for (int i = 0; i < 4; ++i) {
        // Turns the corner about the marker's centre, then moves it away from the camera. With yaw
        // 30 and width 320, the right edge comes nearer (z about 1028.5) and lands 149.3 px from
        // the centre, while the left edge recedes and lands 129.2 px away.
        const cv::Vec3d q = r * cv::Vec3d(planeCorners[i].x, planeCorners[i].y, 0.0) + cv::Vec3d(0, 0, z);
        // The centre is added after the projection, so the marker's centre lands exactly on the
        // requested point whatever the tilt.
        const glm::vec2 c(static_cast<float>(p.centre.x + f * q[0] / q[2]),
                          static_cast<float>(p.centre.y + f * q[1] / q[2]));
        view.corners[static_cast<std::size_t>(i)] = c;
        to[static_cast<std::size_t>(i)] = cv::Point2f(c.x - 0.5f, c.y - 0.5f);  // pixel-centre coordinates for the warp
    }
    const float mw = static_cast<float>(marker.cols);
    const float mh = static_cast<float>(marker.rows);
    // The marker's outer edges, half a pixel beyond the centres of its border pixels; a 480 px
    // wide marker runs from -0.5 to 479.5. Using 0 and 480 would shift the picture against the
    // reported corners.
    const std::vector<cv::Point2f> from = {
        {-0.5f, -0.5f}, {mw - 0.5f, -0.5f}, {mw - 0.5f, mh - 0.5f}, {-0.5f, mh - 0.5f}};
    const cv::Mat warp = cv::getPerspectiveTransform(from, to);
    view.rgb = background.clone();
    // The transparent border leaves pixels outside the marker untouched, so the destination must
    // already hold the background. Blur, noise and compression follow, so they affect marker and
    // surface alike.
    cv::warpPerspective(marker, view.rgb, warp, view.rgb.size(), cv::INTER_AREA, cv::BORDER_TRANSPARENT);
    if (p.blurSigma > 0) cv::GaussianBlur(view.rgb, view.rgb, cv::Size(), p.blurSigma);
    if (p.noiseSigma > 0) {
        cv::RNG rng(static_cast<std::uint64_t>(p.seed) * 7919 + 1);
        // Signed 16-bit values hold negative noise. The conversion back to 8 bits saturates, so
        // 254 plus 5 becomes 255 and 2 minus 6 becomes 0 instead of wrapping round.
        cv::Mat noise(view.rgb.size(), CV_16SC3);
        rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(p.noiseSigma));
        cv::Mat wide;
        view.rgb.convertTo(wide, CV_16SC3);
        wide += noise;
        wide.convertTo(view.rgb, CV_8UC3);
    }
    if (p.jpegQuality > 0) view.rgb = JpegRoundTrip(view.rgb, p.jpegQuality);
    return view;
}

cv::Mat JpegRoundTrip(const cv::Mat& rgb, int quality) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(".jpg", rgb, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    return cv::imdecode(bytes, cv::IMREAD_COLOR);  // channel order is irrelevant to the round trip
}

namespace {
// Applied twice in Find: to the matches, to avoid a pointless RANSAC run, and then to the inliers
// that decide the result.
constexpr int kMinInliers = 15;
}  // namespace

PlainPipeline::PlainPipeline(const cv::Mat& markerRgb) : orb_(cv::ORB::create(1000)), matcher_(cv::NORM_HAMMING) {
    cv::Mat gray;
    cv::cvtColor(markerRgb, gray, cv::COLOR_RGB2GRAY);
    orb_->detectAndCompute(gray, cv::noArray(), keypoints_, descriptors_);
    size_ = markerRgb.size();
}

std::optional<ar::Corners> PlainPipeline::Find(const cv::Mat& frameRgb) {
    cv::Mat gray;
    cv::cvtColor(frameRgb, gray, cv::COLOR_RGB2GRAY);
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    orb_->detectAndCompute(gray, cv::noArray(), keypoints, descriptors);
    if (descriptors.empty()) return std::nullopt;
    std::vector<std::vector<cv::DMatch>> knn;
    // The marker is the query side, so each of its features gives at most one correspondence. Two
    // neighbours are requested because the ratio test compares the best with the second best.
    matcher_.knnMatch(descriptors_, descriptors, knn, 2);
    std::vector<cv::Point2f> from, to;
    for (const auto& m : knn) {
        // A frame with a single descriptor returns one neighbour, hence the size check. Distances
        // 40 and 52 pass, since 0.8 * 52 is 41.6; 40 and 48 fail, since the limit is then 38.4.
        if (m.size() == 2 && m[0].distance < 0.8f * m[1].distance) {
            from.push_back(keypoints_[static_cast<std::size_t>(m[0].queryIdx)].pt);
            to.push_back(keypoints[static_cast<std::size_t>(m[0].trainIdx)].pt);
        }
    }
    if (static_cast<int>(from.size()) < kMinInliers) return std::nullopt;
    cv::Mat mask;
    const cv::Mat h = cv::findHomography(from, to, cv::RANSAC, 3.0, mask);
    if (h.empty() || cv::countNonZero(mask) < kMinInliers) return std::nullopt;
    std::vector<cv::Point2f> box = {{0, 0},
                                    {static_cast<float>(size_.width), 0},
                                    {static_cast<float>(size_.width), static_cast<float>(size_.height)},
                                    {0, static_cast<float>(size_.height)}};
    // Keypoints use pixel-centre coordinates and so does the homography. The outline is shifted by
    // half a pixel to match, and the mapped corners are shifted back to the continuous coordinates
    // that callers compare with.
    for (cv::Point2f& p : box) p -= cv::Point2f(0.5f, 0.5f);
    std::vector<cv::Point2f> mapped;
    cv::perspectiveTransform(box, mapped, h);
    ar::Corners corners;
    for (std::size_t i = 0; i < 4; ++i) corners[i] = {mapped[i].x + 0.5f, mapped[i].y + 0.5f};
    // A homography can have enough inliers and still fold or twist the outline; such a shape
    // cannot be a view of a flat marker.
    if (!ar::IsConvexQuad(corners)) return std::nullopt;
    return corners;
}

ar::Image ToImage(const cv::Mat& rgb) {
    ar::Image image = ar::Image::Make(rgb.cols, rgb.rows, ar::PixelFormat::Rgb8);
    // Copied row by row because a matrix may have padding between rows. The length is the image's
    // stride, so each source row must hold at least that many bytes of 8-bit RGB.
    for (int y = 0; y < rgb.rows; ++y) std::memcpy(image.Row(y), rgb.ptr(y), static_cast<std::size_t>(image.Stride()));
    return image;
}

}  // namespace photos

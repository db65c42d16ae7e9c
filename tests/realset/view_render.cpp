// The pieces every rendered camera view is made of.
#include "realset/view_render.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace orbisto::realset {

// The unsigned product wraps modulo 2^32, so a text gives the same hash on every platform and in
// every run. Changing a constant or the order of xor and multiply changes whatever was seeded from
// it.
std::uint32_t StableHash(std::string_view text) {
    std::uint32_t h = 2166136261u;
    for (const char c : text) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
        // sign-extended and flip the upper 24 bits too.
        h ^= static_cast<std::uint8_t>(c);
        h *= 16777619u;
    }
    return h;
}

// Tries the scaled copy first and decodes the original only when there is none. A `max_side` of 0
// or less turns off both the scaling and the copy; a photo already within the limit is returned as
// decoded and no copy is written.
std::optional<cv::Mat> LoadPhoto(const std::filesystem::path& path, int max_side) {
    namespace fs = std::filesystem;
    // Decoding a 5120-px wallpaper costs far more than the use made of it: the scaled copy is kept
    // beside it as PNG (lossless, so a first and a later load give the same pixels).
    const fs::path scaled =
        path.parent_path() / (".scaled-" + std::to_string(max_side)) / (path.filename().string() + ".png");
    std::error_code ec;
    if (max_side > 0 && fs::exists(scaled, ec)) {
        cv::Mat copy = cv::imread(scaled.string(), cv::IMREAD_COLOR);
        // A copy that exists but does not decode is passed over: the original is scaled again and
        // replaces it.
        if (!copy.empty()) return copy;
    }
    cv::Mat photo = cv::imread(path.string(), cv::IMREAD_COLOR);
    if (photo.empty()) return std::nullopt;
    const int longer = std::max(photo.cols, photo.rows);
    if (max_side <= 0 || longer <= max_side) return photo;
    // One factor for both sides keeps the proportions: 5120x2880 with a `max_side` of 1280 gives
    // 0.25, hence 1280x720.
    const double f = static_cast<double>(max_side) / longer;
    cv::resize(photo, photo, cv::Size(), f, f, cv::INTER_AREA);
    // Written under a name of its own, then renamed: processes loading at once never see half a file.
    fs::create_directories(scaled.parent_path(), ec);
    // The partial file sits in the same directory as the final one, so the rename stays within one
    // file system. Its name must still end in .png, because imwrite picks the format from the
    // extension.
    const fs::path partial = scaled.string() + "." + std::to_string(StableHash(path.string()) ^ static_cast<std::uint32_t>(::getpid())) + ".part.png";
    // Keeping the copy is optional: if the directory, the write or the rename reports failure, the
    // scaled photo is still returned and the next load starts from the original again.
    if (!ec && cv::imwrite(partial.string(), photo)) fs::rename(partial, scaled, ec);
    return photo;
}

std::vector<std::uint8_t> Encode(const cv::Mat& image, int jpeg_quality) {
    std::vector<std::uint8_t> out;
    if (jpeg_quality > 0) {
        cv::imencode(".jpg", image, out, {cv::IMWRITE_JPEG_QUALITY, jpeg_quality});
    } else {
        cv::imencode(".png", image, out);
    }
    return out;
}

// A picture of one flat colour gives 0; the sharper and denser the edges, the higher the mean.
double Texture(const cv::Mat& bgr) {
    cv::Mat grey;
    cv::Mat gx;
    cv::Mat gy;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    // The float output keeps negative gradients. In 8 bits they would be cut to 0, and edges going
    // from bright to dark would not count.
    cv::Sobel(grey, gx, CV_32F, 1, 0);
    cv::Sobel(grey, gy, CV_32F, 0, 1);
    cv::Mat magnitude;
    cv::magnitude(gx, gy, magnitude);
    return cv::mean(magnitude)[0];
}

cv::Mat BackgroundFrame(const cv::Mat& photo, cv::Size frame, Random& rnd) {
    // The smallest zoom at which the photo fills the frame on both axes. A 1600x1200 photo for an
    // 800x800 frame has ratios 0.5 and 0.667, so cover is 0.667; a draw of 1.5 then makes the zoom
    // about 1 and the cut about 800x800 photo pixels.
    const double cover =
        std::max(static_cast<double>(frame.width) / photo.cols, static_cast<double>(frame.height) / photo.rows);
    const double zoom = cover * rnd.Uniform(1.0, 1.8);
    // Rounding up can pass the photo's edge by a pixel when the zoom is close to cover. The min
    // keeps the cut inside the photo and the upper bounds of the position draws at 0 or more.
    const int w = std::min(photo.cols, static_cast<int>(std::ceil(frame.width / zoom)));
    const int h = std::min(photo.rows, static_cast<int>(std::ceil(frame.height / zoom)));
    const cv::Rect r(rnd.Int(0, photo.cols - w), rnd.Int(0, photo.rows - h), w, h);
    cv::Mat out;
    // Area averaging avoids aliasing when the cut is shrunk; linear interpolation serves when it
    // is enlarged.
    cv::resize(photo(r), out, frame, 0, 0, zoom < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

std::vector<cv::Point2f> ProjectMarker(cv::Size marker, double focal, double longer_px, double spin, double tilt,
                                       double axis) {
    // Dividing by the longer side makes it exactly one unit long, so the result depends on the
    // marker's proportions and not on its pixel count.
    const double longer = std::max(marker.width, marker.height);
    const double hw = marker.width / longer / 2.0;
    const double hh = marker.height / longer / 2.0;
    // With focal 800 and longer_px 400 the distance is 2, and a point half a unit off centre lands
    // at 800 * 0.5 / 2 = 200 pixels, so the whole side spans 400.
    const double distance = focal / longer_px;  // the unit-long side spans longer_px at this distance
    const cv::Matx33d rz(std::cos(spin), -std::sin(spin), 0, std::sin(spin), std::cos(spin), 0, 0, 0, 1);
    cv::Matx33d rt;
    // Rodrigues reads the vector's direction as the axis and its length as the angle. The zero z
    // component keeps the axis in the marker's plane.
    cv::Rodrigues(cv::Vec3d(std::cos(axis) * tilt, std::sin(axis) * tilt, 0.0), rt);
    // The right-hand factor acts first: spin in the plane, then tilt. Swapped, the tilt axis would
    // turn along with the spin.
    const cv::Matx33d r = rt * rz;
    const cv::Vec3d local[4] = {{-hw, -hh, 0}, {hw, -hh, 0}, {hw, hh, 0}, {-hw, hh, 0}};
    std::vector<cv::Point2f> corners;
    for (const auto& v : local) {
        // No corner is more than 0.71 units from the centre, so the depth w[2] stays positive
        // while `distance` is above that. Callers must keep `focal` large enough against
        // `longer_px`.
        const cv::Vec3d w = r * v + cv::Vec3d(0, 0, distance);
        corners.emplace_back(static_cast<float>(focal * w[0] / w[2]), static_cast<float>(focal * w[1] / w[2]));
    }
    return corners;
}

void PlaceInFrame(std::vector<cv::Point2f>& corners, cv::Size frame, Random& rnd) {
    // For float points boundingRect rounds outward to whole pixels, so the box encloses the whole
    // outline.
    const cv::Rect2f box = cv::boundingRect(corners);
    auto offset = [&](float size, float lo, int limit) {
        const float room = static_cast<float>(limit) - size;
        // Subtracting `lo` turns the wanted box position into a shift. A box 500 wide in a frame
        // of 400 has room -100, so its left edge goes to -50 and it sticks out 50 on both sides;
        // nothing is drawn from `rnd` in that case.
        return room > 0 ? static_cast<float>(rnd.Uniform(0.0, room)) - lo : room / 2.0f - lo;
    };
    const float dx = offset(box.width, box.x, frame.width);
    const float dy = offset(box.height, box.y, frame.height);
    for (auto& c : corners) c += cv::Point2f(dx, dy);
}

// `corners` must hold four points in the order ProjectMarker gives them, matching `from` below.
// The marker must have the frame's pixel type, or the masked copy would reallocate the frame and
// lose its background.
cv::Mat PasteMarker(cv::Mat& frame, const cv::Mat& marker, const std::vector<cv::Point2f>& corners) {
    const cv::Rect2f box = cv::boundingRect(corners);
    const double shown = std::max(box.width, box.height);
    cv::Mat source = marker;
    if (shown * 2.0 < std::max(marker.cols, marker.rows)) {
        // A marker 2000 pixels long shown at 300 gets factor 0.3 and is warped from a 600-pixel
        // copy.
        const double factor = shown * 2.0 / std::max(marker.cols, marker.rows);
        cv::resize(marker, source, cv::Size(), factor, factor, cv::INTER_AREA);
    }
    // Measured after the shrink: the transform has to start from the picture that is really
    // warped.
    const float w = static_cast<float>(source.cols);
    const float h = static_cast<float>(source.rows);
    const std::vector<cv::Point2f> from = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    const cv::Mat transform = cv::getPerspectiveTransform(from, corners);
    cv::Mat warped;
    cv::Mat mask;
    cv::warpPerspective(source, warped, transform, frame.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    // A white sheet sent through the same transform shows how far each frame pixel is covered,
    // fading from 255 to 0 across the outline.
    cv::warpPerspective(cv::Mat(source.size(), CV_8UC1, cv::Scalar(255)), mask, transform, frame.size(),
                        cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    // Edge pixels less than about half covered are dropped, as they are mostly blended with the
    // black border of the warp.
    const cv::Mat inside = mask > 128;
    warped.copyTo(frame, inside);
    return inside;
}

double Occlude(cv::Mat& frame, const cv::Mat& marker_mask, const std::vector<cv::Point2f>& corners, double share,
               const cv::Mat& texture_photo, Random& rnd) {
    if (share <= 0.0) return 0.0;
    const double area = std::abs(cv::contourArea(corners));
    // The weights add up to 1: the point lies 40% of the way from a random corner to the mean of
    // all four. For a square from 0 to 100 and its corner (0,0) that is (20,20).
    const cv::Point2f centre = corners[static_cast<std::size_t>(rnd.Int(0, 3))] * 0.6f +
                               (corners[0] + corners[1] + corners[2] + corners[3]) * 0.1f;
    const double elongation = rnd.Uniform(0.5, 2.0);
    const double angle = rnd.Uniform(0.0, 180.0);
    // Counts only what lies inside the frame, so the share refers to the visible part of the
    // marker. Held as a double so that the division below is not an integer one.
    const double marker_pixels = cv::countNonZero(marker_mask);
    if (marker_pixels <= 0) return 0.0;
    // An ellipse at a corner lies about half on the marker; a few corrections bring it near the share.
    double radius = std::sqrt(2.0 * share * area / CV_PI);
    cv::Mat blob;
    double covered_share = 0.0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        blob = cv::Mat::zeros(frame.size(), CV_8UC1);
        // Multiplying one axis by the root of the elongation and dividing the other by it changes
        // the shape but keeps the area.
        cv::ellipse(blob, centre, cv::Size2d(radius * std::sqrt(elongation), radius / std::sqrt(elongation)), angle, 0,
                    360, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
        cv::Mat covered;
        cv::bitwise_and(blob, marker_mask, covered);
        covered_share = cv::countNonZero(covered) / marker_pixels;
        // For a share of 0.3, anything between 0.24 and 0.36 is accepted. An ellipse that misses
        // the marker ends the loop too, since the correction would divide by zero.
        if (covered_share <= 0.0 || std::abs(covered_share - share) < 0.2 * share) break;
        // Area grows with the square of the radius: 0.15 covered where 0.3 is wanted enlarges it
        // by about 1.41. After the last pass the new radius goes unused, so `blob` and
        // `covered_share` still belong together.
        radius *= std::sqrt(share / covered_share);
    }
    const cv::Mat cover = BackgroundFrame(texture_photo, frame.size(), rnd);
    cover.copyTo(frame, blob);
    return covered_share;
}

void Light(cv::Mat& frame, double gain, double shade, Random& rnd) {
    cv::Mat f;
    frame.convertTo(f, CV_32FC3);
    if (shade > 0.0) {
        // Light falling off across the frame in a random direction.
        const double a = rnd.Uniform(0.0, 2.0 * CV_PI);
        const double strength = rnd.Uniform(0.0, shade);
        cv::Mat ramp(frame.size(), CV_32FC1);
        for (int y = 0; y < ramp.rows; ++y) {
            auto* row = ramp.ptr<float>(y);
            for (int x = 0; x < ramp.cols; ++x) {
                // t is 0.5 at the frame's centre and grows along direction a. On a diagonal it
                // runs past 0 and 1, hence the clamp. With a = 0, gain 1.2 and strength 0.5 the
                // factor falls from 1.2 at the left edge to about 0.6 at the right.
                const double t = ((x / static_cast<double>(ramp.cols) - 0.5) * std::cos(a) +
                                  (y / static_cast<double>(ramp.rows) - 0.5) * std::sin(a)) +
                                 0.5;
                row[x] = static_cast<float>(gain * (1.0 - strength * std::clamp(t, 0.0, 1.0)));
            }
        }
        cv::Mat ramp3;
        // multiply works channel by channel on arrays of one type, so the ramp is repeated for B,
        // G and R.
        cv::merge(std::vector<cv::Mat>{ramp, ramp, ramp}, ramp3);
        cv::multiply(f, ramp3, f);
    } else {
        f *= gain;
    }
    // Rounds and limits to 0..255 only here, after all the arithmetic in float, so a gain above 1
    // saturates bright areas instead of wrapping round.
    f.convertTo(frame, CV_8UC3);
}

void Degrade(cv::Mat& frame, double blur, double noise, std::uint32_t seed) {
    if (blur > 0.05) cv::GaussianBlur(frame, frame, cv::Size(0, 0), blur);
    if (noise > 0.05) {
        // Noise goes below zero and sums go past 255, so both are held in signed 16 bits; the
        // conversion back clips them. Unsigned noise would lose its negative half and brighten the
        // picture.
        cv::Mat n(frame.size(), CV_16SC3);
        cv::RNG rng(seed);
        rng.fill(n, cv::RNG::NORMAL, 0, noise);
        cv::Mat wide;
        frame.convertTo(wide, CV_16SC3);
        wide += n;
        wide.convertTo(frame, CV_8UC3);
    }
}

void MotionBlur(cv::Mat& frame, double length, double angle) {
    // Setting the lowest bit makes the size odd, so the kernel has a middle pixel: a length of 8
    // gives 9, and 6.2 gives 7. Short lengths still get a 3x3 kernel.
    const int size = std::max(3, static_cast<int>(std::ceil(length)) | 1);
    cv::Mat kernel = cv::Mat::zeros(size, size, CV_32F);
    const cv::Point2d centre(size / 2.0, size / 2.0);
    const cv::Point2d half(std::cos(angle) * length / 2.0, std::sin(angle) * length / 2.0);
    cv::line(kernel, centre - half, centre + half, cv::Scalar(1.0), 1, cv::LINE_AA);
    // Weights that sum to 1 leave the overall brightness unchanged.
    kernel /= cv::sum(kernel)[0];
    cv::filter2D(frame, frame, -1, kernel);
}

std::vector<std::uint8_t> MarkerFreeShot(const cv::Mat& photo, cv::Size frame_size, Random& rnd) {
    cv::Mat frame = BackgroundFrame(photo, frame_size, rnd);
    // Corners move by up to 8% of the frame's side, about 51 pixels for a width of 640, which
    // gives the slanted view.
    const float jx = static_cast<float>(frame_size.width) * 0.08f;
    const float jy = static_cast<float>(frame_size.height) * 0.08f;
    const float w = static_cast<float>(frame_size.width);
    const float h = static_cast<float>(frame_size.height);
    const std::vector<cv::Point2f> from = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    std::vector<cv::Point2f> to;
    for (const auto& p : from) {
        to.emplace_back(p.x + static_cast<float>(rnd.Uniform(-jx, jx)), p.y + static_cast<float>(rnd.Uniform(-jy, jy)));
    }
    // Corners pulled inward uncover strips at the frame's edge; reflection fills them with
    // mirrored picture instead of black wedges that no photograph has.
    cv::warpPerspective(frame, frame, cv::getPerspectiveTransform(from, to), frame_size, cv::INTER_LINEAR,
                        cv::BORDER_REFLECT);
    // Light comes before blur and noise, so the noise keeps its own strength whatever the gain.
    Light(frame, rnd.Uniform(0.6, 1.3), 0.3, rnd);
    Degrade(frame, rnd.Uniform(0.0, 1.5), rnd.Uniform(0.0, 8.0), rnd.Next());
    // The quality is at least 50, so Encode takes its JPEG branch.
    return Encode(frame, rnd.Int(50, 92));
}

}  // namespace orbisto::realset

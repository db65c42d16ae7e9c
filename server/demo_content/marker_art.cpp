// Procedural demo pictures: feature-rich, visibly distinct markers and pictures that are no marker.
#include "server/demo_content/marker_art.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <random>

#include "recognition/picture_codec.h"

namespace orbisto::demo {
namespace {

// Paints pictures in layers from a seeded random generator and returns them as PNG bytes.
// MakeMarkerPng lays a gradient, noise, confetti, larger shapes, a caption and a border over each
// other; MakeNonMarkerPng starts from noise and adds stripes, shapes or a blur. Each call makes
// one generator and hands it by reference to the helpers, so every draw depends on those before
// it: adding, dropping or moving a single draw changes the rest of the picture for the same index
// or seed.
cv::Scalar RandomColour(std::mt19937& rng) {
    std::uniform_int_distribution<int> c(0, 255);
    return cv::Scalar(c(rng), c(rng), c(rng));
}

// Blurred random noise at a chosen grain: a texture full of corners.
cv::Mat NoiseTexture(std::mt19937& rng, cv::Size size, int grain) {
    // One random cell per grain pixels, at least 2x2: 640x480 at grain 40 makes 16x12 cells, which
    // the cubic resize then melts into soft blobs.
    cv::Mat small(std::max(2, size.height / grain), std::max(2, size.width / grain), CV_8UC3);
    std::uniform_int_distribution<int> c(0, 255);
    for (int y = 0; y < small.rows; ++y) {
        for (int x = 0; x < small.cols; ++x) small.at<cv::Vec3b>(y, x) = cv::Vec3b(c(rng), c(rng), c(rng));
    }
    cv::Mat big;
    cv::resize(small, big, size, 0, 0, cv::INTER_CUBIC);
    return big;
}

std::vector<std::uint8_t> EncodePng(const cv::Mat& image) {
    const recognition::PixelView pixels{image.data, image.cols, image.rows, image.channels(), image.step};
    // A failed encoding comes back as an empty vector, which the public functions pass on.
    return recognition::EncodePng(pixels, nullptr).value_or(std::vector<std::uint8_t>{});
}

void DrawShapes(cv::Mat& img, std::mt19937& rng, int count) {
    std::uniform_int_distribution<int> px(0, img.cols - 1);
    std::uniform_int_distribution<int> py(0, img.rows - 1);
    // A tenth of the shorter side, at least 8: 640x480 gives 48, so extents run from 24 to 96.
    const int unit = std::max(8, std::min(img.cols, img.rows) / 10);
    std::uniform_int_distribution<int> extent(unit / 2, unit * 2);
    std::uniform_int_distribution<int> kind(0, 4);
    std::uniform_int_distribution<int> thick(-1, 4);
    for (int i = 0; i < count; ++i) {
        const cv::Scalar colour = RandomColour(rng);
        const cv::Point c(px(rng), py(rng));
        // A first draw of 0 means filled; otherwise a second draw decides, which may be -1
        // (filled) or 0. The calls below turn that 0 into 2. Filled comes out in 11 of 36 cases.
        const int t = thick(rng) == 0 ? -1 : thick(rng);
        const int k = kind(rng);
        if (k == 0) {
            cv::circle(img, c, extent(rng) / 2, colour, t == 0 ? 2 : t, cv::LINE_AA);
        } else if (k == 1) {
            cv::rectangle(img, c, c + cv::Point(extent(rng), extent(rng)), colour, t == 0 ? 2 : t, cv::LINE_AA);
        } else if (k == 2) {
            std::vector<cv::Point> poly;
            const int corners = 3 + static_cast<int>(rng() % 4);
            for (int j = 0; j < corners; ++j) {
                // Corners lie between -unit / 2 and +unit of c on each axis; their order is
                // random, so outlines may cross themselves.
                poly.push_back(c + cv::Point(extent(rng) - unit, extent(rng) - unit));
            }
            cv::fillPoly(img, std::vector<std::vector<cv::Point>>{poly}, colour, cv::LINE_AA);
        } else if (k == 3) {
            cv::line(img, c, cv::Point(px(rng), py(rng)), colour, 1 + static_cast<int>(rng() % 4), cv::LINE_AA);
        } else {
            cv::ellipse(img, c, cv::Size(extent(rng) / 2, extent(rng) / 3), static_cast<double>(rng() % 180), 0, 360,
                        colour, -1, cv::LINE_AA);
        }
    }
}

}  // namespace

std::vector<std::uint8_t> MakeMarkerPng(int index, int width, int height, const std::string& caption) {
    // Unsigned arithmetic wraps without undefined behaviour, and as 7919 is odd, different indexes
    // give different seeds.
    std::mt19937 rng(static_cast<std::uint32_t>(0x5eed0000u + static_cast<std::uint32_t>(index) * 7919u));
    cv::Mat img(height, width, CV_8UC3);
    // Background: a gradient between two palette colours under a soft, coarse texture.
    const cv::Scalar a = RandomColour(rng);
    const cv::Scalar b = RandomColour(rng);
    for (int y = 0; y < height; ++y) {
        // 0 at the top row and 1 at the bottom; the max avoids dividing by zero for a single row.
        const double t = static_cast<double>(y) / std::max(1, height - 1);
        img.row(y).setTo(a * (1.0 - t) + b * t);
    }
    const int unit = std::max(4, std::min(width, height) / 40);
    cv::Mat texture =
        NoiseTexture(rng, img.size(), unit * 2 + static_cast<int>(rng() % static_cast<std::uint32_t>(unit * 2)));
    cv::addWeighted(img, 0.6, texture, 0.4, 0.0, img);

    // Confetti: many small solid shapes with sharp edges; they stay distinctive when seen far away.
    std::uniform_int_distribution<int> px(0, width - 1);
    std::uniform_int_distribution<int> py(0, height - 1);
    std::uniform_int_distribution<int> small(unit / 2 + 1, unit * 2);
    const int confetti = 120 + static_cast<int>(rng() % 80);
    for (int i = 0; i < confetti; ++i) {
        const cv::Point c(px(rng), py(rng));
        const cv::Scalar colour = RandomColour(rng);
        if (rng() % 2 == 0) {
            cv::circle(img, c, small(rng) / 2 + 1, colour, -1, cv::LINE_AA);
        } else {
            cv::rectangle(img, c, c + cv::Point(small(rng), small(rng)), colour, -1);
        }
    }
    DrawShapes(img, rng, 35 + static_cast<int>(rng() % 25));

    const std::string text = caption.empty() ? "MARKER " + std::to_string(index) : caption;
    // Captions differ in font and size too, so that no two markers share a printed line.
    const double font_scale = std::max(0.6, width / 420.0) * (0.8 + 0.05 * static_cast<double>(rng() % 9));
    const int fonts[] = {cv::FONT_HERSHEY_SIMPLEX, cv::FONT_HERSHEY_DUPLEX, cv::FONT_HERSHEY_TRIPLEX,
                         cv::FONT_HERSHEY_COMPLEX, cv::FONT_HERSHEY_PLAIN,  cv::FONT_HERSHEY_COMPLEX_SMALL};
    const int font = fonts[rng() % 6] | (rng() % 3 == 0 ? cv::FONT_ITALIC : 0);
    int baseline = 0;
    const cv::Size ts = cv::getTextSize(text, font, font_scale, 2, &baseline);
    // The inner max keeps the modulus above 0. With width 640 and text 300 wide, tx is 4..331 and
    // the text ends by 631; a caption too wide for the picture starts at 4 and is cut off at the
    // right.
    const int tx = std::max(4, static_cast<int>(rng() % static_cast<std::uint32_t>(std::max(1, width - ts.width - 8))));
    const int ty =
        ts.height + 12 + static_cast<int>(rng() % static_cast<std::uint32_t>(std::max(1, height - ts.height - 24)));
    const cv::Point at(tx, ty);
    cv::rectangle(img, at + cv::Point(-6, 8), at + cv::Point(ts.width + 6, -ts.height - 8), cv::Scalar(255, 255, 255),
                  -1);
    cv::putText(img, text, at, font, font_scale, cv::Scalar(20, 20, 20), 2, cv::LINE_AA);
    cv::rectangle(img, cv::Rect(0, 0, width, height), cv::Scalar(0, 0, 0), std::max(2, width / 80));
    return EncodePng(img);
}

std::vector<std::uint8_t> MakeNonMarkerPng(int seed, int width, int height) {
    std::mt19937 rng(static_cast<std::uint32_t>(0xa11ce000u + static_cast<std::uint32_t>(seed) * 104729u));
    cv::Mat img = NoiseTexture(rng, cv::Size(width, height), 4 + static_cast<int>(rng() % 20));
    // Negative seeds not divisible by 3 have a negative remainder and take the blur.
    switch (seed % 3) {
        case 0: {  // stripes
            const int period = 6 + static_cast<int>(rng() % 30);
            for (int x = 0; x < width; x += period) {
                // Each stripe leans right by a quarter of the width; with period 30 it is 11
                // thick, so noise shows between stripes.
                cv::line(img, {x, 0}, {x + width / 4, height}, RandomColour(rng), period / 3 + 1);
            }
            break;
        }
        case 1:
            DrawShapes(img, rng, 30);
            break;
        default:
            // A zero size lets OpenCV derive the kernel from the sigma of 3.
            cv::GaussianBlur(img, img, cv::Size(0, 0), 3.0);
            break;
    }
    return EncodePng(img);
}

}  // namespace orbisto::demo

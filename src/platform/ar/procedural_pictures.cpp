// Drawing of the procedural marker and background pictures.
#include "platform/ar/procedural_pictures.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cassert>
#include <string>

namespace ar {
namespace {

cv::Scalar RandomColour(cv::RNG& rng, int low, int high) {
    return cv::Scalar(rng.uniform(low, high), rng.uniform(low, high), rng.uniform(low, high));
}

Image FromMat(const cv::Mat& rgb) {
    Image image = Image::Make(rgb.cols, rgb.rows, PixelFormat::Rgb8);
    cv::Mat dst(image.height, image.width, CV_8UC3, image.pixels.data());
    rgb.copyTo(dst);
    return image;
}

// Smooth random field: a small random image enlarged with cubic interpolation.
cv::Mat SmoothField(cv::RNG& rng, cv::Size size, int cells, int low, int high) {
    cv::Mat small(std::max(2, size.height * cells / std::max(size.width, 1)), std::max(2, cells), CV_8UC3);
    rng.fill(small, cv::RNG::UNIFORM, cv::Scalar::all(low), cv::Scalar::all(high));
    cv::Mat big;
    cv::resize(small, big, size, 0, 0, cv::INTER_CUBIC);
    return big;
}

void AddGrain(cv::Mat& picture, cv::RNG& rng, double sigma) {
    cv::Mat noise(picture.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(sigma));
    cv::Mat wide;
    picture.convertTo(wide, CV_16SC3);
    wide += noise;
    wide.convertTo(picture, CV_8UC3);
}

}  // namespace

Image MakeMarkerPicture(int width, int height, std::uint64_t seed) {
    assert(width >= 16 && height >= 16 && "MakeMarkerPicture(): each side must be at least 16 px");
    width = std::max(width, 16);
    height = std::max(height, 16);
    cv::RNG rng(seed * 0x9E3779B97F4A7C15ull + 0x1234567ull);
    const cv::Size size(width, height);
    cv::Mat picture = SmoothField(rng, size, 4, 60, 200);
    const int side = std::min(width, height);

    // Shapes from large to small, so that every scale of the picture has corners and blobs.
    for (int scale = 0; scale < 4; ++scale) {
        const int count = 6 << scale;
        const int extent = std::max(3, side / (3 << scale));
        for (int i = 0; i < count; ++i) {
            const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
            const cv::Scalar colour = RandomColour(rng, 0, 256);
            const int kind = rng.uniform(0, 4);
            const int a = rng.uniform(extent / 2, extent + 1);
            const int b = rng.uniform(extent / 2, extent + 1);
            if (kind == 0) {
                cv::rectangle(picture, centre - cv::Point(a / 2, b / 2), centre + cv::Point(a / 2, b / 2), colour,
                              cv::FILLED);
            } else if (kind == 1) {
                cv::circle(picture, centre, a / 2, colour, cv::FILLED, cv::LINE_AA);
            } else if (kind == 2) {
                std::vector<cv::Point> triangle = {centre + cv::Point(rng.uniform(-a, a), rng.uniform(-b, b)),
                                                   centre + cv::Point(rng.uniform(-a, a), rng.uniform(-b, b)),
                                                   centre + cv::Point(rng.uniform(-a, a), rng.uniform(-b, b))};
                cv::fillConvexPoly(picture, triangle, colour, cv::LINE_AA);
            } else {
                const cv::Point end = centre + cv::Point(rng.uniform(-a, a + 1), rng.uniform(-b, b + 1));
                cv::line(picture, centre, end, colour, std::max(1, extent / 8), cv::LINE_AA);
            }
        }
    }
    // Words in a few sizes: text is what printed pictures are full of.
    const char* words[] = {"ORBISTO", "ALIVE", "PRINT", "42", "MARKER", "LOOK", "ZX-7", "HELLO"};
    for (int i = 0; i < 10; ++i) {
        const double fontScale = side / 260.0 * rng.uniform(0.5, 1.6);
        const cv::Point at(rng.uniform(0, std::max(1, width - side / 3)), rng.uniform(side / 10, height));
        cv::putText(picture, words[rng.uniform(0, 8)], at, cv::FONT_HERSHEY_SIMPLEX, fontScale,
                    RandomColour(rng, 0, 256), std::max(1, static_cast<int>(fontScale * 2)), cv::LINE_AA);
    }
    AddGrain(picture, rng, 6.0);
    return FromMat(picture);
}

Image MakeBackgroundPicture(int width, int height, std::uint64_t seed) {
    assert(width >= 16 && height >= 16 && "MakeBackgroundPicture(): each side must be at least 16 px");
    width = std::max(width, 16);
    height = std::max(height, 16);
    cv::RNG rng(seed * 0xD1B54A32D192ED03ull + 0x51ull);
    const cv::Size size(width, height);
    cv::Mat picture = SmoothField(rng, size, 6, 90, 160);
    // Wood-like streaks and a few faint objects: texture for false matches, but low contrast.
    for (int i = 0; i < 60; ++i) {
        const int y = rng.uniform(0, height);
        const cv::Scalar colour = RandomColour(rng, 70, 170);
        cv::line(picture, cv::Point(0, y), cv::Point(width, y + rng.uniform(-height / 8, height / 8 + 1)), colour,
                 rng.uniform(1, 4), cv::LINE_AA);
    }
    for (int i = 0; i < 25; ++i) {
        const cv::Point centre(rng.uniform(0, width), rng.uniform(0, height));
        const int r = rng.uniform(4, std::max(5, std::min(width, height) / 10));
        cv::circle(picture, centre, r, RandomColour(rng, 60, 190), cv::FILLED, cv::LINE_AA);
    }
    cv::GaussianBlur(picture, picture, cv::Size(0, 0), 1.2);
    AddGrain(picture, rng, 4.0);
    return FromMat(picture);
}

}  // namespace ar

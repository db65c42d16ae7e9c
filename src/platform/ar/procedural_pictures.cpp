// Drawing of the procedural marker and background pictures.
#include "platform/ar/procedural_pictures.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cassert>
#include <string>

namespace ar {
namespace {

// Every draw changes the next, and the order in which a call's arguments are evaluated differs between
// compilers and targets (x86-64 and arm64 drew different pictures from one seed): each draw is a statement
// of its own. The order is the one the pictures have always been drawn in on x86-64, last argument first.
cv::Scalar RandomColour(cv::RNG& rng, int low, int high) {
    const int third = rng.uniform(low, high);
    const int second = rng.uniform(low, high);
    const int first = rng.uniform(low, high);
    return {static_cast<double>(first), static_cast<double>(second), static_cast<double>(third)};
}

// A point with x in [x0, x1) and y in [y0, y1).
cv::Point RandomPoint(cv::RNG& rng, int x0, int x1, int y0, int y1) {
    const int y = rng.uniform(y0, y1);
    const int x = rng.uniform(x0, x1);
    return {x, y};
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
            const cv::Point centre = RandomPoint(rng, 0, width, 0, height);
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
                std::vector<cv::Point> triangle;
                for (int corner = 0; corner < 3; ++corner) triangle.push_back(centre + RandomPoint(rng, -a, a, -b, b));
                cv::fillConvexPoly(picture, triangle, colour, cv::LINE_AA);
            } else {
                const cv::Point end = centre + RandomPoint(rng, -a, a + 1, -b, b + 1);
                cv::line(picture, centre, end, colour, std::max(1, extent / 8), cv::LINE_AA);
            }
        }
    }
    // Words in a few sizes: text is what printed pictures are full of.
    const char* words[] = {"ORBISTO", "ALIVE", "PRINT", "42", "MARKER", "LOOK", "ZX-7", "HELLO"};
    for (int i = 0; i < 10; ++i) {
        const double fontScale = side / 260.0 * rng.uniform(0.5, 1.6);
        const cv::Point at = RandomPoint(rng, 0, std::max(1, width - side / 3), side / 10, height);
        const cv::Scalar colour = RandomColour(rng, 0, 256);
        const char* word = words[rng.uniform(0, 8)];
        cv::putText(picture, word, at, cv::FONT_HERSHEY_SIMPLEX, fontScale, colour,
                    std::max(1, static_cast<int>(fontScale * 2)), cv::LINE_AA);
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
        const int thickness = rng.uniform(1, 4);
        const int drop = rng.uniform(-height / 8, height / 8 + 1);
        cv::line(picture, cv::Point(0, y), cv::Point(width, y + drop), colour, thickness, cv::LINE_AA);
    }
    for (int i = 0; i < 25; ++i) {
        const cv::Point centre = RandomPoint(rng, 0, width, 0, height);
        const int r = rng.uniform(4, std::max(5, std::min(width, height) / 10));
        cv::circle(picture, centre, r, RandomColour(rng, 60, 190), cv::FILLED, cv::LINE_AA);
    }
    cv::GaussianBlur(picture, picture, cv::Size(0, 0), 1.2);
    AddGrain(picture, rng, 4.0);
    return FromMat(picture);
}

}  // namespace ar

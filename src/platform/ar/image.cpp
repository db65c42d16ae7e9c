// Picture loading, saving, conversion and resizing on OpenCV.
#include "platform/ar/image.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cassert>
#include <system_error>

namespace ar {
namespace {

// A matrix header over the picture's own pixels (no copy); valid while the picture is unchanged.
cv::Mat View(const Image& image) {
    // OpenCV wants rows before columns, hence height first. No row step is passed, so OpenCV
    // assumes rows without padding, which is how Image packs them. The const is cast away because
    // cv::Mat takes a plain pointer: a header made from a const picture may serve only as a
    // source.
    return cv::Mat(image.height, image.width, CV_8UC(Channels(image.format)),
                   const_cast<std::uint8_t*>(image.pixels.data()));
}

// Expects two different formats. Five of the six pairs are listed and the last return takes Rgba8
// to Rgb8; equal formats would land there too, so ConvertImage returns before calling this when
// nothing has to change.
int FromCode(PixelFormat from, PixelFormat to) {
    using F = PixelFormat;
    if (from == F::Gray8 && to == F::Rgb8) return cv::COLOR_GRAY2RGB;
    if (from == F::Gray8 && to == F::Rgba8) return cv::COLOR_GRAY2RGBA;
    if (from == F::Rgb8 && to == F::Gray8) return cv::COLOR_RGB2GRAY;
    if (from == F::Rgb8 && to == F::Rgba8) return cv::COLOR_RGB2RGBA;
    if (from == F::Rgba8 && to == F::Gray8) return cv::COLOR_RGBA2GRAY;
    return cv::COLOR_RGBA2RGB;
}

Image FromBgr(const cv::Mat& bgr, PixelFormat format) {
    // The target already has the size and type cvtColor is about to produce, so OpenCV keeps the
    // buffer it is given and the result lands in out.pixels. With another size or type it would
    // allocate its own and out would stay black.
    Image out = Image::Make(bgr.cols, bgr.rows, format);
    cv::Mat dst = View(out);
    switch (format) {
        case PixelFormat::Gray8:
            cv::cvtColor(bgr, dst, cv::COLOR_BGR2GRAY);
            break;
        case PixelFormat::Rgb8:
            cv::cvtColor(bgr, dst, cv::COLOR_BGR2RGB);
            break;
        case PixelFormat::Rgba8:
            cv::cvtColor(bgr, dst, cv::COLOR_BGR2RGBA);
            break;
    }
    return out;
}

}  // namespace

int Channels(PixelFormat format) {
    switch (format) {
        case PixelFormat::Gray8:
            return 1;
        case PixelFormat::Rgb8:
            return 3;
        case PixelFormat::Rgba8:
            return 4;
    }
    return 1;
}

Image Image::Make(int width, int height, PixelFormat format) {
    // Debug builds stop here on a negative size; with NDEBUG the lines below clamp it, so -5 x 10
    // becomes 0 x 10 with no pixels.
    assert(width >= 0 && height >= 0 && "Image::Make(): negative size");
    Image image;
    image.width = width < 0 ? 0 : width;
    image.height = height < 0 ? 0 : height;
    image.format = format;
    // Each factor is widened before multiplying, because the product can exceed an int: 30000 x
    // 30000 in Rgba8 is 3,600,000,000 bytes.
    image.pixels.assign(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) *
                            static_cast<std::size_t>(Channels(format)),
                        0);
    return image;
}

bool Image::Consistent() const {
    // Tested first, since a negative side cast to size_t would turn into a huge number. A default
    // 0 x 0 picture passes, so callers test Empty() as well.
    if (width < 0 || height < 0) return false;
    return pixels.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                static_cast<std::size_t>(Channels(format));
}

std::optional<Image> LoadImage(const std::filesystem::path& path, PixelFormat format, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<Image> {
        if (error) *error = "cannot read picture " + path.string() + ": " + why;
        return std::nullopt;
    };
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return fail("no such file");
    cv::Mat decoded;
    try {
        // IMREAD_COLOR yields three BGR channels, as FromBgr expects; alpha in the file is lost
        // and an Rgba8 result comes out opaque.
        decoded = cv::imread(path.string(), cv::IMREAD_COLOR);
    } catch (const cv::Exception& e) {
        return fail(e.what());
    }
    if (decoded.empty()) return fail("not a picture this build can decode");
    return FromBgr(decoded, format);
}

bool SaveImage(const Image& image, const std::filesystem::path& path, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = "cannot write picture " + path.string() + ": " + why;
        return false;
    };
    if (image.Empty() || !image.Consistent()) return fail("the picture is empty or inconsistent");
    cv::Mat bgr;
    const cv::Mat view = View(image);
    switch (image.format) {
        case PixelFormat::Gray8:
            bgr = view;
            break;
        case PixelFormat::Rgb8:
            cv::cvtColor(view, bgr, cv::COLOR_RGB2BGR);
            break;
        case PixelFormat::Rgba8:
            cv::cvtColor(view, bgr, cv::COLOR_RGBA2BGRA);
            break;
    }
    try {
        if (!cv::imwrite(path.string(), bgr)) return fail("unknown extension or unwritable path");
    } catch (const cv::Exception& e) {
        return fail(e.what());
    }
    return true;
}

Image ConvertImage(const Image& image, PixelFormat format) {
    if (image.Empty() || !image.Consistent()) return {};
    if (image.format == format) return image;
    Image out = Image::Make(image.width, image.height, format);
    cv::Mat dst = View(out);
    cv::cvtColor(View(image), dst, FromCode(image.format, format));
    return out;
}

Image ResizeImage(const Image& image, int width, int height) {
    if (image.Empty() || !image.Consistent() || width <= 0 || height <= 0) return {};
    Image out = Image::Make(width, height, image.format);
    cv::Mat dst = View(out);
    // Neither side may grow: 640 x 480 to 320 x 240 averages areas, while 640 x 480 to 800 x 240
    // interpolates.
    const bool shrinking = width <= image.width && height <= image.height;
    cv::resize(View(image), dst, dst.size(), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

}  // namespace ar

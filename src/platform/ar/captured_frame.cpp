// Captured camera buffers to Rgb8 pictures, on OpenCV's colour conversions and JPEG decoder.
#include "platform/ar/captured_frame.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <utility>

namespace ar {
namespace {

// Packs the first character into the lowest byte: 'N', 'V', '1', '2' (0x4E, 0x56, 0x31, 0x32)
// gives 0x3231564E. Going through unsigned char keeps a negative char from setting the higher
// bits.
constexpr std::uint32_t FourCc(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

struct FormatInfo {
    CapturedFormat format;
    std::string_view name;
    std::uint32_t fourcc;
};

// Both lookups below search this table, so name and code cannot drift apart. A new format needs a
// row here and a case in the switch of ConvertCapturedFrame(), which has no default.
constexpr std::array<FormatInfo, 7> kFormats = {{
    {CapturedFormat::Nv12, "NV12", FourCc('N', 'V', '1', '2')},
    {CapturedFormat::Yuyv, "YUYV", FourCc('Y', 'U', 'Y', 'V')},
    {CapturedFormat::Mjpeg, "MJPG", FourCc('M', 'J', 'P', 'G')},
    {CapturedFormat::Rgb888, "RG24", FourCc('R', 'G', '2', '4')},
    {CapturedFormat::Bgr888, "BG24", FourCc('B', 'G', '2', '4')},
    {CapturedFormat::Xrgb8888, "XR24", FourCc('X', 'R', '2', '4')},
    {CapturedFormat::Xbgr8888, "XB24", FourCc('X', 'B', '2', '4')},
}};

// Takes a null `error` when the caller wants no reason. The constant false lets PlaneHolds()
// report and return in one statement.
bool Fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return false;
}

// A plane viewed as `rows` rows of `rowBytes`, `stride` apart, when its memory holds them all.
bool PlaneHolds(const CapturedPlane& plane, int rows, int rowBytes, std::string_view which, std::string* error) {
    if (plane.stride < rowBytes)
        return Fail(error, std::string(which) + " stride " + std::to_string(plane.stride) + " is shorter than a row of " +
                               std::to_string(rowBytes) + " bytes");
    // The last row needs no padding after it: 480 rows of 640 bytes at stride 704 need 479 * 704 +
    // 640 = 337856 bytes, not 480 * 704. `rows` must be at least 1, which the size checks in
    // ConvertCapturedFrame() ensure. The product is taken in size_t so that it does not overflow
    // int.
    const std::size_t needed = static_cast<std::size_t>(rows - 1) * static_cast<std::size_t>(plane.stride) +
                               static_cast<std::size_t>(rowBytes);
    if (plane.bytes.size() < needed)
        return Fail(error, std::string(which) + " holds " + std::to_string(plane.bytes.size()) + " bytes, " +
                               std::to_string(needed) + " needed");
    return true;
}

// Wraps the plane without copying, so the result is valid only while the plane's memory is. It
// checks no bounds itself: PlaneHolds() has to succeed first for the same rows and row bytes.
cv::Mat View(const CapturedPlane& plane, int rows, int cols, int type) {
    // OpenCV's header only reads through this pointer: the conversions below never write to a source.
    return {rows, cols, type, const_cast<std::uint8_t*>(plane.bytes.data()), static_cast<std::size_t>(plane.stride)};
}

}  // namespace

std::string_view CapturedFormatName(CapturedFormat format) {
    for (const FormatInfo& info : kFormats) {
        if (info.format == format) return info.name;
    }
    // Reached only for a value outside the table, which keeps the name printable in error
    // messages.
    return "?";
}

std::optional<CapturedFormat> CapturedFormatFromCode(std::uint32_t fourcc) {
    for (const FormatInfo& info : kFormats) {
        if (info.fourcc == fourcc) return info.format;
    }
    return std::nullopt;
}

std::optional<Image> ConvertCapturedFrame(CapturedFormat format, FrameSize size, std::span<const CapturedPlane> planes,
                                          std::string* error) {
    const std::string name(CapturedFormatName(format));
    if (size.width <= 0 || size.height <= 0) {
        Fail(error, name + " frame of no size");
        return std::nullopt;
    }
    const bool chromaHalved = format == CapturedFormat::Nv12 || format == CapturedFormat::Yuyv;
    // Both formats share colour between two neighbouring columns, but only NV12 also shares it
    // between two rows: 640x479 is accepted as YUYV and refused as NV12.
    if (chromaHalved && (size.width % 2 != 0 || (format == CapturedFormat::Nv12 && size.height % 2 != 0))) {
        Fail(error, name + " frame of " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                        ": its colour is sampled in pairs, so the size must be even");
        return std::nullopt;
    }
    const std::size_t wanted = format == CapturedFormat::Nv12 ? 2 : 1;
    // Has to come before the switch, which indexes planes[0] and planes[1] unchecked. Surplus
    // planes are ignored.
    if (planes.size() < wanted) {
        Fail(error, name + " frame with " + std::to_string(planes.size()) + " planes, " + std::to_string(wanted) +
                        " needed");
        return std::nullopt;
    }
    Image image = Image::Make(size.width, size.height, PixelFormat::Rgb8);
    // The conversions write through this header straight into the picture. They do so only while
    // their result has exactly this size and type; the pointer comparison at the end checks that.
    cv::Mat out(size.height, size.width, CV_8UC3, image.pixels.data());
    const int w = size.width, h = size.height;
    try {
        switch (format) {
            case CapturedFormat::Nv12:
                if (!PlaneHolds(planes[0], h, w, "NV12 luma plane", error) ||
                    !PlaneHolds(planes[1], h / 2, w, "NV12 chroma plane", error))
                    return std::nullopt;
                // The chroma plane has half the rows, each with w / 2 two-byte U/V pairs. That is
                // w bytes again, hence the same row length in both checks above.
                cv::cvtColorTwoPlane(View(planes[0], h, w, CV_8UC1), View(planes[1], h / 2, w / 2, CV_8UC2), out,
                                     cv::COLOR_YUV2RGB_NV12);
                break;
            case CapturedFormat::Yuyv:
                // Two pixels take four bytes (Y, U, Y, V), so a row is w * 2 bytes and is viewed
                // as w pixels of two channels.
                if (!PlaneHolds(planes[0], h, w * 2, "YUYV plane", error)) return std::nullopt;
                cv::cvtColor(View(planes[0], h, w, CV_8UC2), out, cv::COLOR_YUV2RGB_YUYV);
                break;
            case CapturedFormat::Mjpeg: {
                // The stride plays no part here: the whole span is handed to the decoder as one
                // row of compressed bytes.
                const std::span<const std::uint8_t> bytes = planes[0].bytes;
                if (bytes.empty()) {
                    Fail(error, "MJPG frame is empty");
                    return std::nullopt;
                }
                const cv::Mat encoded(1, static_cast<int>(bytes.size()), CV_8UC1,
                                      const_cast<std::uint8_t*>(bytes.data()));
                // IMREAD_COLOR yields three BGR channels even for a grey JPEG, which the
                // conversion below relies on. Undecodable data gives an empty matrix.
                const cv::Mat decoded = cv::imdecode(encoded, cv::IMREAD_COLOR);
                if (decoded.empty()) {
                    Fail(error, "MJPG frame does not decode as a JPEG picture");
                    return std::nullopt;
                }
                // Checked before converting, because a picture of another size would make cvtColor
                // replace the buffer behind `out`.
                if (decoded.cols != w || decoded.rows != h) {
                    Fail(error, "MJPG frame decodes to " + std::to_string(decoded.cols) + "x" +
                                    std::to_string(decoded.rows) + ", the stream is " + std::to_string(w) + "x" +
                                    std::to_string(h));
                    return std::nullopt;
                }
                cv::cvtColor(decoded, out, cv::COLOR_BGR2RGB);
                break;
            }
            case CapturedFormat::Rgb888:  // bytes B, G, R
            case CapturedFormat::Bgr888:  // bytes R, G, B
                if (!PlaneHolds(planes[0], h, w * 3, name + " plane", error)) return std::nullopt;
                // The format names describe a little-endian word, so Rgb888 is the one whose bytes
                // need swapping, while Bgr888 already lies in memory as R, G, B and is copied row
                // by row without its padding.
                if (format == CapturedFormat::Rgb888) {
                    cv::cvtColor(View(planes[0], h, w, CV_8UC3), out, cv::COLOR_BGR2RGB);
                } else {
                    View(planes[0], h, w, CV_8UC3).copyTo(out);
                }
                break;
            case CapturedFormat::Xrgb8888:  // bytes B, G, R, X
            case CapturedFormat::Xbgr8888:  // bytes R, G, B, X
                if (!PlaneHolds(planes[0], h, w * 4, name + " plane", error)) return std::nullopt;
                // The fourth byte is dropped, so its content does not matter.
                cv::cvtColor(View(planes[0], h, w, CV_8UC4), out,
                             format == CapturedFormat::Xrgb8888 ? cv::COLOR_BGRA2RGB : cv::COLOR_RGBA2RGB);
                break;
        }
    } catch (const cv::Exception& e) {
        Fail(error, name + " frame cannot be converted: " + e.what());
        return std::nullopt;
    }
    // Without this check the picture would be returned without the converted pixels, which would
    // sit in OpenCV's own buffer.
    if (out.data != image.pixels.data()) {
        // OpenCV reallocated the output: the buffer was not what it was told it is.
        Fail(error, name + " frame converted to an unexpected shape");
        return std::nullopt;
    }
    return image;
}

}  // namespace ar

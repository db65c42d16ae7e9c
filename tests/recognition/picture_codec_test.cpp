// The engine's own PNG and JPEG codec gives the pixels OpenCV's image reader gives (the features made
// from them must not change), turns camera pictures upright, and refuses what it cannot decode.
#include "recognition/picture_codec.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <string>
#include <vector>

namespace rec = orbisto::recognition;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Not symmetric in any direction, with fine detail and a smooth ramp: any turn, flip or colour
// weighting shows.
cv::Mat Sample(int width, int height, int depth = CV_8U) {
    cv::Mat img(height, width, CV_8UC3);
    // The fixed seed gives the same picture in every run.
    cv::RNG rng(7);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(img, img, cv::Size(3, 3), 0);
    // A block in one corner only, with three different channel values, so a mirrored picture or
    // swapped blue and red cannot pass as equal.
    cv::rectangle(img, cv::Rect(0, 0, width / 3, height / 4), cv::Scalar(250, 20, 40), -1);
    for (int x = 0; x < width; ++x) img.at<cv::Vec3b>(height - 1, x) = cv::Vec3b(0, static_cast<uchar>(x * 255 / width), 0);
    // Times 257 spreads 0..255 over 0..65535 with equal high and low bytes; the 3 added makes them
    // differ, as 16 becomes 0x1013. A decoder that takes the wrong byte is then noticed.
    if (depth == CV_16U) img.convertTo(img, CV_16UC3, 257.0, 3.0);
    return img;
}

// The test pictures are written by OpenCV, so the decoder is tried on files that the engine's own
// encoder did not make.
Bytes Encode(const std::string& ext, const cv::Mat& img, const std::vector<int>& params = {}) {
    Bytes out;
    EXPECT_TRUE(cv::imencode(ext, img, out, params));
    return out;
}

// Wraps the picture's own memory without copying, so the result is valid only while `p` lives and
// keeps its pixels. Rows are taken to follow each other without padding.
cv::Mat AsMat(rec::Picture8& p) {
    return cv::Mat(p.height, p.width, p.channels == 1 ? CV_8UC1 : CV_8UC3, p.pixels.data());
}

double MaxDifference(const cv::Mat& a, const cv::Mat& b) {
    // cv::norm throws on arrays of unlike size or type; the huge value turns that into an ordinary
    // failed comparison.
    if (a.size() != b.size() || a.type() != b.type()) return 1e9;
    return cv::norm(a, b, cv::NORM_INF);
}

// A JPEG carrying an EXIF block whose only entry is the orientation, right after the start marker.
Bytes WithOrientation(const Bytes& jpeg, int orientation) {
    const std::uint8_t o = static_cast<std::uint8_t>(orientation);
    const Bytes exif = {'E', 'x', 'i', 'f', 0, 0,  // TIFF, big-endian, first directory at 8
                        'M', 'M', 0, 42, 0, 0, 0, 8,
                        0, 1,                                    // one entry:
                        0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, o, 0, 0,  // orientation, SHORT, count 1
                        0, 0, 0, 0};
    // A JPEG segment's length counts its own two bytes but not the marker before it: 32 bytes of
    // EXIF give 34.
    const std::size_t length = exif.size() + 2;
    Bytes out = {0xFF, 0xD8, 0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
    out.insert(out.end(), exif.begin(), exif.end());
    // Skips the two-byte start marker of the source, which `out` already begins with.
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// The checksum PNG uses, worked out bit by bit, so that a test can alter a chunk and still leave
// it valid.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0 - (crc & 1) is all ones when the lowest bit is set and zero otherwise, so the
        // polynomial is xored in only when a 1 is shifted out.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Overwrites four existing bytes, the highest first: 100000 becomes 00 01 86 A0. The buffer must
// already reach `at` + 4.
void PutBigEndian32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

TEST(PictureCodecTest, DecodesAsOpenCvsReaderDoes) {
    const cv::Mat colour = Sample(67, 45);
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    cv::Mat with_alpha;
    cv::cvtColor(colour, with_alpha, cv::COLOR_BGR2BGRA);
    // One fully transparent column with a colour of its own: OpenCV's colour reading drops alpha
    // and keeps that colour, so a decoder that blends by alpha gives other pixels.
    with_alpha.col(5).setTo(cv::Scalar(1, 2, 3, 0));
    cv::Mat grey16;
    cv::cvtColor(Sample(67, 45, CV_16U), grey16, cv::COLOR_BGR2GRAY);
    struct Case {
        const char* name;
        Bytes encoded;
    };
    const Case cases[] = {
        {"jpeg colour", Encode(".jpg", colour, {cv::IMWRITE_JPEG_QUALITY, 90})},
        {"jpeg progressive", Encode(".jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"jpeg grey", Encode(".jpg", grey)},
        {"jpeg quality 30", Encode(".jpg", colour, {cv::IMWRITE_JPEG_QUALITY, 30})},
        {"png colour", Encode(".png", colour)},
        {"png grey", Encode(".png", grey)},
        {"png with alpha", Encode(".png", with_alpha)},
        {"png 16-bit colour", Encode(".png", Sample(67, 45, CV_16U))},
        {"png 16-bit grey", Encode(".png", grey16)},
        {"png 1-bit", Encode(".png", grey > 128, {cv::IMWRITE_PNG_BILEVEL, 1})},
    };
    // Grey is checked as a layout of its own, since the weights and rounding of a colour-to-grey
    // step can differ even where the colours agree.
    for (const auto& c : cases) {
        for (const auto layout : {rec::PixelLayout::Gray, rec::PixelLayout::Bgr}) {
            SCOPED_TRACE(std::string(c.name) + (layout == rec::PixelLayout::Gray ? ", grey" : ", colour"));
            std::string error;
            auto decoded = rec::DecodePicture(c.encoded, layout, &error);
            ASSERT_TRUE(decoded) << error;
            // Made from the same encoded bytes, so JPEG loss is on both sides and the pixels can
            // be required to be identical.
            const cv::Mat expected =
                cv::imdecode(c.encoded, layout == rec::PixelLayout::Gray ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
            EXPECT_LE(MaxDifference(AsMat(*decoded), expected), 0.0);
        }
    }
}

// One JPEG is tagged with each orientation in turn, so the EXIF value is the only thing that
// changes between rounds.
TEST(PictureCodecTest, TurnsAJpegUprightByItsExifOrientation) {
    const Bytes plain = Encode(".jpg", Sample(40, 24), {cv::IMWRITE_JPEG_QUALITY, 95});
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        const Bytes tagged = WithOrientation(plain, orientation);
        for (const auto layout : {rec::PixelLayout::Gray, rec::PixelLayout::Bgr}) {
            std::string error;
            auto decoded = rec::DecodePicture(tagged, layout, &error);
            ASSERT_TRUE(decoded) << error;
            // Orientations 5 to 8 include a quarter turn, which swaps the sides: 40x24 becomes 24
            // wide.
            EXPECT_EQ(decoded->width, orientation >= 5 ? 24 : 40);
            // imdecode applies the orientation tag itself, so the expected picture is already
            // upright.
            const cv::Mat expected =
                cv::imdecode(tagged, layout == rec::PixelLayout::Gray ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
            EXPECT_LE(MaxDifference(AsMat(*decoded), expected), 0.0);
        }
    }
}

TEST(PictureCodecTest, RefusesWhatItCannotDecodeWithAReason) {
    const Bytes png = Encode(".png", Sample(32, 32));
    const Bytes jpeg = Encode(".jpg", Sample(32, 32));
    Bytes bad_crc = png;
    bad_crc[40] ^= 0xFF;  // inside the first data chunk: its checksum no longer holds
    // A header claiming 100,000 x 100,000 pixels (checksum right) over a few bytes of data.
    Bytes png_bomb = png;
    // The 8-byte signature, the chunk length and the chunk type take 16 bytes, so the header's
    // width is at 16 and its height at 20.
    PutBigEndian32(png_bomb, 16, 100000);
    PutBigEndian32(png_bomb, 20, 100000);
    // The checksum covers the 4-byte type and the 13 data bytes, 17 from offset 12, and is stored
    // right after them at 29. Left stale, it could get the file refused for damage before its size
    // is looked at.
    PutBigEndian32(png_bomb, 29, Crc32(png_bomb.data() + 12, 17));
    // The same in a JPEG's frame header: 60,000 x 60,000.
    Bytes jpeg_bomb = jpeg;
    for (std::size_t i = 2; i + 8 < jpeg_bomb.size(); ++i) {
        // FF C0 opens a baseline frame header. After the marker come two length bytes and one
        // precision byte, so the height is at +5 and the width at +7; 0xEA60 is 60,000.
        if (jpeg_bomb[i] == 0xFF && jpeg_bomb[i + 1] == 0xC0) {
            jpeg_bomb[i + 5] = 0xEA, jpeg_bomb[i + 6] = 0x60, jpeg_bomb[i + 7] = 0xEA, jpeg_bomb[i + 8] = 0x60;
            break;
        }
    }
    struct Case {
        const char* name;
        Bytes encoded;
        // Only a part of the message: the test finds it anywhere in the error, so the wording
        // around it may change.
        const char* reason;
    };
    // The cuts fall at different depths: 20 bytes of PNG end after the width, before the height,
    // while 60 bytes contain the complete header.
    const Case cases[] = {
        {"empty", {}, "not a PNG or JPEG"},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "not a PNG or JPEG"},
        {"png header only", Bytes(png.begin(), png.begin() + 20), "PNG cannot be decoded"},
        {"png data cut short", Bytes(png.begin(), png.begin() + 60), "PNG cannot be decoded"},
        {"png damaged data", bad_crc, "PNG cannot be decoded"},
        {"png claiming a huge size", png_bomb, "too large"},
        {"jpeg start only", Bytes(jpeg.begin(), jpeg.begin() + 30), "JPEG cannot be decoded"},
        {"jpeg claiming a huge size", jpeg_bomb, "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(rec::DecodePicture(c.encoded, rec::PixelLayout::Gray, &error));
        // Checking the reason as well as the refusal shows that each input is rejected for its own
        // defect and not for some earlier one.
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(PictureCodecTest, AJpegCutShortInItsDataStillDecodesToItsFullSize) {
    const Bytes jpeg = Encode(".jpg", Sample(64, 64));
    // Two thirds keeps the headers at the front, where the size is stated, and loses the end of
    // the compressed data. Only the size is checked below, since the pixels of the lost part are
    // not known.
    const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 2 / 3));
    std::string error;
    auto decoded = rec::DecodePicture(cut, rec::PixelLayout::Gray, &error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_EQ(decoded->width, 64);
    EXPECT_EQ(decoded->height, 64);
}

TEST(PictureCodecTest, EncodesPixelsAsOpenCvsReaderReadsThemBack) {
    cv::Mat colour = Sample(50, 30);
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    // The window shares the rows of `colour`: 120 bytes of its own pixels, then 30 to skip before
    // the next row. An encoder that ignores the step would shear the picture.
    const cv::Mat window = colour(cv::Rect(5, 3, 40, 20));  // rows with a gap between them
    for (const cv::Mat* img : std::array<const cv::Mat*, 3>{&colour, &grey, &window}) {
        const rec::PixelView view{img->data, img->cols, img->rows, img->channels(), img->step};
        std::string error;
        const auto png = rec::EncodePng(view, &error);
        ASSERT_TRUE(png) << error;
        // PNG is lossless, so the pixels must come back exactly. The unchanged mode keeps a grey
        // picture at one channel, as `img` has it.
        EXPECT_EQ(MaxDifference(cv::imdecode(*png, cv::IMREAD_UNCHANGED), *img), 0.0);
        // Read as grey, it gives the grey of the same pixels written by OpenCV (a colour-space chunk
        // would have the reader convert in linear light: other grey, other features).
        EXPECT_EQ(MaxDifference(cv::imdecode(*png, cv::IMREAD_GRAYSCALE),
                                cv::imdecode(Encode(".png", *img), cv::IMREAD_GRAYSCALE)),
                  0.0);
        // As close to the pixels as OpenCV's own writer gets at that quality.
        const auto jpeg = rec::EncodeJpeg(view, 90, &error);
        ASSERT_TRUE(jpeg) << error;
        const cv::Mat back = cv::imdecode(*jpeg, cv::IMREAD_UNCHANGED);
        // Stops here on a wrong size, because PSNR needs two pictures of the same size.
        ASSERT_EQ(back.size(), img->size());
        const cv::Mat reference = cv::imdecode(Encode(".jpg", *img, {cv::IMWRITE_JPEG_QUALITY, 90}), cv::IMREAD_UNCHANGED);
        // Both JPEGs are measured against the original pixels. The 0.5 dB of slack allows for
        // encoders that round differently without admitting a visibly worse one.
        EXPECT_GT(cv::PSNR(back, *img), cv::PSNR(reference, *img) - 0.5);
    }
    const rec::PixelView nothing{};
    // The step of 150 bytes leaves room for ten 4-byte pixels per row, so the channel count is the
    // only thing to refuse.
    const rec::PixelView four_channels{colour.data, 10, 10, 4, colour.step};
    std::string error;
    EXPECT_FALSE(rec::EncodePng(nothing, &error));
    EXPECT_FALSE(rec::EncodeJpeg(four_channels, 90, &error));
    // The same kind of view that encoded well above, now with quality 0, so the refusal can only
    // come from the quality.
    EXPECT_FALSE(rec::EncodeJpeg({colour.data, colour.cols, colour.rows, 3, colour.step}, 0, &error));
}

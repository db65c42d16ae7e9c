// Camera buffers in the formats a capture pipeline hands over, turned into the app's frames; the libcamera
// source where no camera exists; the sensor's mounting turning the picture upright.
#include "platform/ar/camera_source_factory.h"
#include "platform/ar/camera_source_rotation.h"
#include "platform/ar/captured_frame.h"
#include "platform/ar/libcamera_source.h"
#include "platform/ar/synthetic_source.h"

#include "ar_test_helpers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace {

// Sends a known picture through every supported camera format and back, then checks the refusals,
// the libcamera source and the upright turn. Blocks draws the picture, Encode lays it out as
// planes with padded rows, ConvertCapturedFrame turns those planes back into an image, and
// LargestDifference compares the two. The refusal tests damage such a buffer or state a wrong size
// for it. The later tests work where no camera is attached: they expect clean failures from
// libcamera, and use a synthetic clip behind a pretended sensor mounting to check the turning.
struct Rgb {
    std::uint8_t r, g, b;
};

// Must stay even, or a 2x2 colour sample would mix two blocks. LargestDifference also uses it to
// find the block edges.
constexpr int kBlock = 8;

// A 32x16 picture of eight 8x8 blocks (red, green, blue, white / black, grey, yellow, cyan): every
// 2x2 colour sample of the YUV formats covers one colour, and a swap of any two channels shows.
ar::Image Blocks() {
    const Rgb colours[8] = {{230, 20, 30},  {20, 200, 40},  {25, 35, 220},  {250, 250, 250},
                            {5, 5, 5},      {128, 128, 128}, {240, 220, 20}, {20, 210, 230}};
    ar::Image image = ar::Image::Make(4 * kBlock, 2 * kBlock, ar::PixelFormat::Rgb8);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            // Four blocks to a row: the pixel at x 20, y 9 lies in column 2 of the second row, so
            // it takes colour 1 * 4 + 2 = 6, the yellow.
            const Rgb c = colours[(y / kBlock) * 4 + x / kBlock];
            std::uint8_t* p = image.Row(y) + x * 3;
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
    return image;
}

// Rounds to the nearest whole number and limits it before narrowing; without the limit, 256 would
// wrap round to 0. The bounds are long because lround returns long and std::clamp needs one common
// type.
std::uint8_t Clamp(double v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// BT.601, limited range, as camera pipelines deliver YUV.
void ToYuv(const std::uint8_t* rgb, std::uint8_t& y, std::uint8_t& u, std::uint8_t& v) {
    const double r = rgb[0], g = rgb[1], b = rgb[2];
    // The three weights add up to 219, so luma runs from 16 for black to 235 for white.
    y = Clamp(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255);
    // The weights of U add up to zero, as do those of V, so any grey gets 128 in both. The grey
    // block (128, 128, 128) becomes Y 126, U 128, V 128.
    u = Clamp(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255);
    v = Clamp(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255);
}

constexpr int kPadding = 8;       // bytes past each row, as hardware aligns strides
constexpr std::uint8_t kJunk = 0xAB;  // what the padding holds: it must never be read as pixels

// A captured buffer: the planes' bytes and their strides.
struct Buffer {
    std::vector<std::vector<std::uint8_t>> bytes;
    // Runs parallel to bytes: entry i belongs to plane i, so a plane is added or removed in both
    // vectors together.
    std::vector<int> strides;
    std::vector<ar::CapturedPlane> Planes() const {
        std::vector<ar::CapturedPlane> planes;
        for (std::size_t i = 0; i < bytes.size(); ++i) planes.push_back({bytes[i], strides[i]});
        return planes;
    }
};

// `picture` encoded as a camera would deliver it in `format`.
Buffer Encode(const ar::Image& picture, ar::CapturedFormat format) {
    const int w = picture.width, h = picture.height;
    Buffer buffer;
    buffer.bytes.reserve(2);  // the planes are filled through references to them
    // Appends one plane, filled with junk including its padding, and returns a reference to it for
    // the caller to fill. A third plane would outgrow the reserved room and could leave earlier
    // references dangling. For NV12 at 32x16, the luma plane takes 40 * 16 = 640 bytes and the
    // chroma plane 40 * 8 = 320.
    auto plane = [&](int rowBytes, int rows) -> std::vector<std::uint8_t>& {
        buffer.strides.push_back(rowBytes + kPadding);
        buffer.bytes.emplace_back(static_cast<std::size_t>((rowBytes + kPadding) * rows), kJunk);
        return buffer.bytes.back();
    };
    auto at = [&](int x, int y) { return picture.Row(y) + x * 3; };
    switch (format) {
        case ar::CapturedFormat::Nv12: {
            std::vector<std::uint8_t>& luma = plane(w, h);
            // Read before the next plane is added, because back() then means the new plane's
            // stride.
            const int lumaStride = buffer.strides.back();
            // Half as many rows but the same row length: U and V alternate, one pair for every two
            // pixels across.
            std::vector<std::uint8_t>& chroma = plane(w, h / 2);
            const int chromaStride = buffer.strides.back();
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    std::uint8_t Y, U, V;
                    ToYuv(at(x, y), Y, U, V);
                    luma[static_cast<std::size_t>(y * lumaStride + x)] = Y;
                    // Takes the colour from the top left pixel of each 2x2 group without
                    // averaging, which is exact here because the group has one colour. The pixel
                    // at x 4, y 2 writes bytes 4 and 5 of chroma row 1.
                    if (x % 2 == 0 && y % 2 == 0) {
                        chroma[static_cast<std::size_t>(y / 2 * chromaStride + x)] = U;
                        chroma[static_cast<std::size_t>(y / 2 * chromaStride + x + 1)] = V;
                    }
                }
            }
            break;
        }
        case ar::CapturedFormat::Yuyv: {
            // Two pixels share four bytes, Y0 U Y1 V, hence two bytes per pixel.
            std::vector<std::uint8_t>& packed = plane(w * 2, h);
            const int stride = buffer.strides.back();
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; x += 2) {
                    std::uint8_t y0, y1, u, v;
                    ToYuv(at(x, y), y0, u, v);
                    // Overwrites the u and v of the first pixel. That changes nothing, because a
                    // pair starts at an even x and so lies within one block.
                    ToYuv(at(x + 1, y), y1, u, v);
                    std::uint8_t* p = packed.data() + y * stride + x * 2;
                    p[0] = y0;
                    p[1] = u;
                    p[2] = y1;
                    p[3] = v;
                }
            }
            break;
        }
        case ar::CapturedFormat::Mjpeg: {
            cv::Mat bgr(h, w, CV_8UC3);
            for (int y = 0; y < h; ++y) {
                // OpenCV expects blue first, so the channels are swapped before encoding;
                // otherwise the JPEG would hold red and blue exchanged.
                for (int x = 0; x < w; ++x) bgr.at<cv::Vec3b>(y, x) = {at(x, y)[2], at(x, y)[1], at(x, y)[0]};
            }
            std::vector<std::uint8_t> jpeg;
            cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 100});
            buffer.bytes.push_back(std::move(jpeg));
            // A compressed stream has no rows, but the entry is still needed to keep the strides
            // in step with the planes.
            buffer.strides.push_back(0);
            break;
        }
        // Handles the four packed RGB layouts, which differ only in bytes per pixel and channel
        // order. A format added later without a case of its own would also end up here.
        default: {
            const bool four = format == ar::CapturedFormat::Xrgb8888 || format == ar::CapturedFormat::Xbgr8888;
            // RG24 and XR24 are little-endian words: blue is the first byte in memory.
            const bool blueFirst = format == ar::CapturedFormat::Rgb888 || format == ar::CapturedFormat::Xrgb8888;
            const int bytesPerPixel = four ? 4 : 3;
            std::vector<std::uint8_t>& packed = plane(w * bytesPerPixel, h);
            const int stride = buffer.strides.back();
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    std::uint8_t* p = packed.data() + y * stride + x * bytesPerPixel;
                    p[0] = at(x, y)[blueFirst ? 2 : 0];
                    p[1] = at(x, y)[1];
                    p[2] = at(x, y)[blueFirst ? 0 : 2];
                    // Filler for the unused fourth byte, which must not turn up in any colour
                    // channel.
                    if (four) p[3] = 0x11;
                }
            }
        }
    }
    return buffer;
}

// The largest channel difference over the pixels at least `margin` away from a block's edge.
int LargestDifference(const ar::Image& a, const ar::Image& b, int margin) {
    int largest = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            const int inX = x % kBlock, inY = y % kBlock;
            // The smallest of the four values is the distance to the nearest edge of the block. At
            // position (1, 4) it is 1, so a margin of 2 skips the pixel and only the inner 4x4 of
            // each block is compared; a margin of 0 compares everything.
            if (std::min({inX, inY, kBlock - 1 - inX, kBlock - 1 - inY}) < margin) continue;
            // The bytes widen to int before the subtraction, so a negative difference does not
            // wrap before abs.
            for (int c = 0; c < 3; ++c) largest = std::max(largest, std::abs(a.Row(y)[x * 3 + c] - b.Row(y)[x * 3 + c]));
        }
    }
    return largest;
}

TEST(CapturedFrame, EveryFormatGivesThePictureBack) {
    struct Case {
        ar::CapturedFormat format;
        int tolerance;  // YUV rounds twice; JPEG smears colour over its blocks
        int margin;     // JPEG's halved colour bleeds across block edges: compare the blocks' insides
    };
    const ar::Image picture = Blocks();
    // The packed RGB formats only move bytes around, so they must come back exactly; the others
    // lose a little in colour conversion or compression.
    for (const Case c : {Case{ar::CapturedFormat::Rgb888, 0, 0}, Case{ar::CapturedFormat::Bgr888, 0, 0},
                         Case{ar::CapturedFormat::Xrgb8888, 0, 0}, Case{ar::CapturedFormat::Xbgr8888, 0, 0},
                         Case{ar::CapturedFormat::Nv12, 4, 0}, Case{ar::CapturedFormat::Yuyv, 4, 0},
                         Case{ar::CapturedFormat::Mjpeg, 24, 2}}) {
        SCOPED_TRACE(std::string(ar::CapturedFormatName(c.format)));
        const Buffer buffer = Encode(picture, c.format);
        std::string error;
        const std::optional<ar::Image> image =
            ar::ConvertCapturedFrame(c.format, {picture.width, picture.height}, buffer.Planes(), &error);
        ASSERT_TRUE(image) << error;
        EXPECT_EQ(image->format, ar::PixelFormat::Rgb8);
        // The sizes are asserted first because LargestDifference walks both pictures using the
        // first one's dimensions.
        ASSERT_EQ(image->width, picture.width);
        ASSERT_EQ(image->height, picture.height);
        EXPECT_LE(LargestDifference(*image, picture, c.margin), c.tolerance);
    }
}

TEST(CapturedFrame, BuffersThatDoNotFitTheirSizeAreRefused) {
    const ar::Image picture = Blocks();
    const Buffer nv12 = Encode(picture, ar::CapturedFormat::Nv12);
    const Buffer xrgb = Encode(picture, ar::CapturedFormat::Xrgb8888);
    Buffer shortPlane = xrgb;
    // With rows of 128 bytes and a stride of 136, 15 * 136 + 128 = 2168 bytes are needed even
    // without padding after the last row; 2167 remain.
    shortPlane.bytes[0].resize(shortPlane.bytes[0].size() - kPadding - 1);  // the last row lacks a byte
    Buffer narrowStride = xrgb;
    // Gives 124 where a row of 32 four-byte pixels takes 128, so the rows would overlap.
    narrowStride.strides[0] = picture.width * 4 - 4;
    Buffer lumaOnly = nv12;
    lumaOnly.bytes.pop_back();
    lumaOnly.strides.pop_back();
    Buffer garbage;
    // Far too short to hold a picture, which only an attempt to decode it brings out.
    garbage.bytes.push_back({0xFF, 0xD8, 0x00, 0x01, 0x02});
    garbage.strides.push_back(0);
    const Buffer jpeg = Encode(picture, ar::CapturedFormat::Mjpeg);
    struct Case {
        const char* what;
        ar::CapturedFormat format;
        ar::FrameSize size;
        // Points at the buffers above, which must outlive the table.
        const Buffer* buffer;
        const char* error;  // a part of the message
    };
    // Some rows pair a format with another format's buffer. They expect the message about the
    // size, so the size must be checked before the planes. A JPEG carries its own size, which must
    // match the one stated: 32x16 is not 64x16.
    const Case cases[] = {
        {"plane too short", ar::CapturedFormat::Xrgb8888, {32, 16}, &shortPlane, "needed"},
        {"stride shorter than a row", ar::CapturedFormat::Xrgb8888, {32, 16}, &narrowStride, "shorter than a row"},
        {"larger size than the buffer", ar::CapturedFormat::Nv12, {32, 18}, &nv12, "needed"},
        {"odd width", ar::CapturedFormat::Yuyv, {31, 16}, &nv12, "must be even"},
        {"odd height of NV12", ar::CapturedFormat::Nv12, {32, 15}, &nv12, "must be even"},
        {"no chroma plane", ar::CapturedFormat::Nv12, {32, 16}, &lumaOnly, "planes"},
        {"no size", ar::CapturedFormat::Bgr888, {0, 16}, &xrgb, "no size"},
        {"not a JPEG", ar::CapturedFormat::Mjpeg, {32, 16}, &garbage, "does not decode"},
        {"JPEG of another size", ar::CapturedFormat::Mjpeg, {64, 16}, &jpeg, "decodes to 32x16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(ar::ConvertCapturedFrame(c.format, c.size, c.buffer->Planes(), &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // Also covers a call without an error string, which is optional.
    EXPECT_FALSE(ar::ConvertCapturedFrame(ar::CapturedFormat::Nv12, {32, 16}, {})) << "no planes at all";
}

TEST(CapturedFrame, FourCharacterCodesNameTheFormats) {
    // Puts the first character into the lowest byte, so "NV12" becomes 0x3231564E.
    const auto code = [](const char* s) {
        return static_cast<std::uint32_t>(s[0]) | static_cast<std::uint32_t>(s[1]) << 8 |
               static_cast<std::uint32_t>(s[2]) << 16 | static_cast<std::uint32_t>(s[3]) << 24;
    };
    struct Case {
        const char* code;
        std::optional<ar::CapturedFormat> format;
    };
    // NV21 and UYVY hold the same samples as NV12 and YUYV in another order. They must be refused,
    // since taking them for their neighbours would give wrong colours.
    for (const Case& c : {Case{"NV12", ar::CapturedFormat::Nv12}, Case{"YUYV", ar::CapturedFormat::Yuyv},
                          Case{"MJPG", ar::CapturedFormat::Mjpeg}, Case{"RG24", ar::CapturedFormat::Rgb888},
                          Case{"BG24", ar::CapturedFormat::Bgr888}, Case{"XR24", ar::CapturedFormat::Xrgb8888},
                          Case{"XB24", ar::CapturedFormat::Xbgr8888}, Case{"NV21", std::nullopt},
                          Case{"UYVY", std::nullopt}, Case{"pRAA", std::nullopt}}) {
        EXPECT_EQ(ar::CapturedFormatFromCode(code(c.code)), c.format) << c.code;
        if (c.format) {
            // The name is the code's own four characters, so the mapping must hold in both
            // directions.
            EXPECT_EQ(ar::CapturedFormatName(*c.format), c.code);
        }
    }
}

TEST(LibcameraSource, SensorRotationBecomesAClockwiseTurn) {
    // libcamera says how far the picture must turn counter-clockwise; the sources speak clockwise.
    const std::pair<int, int> cases[] = {{0, 0}, {90, 270}, {180, 180}, {270, 90}, {-90, 90}, {450, 270}, {45, 0}};
    for (const auto& [counterClockwise, clockwise] : cases)
        EXPECT_EQ(ar::ClockwiseTurnFromSensorRotation(counterClockwise), clockwise) << counterClockwise;
}

// This machine has no camera: libcamera lists none (or the build has no libcamera), and asking for one
// fails cleanly with a sentence, then the search goes on to the V4L2 nodes.
TEST(LibcameraSource, WithoutACameraOpenFailsCleanlyAndTheSearchGoesOn) {
    std::string listed;
    // An empty list comes with its reason in the string. Where a camera does exist the test is
    // skipped, since the failures expected below would not happen.
    if (!ar::LibcameraSource::ListCameras(&listed).empty()) GTEST_SKIP() << "this machine has a libcamera camera";
    // Both kinds of build are valid, and each has its own sentence that the rest of the test looks
    // for.
    const std::string expected =
        ar::LibcameraSource::Available() ? "libcamera lists no camera" : "this build has no libcamera support";
    EXPECT_EQ(listed, expected);
    for (const char* text : {"libcamera", "libcamera:no-such-camera"}) {
        SCOPED_TRACE(text);
        ar::SourceChoice choice = ar::MakeCameraSource(text);
        // The source is made even in a build without libcamera; only Open reports that it cannot
        // work.
        ASSERT_TRUE(choice.source) << choice.error;
        std::string error;
        EXPECT_FALSE(choice.source->Open(error));
        EXPECT_NE(error.find(expected), std::string::npos) << error;
        // The reason stays available from the source after Open has returned.
        EXPECT_EQ(choice.source->Error(), error);
        EXPECT_FALSE(choice.source->IsOpen());
        EXPECT_FALSE(choice.source->NextFrame());
        EXPECT_FALSE(choice.source->RequestFocusOnce());
        EXPECT_TRUE(choice.source->IsDevice());
    }
    // A second source after the first: the shared camera manager starts again.
    ar::LibcameraSource again;
    std::string error;
    EXPECT_FALSE(again.Open(error));
    EXPECT_EQ(error, expected);

    orbisto::testing::TempDir dev;
    // An ordinary empty file that has a device's name: it is tried as a candidate, but cannot be
    // opened as a camera.
    std::ofstream(dev / "video0") << "";
    const ar::DefaultCamera camera = ar::OpenDefaultCamera({}, {.libcamera = true, .deviceDir = dev.path()});
    EXPECT_EQ(camera.source, nullptr);
    // A build without libcamera does not list it among the sources passed over, so only the device
    // node's sentence remains.
    const std::size_t libcameraSentences = ar::LibcameraSource::Available() ? 1 : 0;
    ASSERT_EQ(camera.passedOver.size(), libcameraSentences + 1);
    if (libcameraSentences == 1) {
        EXPECT_EQ(camera.passedOver[0], expected);
    }
    // The device node comes last because libcamera is tried before it.
    EXPECT_NE(camera.passedOver.back().find((dev / "video0").string()), std::string::npos) << camera.passedOver.back();
}

// A phone's camera stands in for what no machine here has: a source that reports its sensor's mounting.
class MountedSensor final : public ar::CameraSource {
public:
    MountedSensor(ar::SyntheticOptions options, int mounting) : inner_(std::move(options)), mounting_(mounting) {}
    bool Open(std::string& error) override { return inner_.Open(error); }
    bool IsOpen() const override { return inner_.IsOpen(); }
    // Frames pass through unturned: this class only reports its mounting, and turning them is left
    // to TurnUpright.
    std::optional<ar::CameraFrame> NextFrame() override { return inner_.NextFrame(); }
    ar::FrameSize Size() const override { return inner_.Size(); }
    bool IsDevice() const override { return true; }
    int MountingRotation() const override { return mounting_; }
    std::string Describe() const override { return "a sensor mounted at " + std::to_string(mounting_); }

private:
    ar::SyntheticSource inner_;
    int mounting_;
};

TEST(LibcameraSource, TheSensorsMountingTurnsThePictureUnlessTheUserChose) {
    struct Case {
        int mounting;
        // Empty means that the user chose nothing and the mounting decides. A chosen 0 is a real
        // choice and keeps the picture as it is, even on a sensor mounted at 90.
        std::optional<int> chosen;
        int turn;
    };
    for (const Case c : {Case{90, std::nullopt, 90}, Case{270, std::nullopt, 270}, Case{90, 0, 0}, Case{0, 180, 180},
                         Case{0, std::nullopt, 0}}) {
        SCOPED_TRACE(std::to_string(c.mounting) + " chosen " + (c.chosen ? std::to_string(*c.chosen) : "none"));
        // Made from the same options as the mounted source, so both must yield the same frames and
        // this one can serve as the unturned reference.
        ar::SyntheticSource plain(artest::SmallClip("A:0-3:still", 0.0, 5));
        auto mounted = std::make_unique<MountedSensor>(artest::SmallClip("A:0-3:still", 0.0, 5), c.mounting);
        // Taken before the move and used only to compare addresses, to see whether the same object
        // came back or a wrapper around it.
        const ar::CameraSource* const original = mounted.get();
        std::unique_ptr<ar::CameraSource> upright = ar::TurnUpright(std::move(mounted), c.chosen);
        EXPECT_EQ(upright.get() == original, c.turn == 0) << "a source that needs no turn is kept as it is";
        std::string error;
        ASSERT_TRUE(upright->Open(error) && plain.Open(error)) << error;
        const auto frame = upright->NextFrame();
        const auto reference = plain.NextFrame();
        ASSERT_TRUE(frame && reference);
        EXPECT_EQ(frame->image, ar::RotateImage(reference->image, c.turn));
        // The reported size must be that of the turned picture, so a quarter turn exchanges width
        // and height.
        EXPECT_EQ(upright->Size(), (ar::FrameSize{frame->image.width, frame->image.height}));
    }
    // No source stays no source, even when a turn is asked for.
    EXPECT_EQ(ar::TurnUpright(nullptr, 90), nullptr);
}

}  // namespace

// Recording frames: a playable H.264 mp4 (probed and decoded back) and numbered PNG files.
#include "platform/render/frame_recorder.h"
#include "platform/render/render_test_support.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"
#include "support/temp_dir.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}
#include <stb_image.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace orbisto::render {
namespace {

// Pixels are tightly packed RGBA rows with no padding, so a 16x8 frame is 512 bytes. The cast
// comes first so that the whole product is computed in size_t rather than int.
RgbaImage SolidFrame(int width, int height, std::array<uint8_t, 4> rgba) {
    RgbaImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        for (int c = 0; c < 4; ++c) image.pixels[i + c] = rgba[c];
    }
    return image;
}

// The defaults make a missing measurement fail the test: if the first decoded frame is not
// YUV420P, firstLuma stays -1 and firstCentre stays all zero, far outside the expected colours.
struct Probe {
    std::string codec;
    int width = 0, height = 0;
    int frames = 0;                    // decoded
    std::array<int, 3> firstCentre{};  // RGB-ish check through the luma/chroma of the first frame
    int firstLuma = -1;
};

// Opens the file with libavformat and decodes every video frame with libavcodec.
std::optional<Probe> ProbeVideo(const std::filesystem::path& path, std::string& why) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        why = "cannot open";
        return std::nullopt;
    }
    // libavformat's close call takes the address of the pointer, so the deleter hands it its own
    // copy. Ownership starts here; a failed open above has already freed the context and needs no
    // cleanup.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> format(
        raw, [](AVFormatContext* f) { avformat_close_input(&f); });
    if (avformat_find_stream_info(format.get(), nullptr) < 0) {
        why = "no stream info";
        return std::nullopt;
    }
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) {
        why = "no video stream";
        return std::nullopt;
    }
    const AVCodecParameters* par = format->streams[index]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> codec(
        avcodec_alloc_context3(decoder), [](AVCodecContext* c) { avcodec_free_context(&c); });
    // Must precede avcodec_open2: an mp4 normally keeps the H.264 parameter sets in its header
    // rather than in the packets, and this copy is how the decoder receives them.
    avcodec_parameters_to_context(codec.get(), par);
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) {
        why = "cannot open decoder";
        return std::nullopt;
    }
    Probe probe;
    probe.codec = avcodec_get_name(par->codec_id);
    probe.width = par->width;
    probe.height = par->height;
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> packet(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
    // One packet can yield no frame or several, because the decoder may hold frames back for
    // reordering. The loop therefore runs until receive returns non-zero, meaning more input is
    // needed, the stream has ended or decoding failed.
    auto drain = [&] {
        while (avcodec_receive_frame(codec.get(), frame.get()) == 0) {
            if (probe.frames == 0 && frame->format == AV_PIX_FMT_YUV420P) {
                const int x = frame->width / 2, y = frame->height / 2;
                // linesize is the stride in memory and can exceed the width, so it has to be the
                // row multiplier. Chroma planes are halved in both directions: at 320x240 the luma
                // sample is column 160, row 120, and the chroma samples are column 80, row 60.
                probe.firstLuma = frame->data[0][y * frame->linesize[0] + x];
                probe.firstCentre = {probe.firstLuma, frame->data[1][(y / 2) * frame->linesize[1] + x / 2],
                                     frame->data[2][(y / 2) * frame->linesize[2] + x / 2]};
            }
            ++probe.frames;
        }
    };
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == index) {
            avcodec_send_packet(codec.get(), packet.get());
            drain();
        }
        // A successful read hands over a reference, so packets of other streams are released too
        // before the next read.
        av_packet_unref(packet.get());
    }
    // A null packet tells the decoder that no input remains, which releases the frames it still
    // holds. Without this second drain the count could come out short of the number recorded.
    avcodec_send_packet(codec.get(), nullptr);
    drain();
    return probe;
}

TEST(FrameRecorderTest, WritesAPlayableH264Mp4) {
    rt::ScopedLogCapture log;
    orbisto::testing::TempDir dir;
    // The test does not make the out folder, so opening the recorder has to.
    const auto path = dir / "out" / "run.mp4";
    std::string error;
    auto recorder = FrameRecorder::Open(path, 30, &error);
    ASSERT_TRUE(recorder) << error;
    EXPECT_EQ(recorder->format(), FrameRecorder::Format::Mp4);
    // 45 frames at 30 per second last 1.5 seconds. Frame 20 arrives after the first frame has
    // fixed the video size.
    for (int i = 0; i < 45; ++i) {
        // Odd size: recorded at 320x240; one frame of another size is scaled in.
        ASSERT_TRUE(recorder->AddFrame(SolidFrame(i == 20 ? 160 : 321, i == 20 ? 90 : 241, {255, 0, 0, 255})));
    }
    // Has to come before the probe: an ordinary mp4 is not readable until its index is written on
    // closing.
    EXPECT_TRUE(recorder->Finish());
    EXPECT_EQ(recorder->framesWritten(), 45);
    EXPECT_FALSE(recorder->AddFrame(SolidFrame(8, 8, {0, 0, 0, 255}))) << "finished recorders take no frames";
    EXPECT_TRUE(log->Contains("Recorder: 45 frames written to " + path.string()));

    std::string why;
    auto probe = ProbeVideo(path, why);
    ASSERT_TRUE(probe) << why;
    EXPECT_EQ(probe->codec, "h264");
    EXPECT_EQ(probe->width, 320);
    EXPECT_EQ(probe->height, 240);
    EXPECT_EQ(probe->frames, 45) << "every frame decodes back";
    // Pure red in BT.601 limited range: Y ~ 81, Cb ~ 90, Cr ~ 240.
    EXPECT_NEAR(probe->firstCentre[0], 81, 6);
    // The margin of 6 absorbs lossy coding but still tells the colour matrices apart: BT.709 would
    // put red near Y 63 and Cb 102.
    EXPECT_NEAR(probe->firstCentre[1], 90, 6);
    EXPECT_NEAR(probe->firstCentre[2], 240, 6);
}

TEST(FrameRecorderTest, WritesNumberedPngsIntoAFolder) {
    rt::ScopedLogCapture log;
    orbisto::testing::TempDir dir;
    const auto folder = dir / "frames/";
    std::string error;
    auto recorder = FrameRecorder::Open(folder.string() + "/", 30, &error);
    ASSERT_TRUE(recorder) << error;
    EXPECT_EQ(recorder->format(), FrameRecorder::Format::PngFolder);
    ASSERT_TRUE(recorder->AddFrame(SolidFrame(16, 8, {10, 20, 30, 255})));
    ASSERT_TRUE(recorder->AddFrame(SolidFrame(16, 8, {200, 100, 50, 255})));
    EXPECT_TRUE(recorder->Finish());
    ASSERT_TRUE(std::filesystem::exists(folder / "frame_000001.png"));
    ASSERT_TRUE(std::filesystem::exists(folder / "frame_000002.png"));
    EXPECT_FALSE(std::filesystem::exists(folder / "frame_000003.png"));
    int w = 0, h = 0, n = 0;
    // Frame two is read because its colour differs from frame one, which shows the order was kept.
    // PNG is lossless, so bytes compare exactly; the final 4 asks for RGBA whatever the file
    // holds.
    unsigned char* data = stbi_load((folder / "frame_000002.png").c_str(), &w, &h, &n, 4);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 8);
    EXPECT_EQ(data[0], 200);
    EXPECT_EQ(data[1], 100);
    EXPECT_EQ(data[2], 50);
    stbi_image_free(data);
}

TEST(FrameRecorderTest, ExistingFolderWithoutSlashIsAPngTarget) {
    orbisto::testing::TempDir dir;
    std::string error;
    // The temporary folder exists already, and that alone selects PNG output.
    auto recorder = FrameRecorder::Open(dir.path(), 30, &error);
    ASSERT_TRUE(recorder) << error;
    EXPECT_EQ(recorder->format(), FrameRecorder::Format::PngFolder);
}

TEST(FrameRecorderTest, BadTargetsAndFailuresAreReported) {
    rt::ScopedLogCapture log;
    orbisto::testing::TempDir dir;
    std::string error;
    EXPECT_FALSE(FrameRecorder::Open(dir / "out.avi", 30, &error));
    EXPECT_NE(error.find("give a FILE.mp4 or a folder ending in '/'"), std::string::npos) << error;
    EXPECT_FALSE(FrameRecorder::Open(dir / "out.mp4", 0, &error));
    EXPECT_NE(error.find("frame rate 0 is out of range"), std::string::npos) << error;

    orbisto::testing::WriteFile(dir / "file", "x");
    EXPECT_FALSE(FrameRecorder::Open((dir / "file").string() + "/", 30, &error)) << "a file where the folder should be";
    EXPECT_NE(error.find("cannot make the folder"), std::string::npos) << error;

    // An mp4 whose folder vanished before the first frame: the frame fails, cleanly.
    auto recorder = FrameRecorder::Open(dir / "gone" / "x.mp4", 30, &error);
    // Open succeeds because the file is created only with the first frame. After that frame fails
    // the recorder stays failed: the later frame and Finish return false.
    ASSERT_TRUE(recorder) << error;
    std::filesystem::remove_all(dir / "gone");
    EXPECT_FALSE(recorder->AddFrame(SolidFrame(32, 32, {0, 0, 0, 255})));
    EXPECT_TRUE(recorder->failed());
    EXPECT_TRUE(log->ContainsSubstring("cannot create " + (dir / "gone" / "x.mp4").string()));
    EXPECT_FALSE(recorder->AddFrame(SolidFrame(32, 32, {0, 0, 0, 255})));
    EXPECT_FALSE(recorder->Finish());

    auto png = FrameRecorder::Open(dir / "pngs/", 30, &error);
    ASSERT_TRUE(png);
    EXPECT_FALSE(png->AddFrame(RgbaImage{})) << "empty frames are refused";
    EXPECT_EQ(png->framesWritten(), 0);
}

// The renderer's own frames, recorded: what the recording holds is what was drawn.
TEST(FrameRecorderTest, RecordsRenderedFrames) {
    std::string why;
    Renderer* renderer = testing::SharedRenderer(&why);
    if (renderer == nullptr) GTEST_SKIP() << "no OpenGL ES context: " << why;
    rt::ScopedLogCapture log;
    rt::ManualClock clock;
    rt::Scene scene(clock);
    renderer->Attach(scene);
    scene.screen().SetSize(256, 144);  // the frame follows the screen
    // A 16:9 texture on a 256x144 screen has the same aspect, so blue covers the whole frame
    // including its sampled centre.
    renderer->SetBackground(testing::SolidTexture(16, 9, {0, 0, 255, 255}));
    orbisto::testing::TempDir dir;
    std::string error;
    auto recorder = FrameRecorder::Open(dir / "view.mp4", 30, &error);
    ASSERT_TRUE(recorder) << error;
    for (int i = 0; i < 10; ++i) {
        clock.Advance(1.0 / 30);
        scene.Tick();
        ASSERT_TRUE(renderer->Render(scene));
        ASSERT_TRUE(recorder->AddFrame(renderer->ReadPixels()));
    }
    // The renderer is shared between tests, so the background must not outlive this one.
    renderer->SetBackground(nullptr);
    ASSERT_TRUE(recorder->Finish());
    auto probe = ProbeVideo(dir / "view.mp4", why);
    ASSERT_TRUE(probe) << why;
    EXPECT_EQ(probe->width, 256);
    EXPECT_EQ(probe->height, 144);
    EXPECT_EQ(probe->frames, 10);
    // Pure blue: Y ~ 41, Cb ~ 240, Cr ~ 110.
    EXPECT_NEAR(probe->firstCentre[0], 41, 6);
    EXPECT_NEAR(probe->firstCentre[1], 240, 6);
    EXPECT_NEAR(probe->firstCentre[2], 110, 6);
}

}  // namespace
}  // namespace orbisto::render

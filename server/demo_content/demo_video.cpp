// Short procedural demo videos (moving shapes, a frame counter, colour bars), H.264 in MP4.
#include "server/demo_content/demo_video.h"

#include "server/common/ffmpeg_handles.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <memory>
#include <system_error>

namespace orbisto::demo {
namespace {

// Draws frames with OpenCV, converts them to YUV 4:2:0 and encodes them into an MP4 file.
// WriteDemoVideo checks the parameters and runs Encode with H.264, then with MPEG-4 if that
// attempt fails. Encode passes every picture from DrawFrame through the scaler to the encoder and
// calls Drain after each send, so finished packets reach the file as they appear. The order in
// Encode matters: open the encoder, copy its parameters to the stream, write the header, send
// frames, flush, write the trailer.
cv::Mat DrawFrame(const VideoParams& p, int i) {
    cv::Mat frame(p.height, p.width, CV_8UC3, cv::Scalar(40, 30, 20));
    const cv::Scalar bars[] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                               {255, 0, 255},   {0, 0, 255},   {255, 0, 0}};
    // Integer division may leave a strip of background on the right: 1280 / 7 = 182, so the bars
    // end at 1274.
    const int bar_w = p.width / 7;
    for (int b = 0; b < 7; ++b) {
        cv::rectangle(frame, cv::Rect(b * bar_w, 0, bar_w, p.height / 6), bars[b], -1);
    }
    // Stops short of 1: with 50 frames t runs from 0 to 0.98, so a looped video does not show its
    // first position twice.
    const double t = static_cast<double>(i) / std::max(1, p.frames);
    const int r = std::max(10, std::min(p.width, p.height) / 8);
    // One sideways swing per two vertical ones. At 1280x720 r is 90, so x stays within 90..1190
    // and y within 180..540.
    const cv::Point ball(static_cast<int>(r + (p.width - 2 * r) * (0.5 + 0.5 * std::sin(2 * CV_PI * t))),
                         static_cast<int>(p.height / 2 + (p.height / 4) * std::cos(4 * CV_PI * t)));
    cv::circle(frame, ball, r, cv::Scalar(60, 180, 255), -1, cv::LINE_AA);
    const cv::Point centre(p.width / 2, p.height * 2 / 3);
    const double angle = 360.0 * t;
    cv::ellipse(frame, centre, cv::Size(r * 2, r / 2), angle, 0, 360, cv::Scalar(255, 120, 60), -1, cv::LINE_AA);
    const double scale = std::max(0.8, p.width / 640.0);
    cv::putText(frame, p.label, cv::Point(20, p.height - 30 - static_cast<int>(40 * scale)), cv::FONT_HERSHEY_DUPLEX,
                scale, cv::Scalar(255, 255, 255), 2, cv::LINE_AA);
    cv::putText(frame, "frame " + std::to_string(i + 1) + "/" + std::to_string(p.frames), cv::Point(20, p.height - 20),
                cv::FONT_HERSHEY_SIMPLEX, scale * 0.8, cv::Scalar(200, 255, 200), 2, cv::LINE_AA);
    return frame;
}

using server::ffmpeg::Codec;
using server::ffmpeg::Frame;
using server::ffmpeg::Output;
using server::ffmpeg::Packet;
using server::ffmpeg::Scaler;

// Hands every packet the encoder has ready to the file.
bool Drain(AVCodecContext* codec, AVFormatContext* out, AVStream* stream, AVPacket* packet) {
    for (;;) {
        const int rc = avcodec_receive_packet(codec, packet);
        // EAGAIN means the encoder wants another frame first, EOF that it is flushed; neither is a
        // failure.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return false;
        // The muxer may have changed the stream's time base while writing the header. From 1/25 to
        // 1/12800, for example, tick 1 becomes 512.
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // Takes over the packet's data and leaves the packet blank, so the loop can reuse it.
        if (av_interleaved_write_frame(out, packet) < 0) return false;
    }
}

// One attempt with one encoder; false when it is missing or fails (the file is then partial).
bool Encode(const std::filesystem::path& path, const VideoParams& p, AVCodecID codec_id) {
    const AVCodec* encoder = avcodec_find_encoder(codec_id);
    if (encoder == nullptr) return false;
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str()) < 0 || raw == nullptr) return false;
    Output out(raw);
    AVStream* stream = avformat_new_stream(out.get(), nullptr);
    Codec codec(avcodec_alloc_context3(encoder));
    if (stream == nullptr || !codec) return false;
    codec->width = p.width;
    codec->height = p.height;
    codec->time_base = AVRational{1, p.fps};
    codec->framerate = AVRational{p.fps, 1};
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    codec->gop_size = p.fps;
    // MP4 keeps codec headers in the file header, and the encoder must know this before it is
    // opened.
    if ((out->oformat->flags & AVFMT_GLOBALHEADER) != 0) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(codec.get(), encoder, nullptr) < 0) return false;
    if (avcodec_parameters_from_context(stream->codecpar, codec.get()) < 0) return false;
    stream->time_base = codec->time_base;
    if (avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(out.get(), nullptr) < 0)
        return false;
    Scaler scaler(sws_getContext(p.width, p.height, AV_PIX_FMT_BGR24, p.width, p.height, AV_PIX_FMT_YUV420P,
                                 SWS_BILINEAR, nullptr, nullptr, nullptr));
    Frame frame(av_frame_alloc());
    Packet packet(av_packet_alloc());
    if (!scaler || !frame || !packet) return false;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = p.width;
    frame->height = p.height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return false;
    for (int i = 0; i < p.frames; ++i) {
        // The encoder may still hold the last frame's buffer; this gives the frame a fresh one
        // then, instead of overwriting picture data in use.
        if (av_frame_make_writable(frame.get()) < 0) return false;
        const cv::Mat picture = DrawFrame(p, i);
        const std::uint8_t* rows[1] = {picture.data};
        const int strides[1] = {static_cast<int>(picture.step)};
        sws_scale(scaler.get(), rows, strides, 0, p.height, frame->data, frame->linesize);
        frame->pts = i;
        if (avcodec_send_frame(codec.get(), frame.get()) < 0 || !Drain(codec.get(), out.get(), stream, packet.get()))
            return false;
    }
    // A null frame starts the flush: without it, frames the encoder holds back would be missing
    // from the end.
    if (avcodec_send_frame(codec.get(), nullptr) < 0 || !Drain(codec.get(), out.get(), stream, packet.get()))
        return false;
    return av_write_trailer(out.get()) == 0;
}

}  // namespace

bool WriteDemoVideo(const std::filesystem::path& path, const VideoParams& params, std::string* error) {
    // 4:2:0 stores one colour sample per 2x2 pixels, hence the even sizes.
    if (params.width < 16 || params.height < 16 || params.width % 2 != 0 || params.height % 2 != 0 ||
        params.frames < 1 || params.fps < 1) {
        if (error != nullptr) *error = "video size must be even and at least 16x16, with frames and fps above 0";
        return false;
    }
    for (const AVCodecID codec : {AV_CODEC_ID_H264, AV_CODEC_ID_MPEG4}) {
        try {
            if (Encode(path, params, codec)) {
                std::error_code ec;
                // On failure file_size returns the largest value, which passes the > 0 test, so ec
                // must be checked too.
                if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
            }
        } catch (const cv::Exception&) {
            // try the next encoder
        }
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (error != nullptr) *error = "no video encoder could write " + path.string();
    return false;
}

}  // namespace orbisto::demo

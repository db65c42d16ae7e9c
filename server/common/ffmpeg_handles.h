/*
 * Gives FFmpeg's C objects unique_ptr types whose deleters call the matching release function, so
 * early returns need no cleanup code. Input and output contexts share one C type but are released
 * differently, hence two handle types.
 */
#pragma once
// Owning handles for the FFmpeg objects an encode or a conversion holds, released on every path.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace orbisto::server::ffmpeg {

struct InputCloser {
    // FFmpeg wants the address of the pointer so that it can null it; here that is the deleter's
    // own copy.
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct OutputCloser {
    void operator()(AVFormatContext* c) const {
        if (c == nullptr) return;
        // The file must be closed before the context that points to it is freed. Formats with
        // AVFMT_NOFILE do their own I/O, so `pb` is left alone for them.
        if (c->pb != nullptr && (c->oformat == nullptr || (c->oformat->flags & AVFMT_NOFILE) == 0)) avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameCloser {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketCloser {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScaleCloser {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Output = std::unique_ptr<AVFormatContext, OutputCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecCloser>;
using Frame = std::unique_ptr<AVFrame, FrameCloser>;
using Packet = std::unique_ptr<AVPacket, PacketCloser>;
using Scaler = std::unique_ptr<SwsContext, ScaleCloser>;

}  // namespace orbisto::server::ffmpeg

// Frame recording: H.264 mp4 through FFmpeg, or PNG files through stb_image_write.
#include "platform/render/frame_recorder.h"

#include "platform/runtime/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <stb_image_write.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

namespace orbisto::render {
namespace {

// Turns RGBA images into a video or a numbered series of PNG files. FrameRecorder::Open() only
// checks the target and makes folders; for mp4, the first AddFrame() creates the Mp4Writer,
// because the encoder needs a frame size before it can open. Each image is then converted to
// yuv420p, sent to the encoder, and the packets that come out are written to the file. Finish()
// drains the encoder and writes the trailer. The failed_ and finished_ flags gate both kinds of
// output, and frames_ counts frames accepted and numbers the PNG files.
std::string AvErrorText(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

// Closes the output file as well when one is still open, which covers a writer dropped before
// Close(). Close() sets pb to null through avio_closep, so the file is not closed twice. Formats
// flagged AVFMT_NOFILE do their own I/O and are left alone.
struct FormatContextDeleter {
    void operator()(AVFormatContext* f) const {
        if (f == nullptr) return;
        if (f->pb != nullptr && (f->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&f->pb);
        avformat_free_context(f);
    }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// A trailing '/' marks a folder even if it does not exist yet; otherwise the path must already be
// a directory. An existing directory named "a.mp4" therefore counts as a folder. The error_code
// overload yields false for a missing path instead of throwing.
bool IsFolderTarget(const std::filesystem::path& target) {
    const std::string text = target.string();
    if (!text.empty() && text.back() == '/') return true;
    std::error_code ec;
    return std::filesystem::is_directory(target, ec);
}

bool HasMp4Extension(const std::filesystem::path& target) {
    std::string ext = target.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".mp4";
}

}  // namespace

// Members are destroyed in reverse order, so the format context, which owns the stream, goes last.
// Open() must succeed before Add(), and Close() may run only once the header is written.
struct FrameRecorder::Mp4Writer {
    std::unique_ptr<AVFormatContext, FormatContextDeleter> format;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> codec;
    std::unique_ptr<AVFrame, FrameDeleter> frame;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::unique_ptr<SwsContext, SwsDeleter> scaler;
    AVStream* stream = nullptr;  // owned by `format`
    bool headerWritten = false;
    // Counted in ticks of the codec's time base, 1/fps: at 30 fps, frame 60 is shown at 2 seconds.
    int64_t nextPts = 0;

    // Opens the file and the encoder for frames of the given size; "" or the reason it failed.
    std::string Open(const std::filesystem::path& path, int width, int height, int fps) {
        AVFormatContext* raw = nullptr;
        int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str());
        if (rc < 0 || raw == nullptr) return "no mp4 muxer: " + AvErrorText(rc);
        format.reset(raw);
        const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
        if (encoder == nullptr) encoder = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (encoder == nullptr) return "FFmpeg has no H.264 encoder";
        codec.reset(avcodec_alloc_context3(encoder));
        if (!codec) return "out of memory";
        codec->width = width;
        codec->height = height;
        codec->time_base = AVRational{1, fps};
        codec->framerate = AVRational{fps, 1};
        codec->pix_fmt = AV_PIX_FMT_YUV420P;
        // Asks for a keyframe at least once per second of video, so that seeking has nearby points
        // to start from.
        codec->gop_size = fps;
        // Such a container stores the codec headers once in the file header instead of in the
        // packets. The flag must be set before avcodec_open2 to take effect.
        if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (std::string(encoder->name) == "libx264") {
            av_opt_set(codec->priv_data, "preset", "veryfast", 0);
            av_opt_set(codec->priv_data, "crf", "20", 0);
        }
        rc = avcodec_open2(codec.get(), encoder, nullptr);
        if (rc < 0) return std::string("cannot open the ") + encoder->name + " encoder: " + AvErrorText(rc);
        stream = avformat_new_stream(format.get(), nullptr);
        if (stream == nullptr) return "cannot add a video stream";
        stream->time_base = codec->time_base;
        // Copied after the encoder is open, because only then are its parameters and global
        // headers filled in.
        rc = avcodec_parameters_from_context(stream->codecpar, codec.get());
        if (rc < 0) return "cannot describe the stream: " + AvErrorText(rc);
        rc = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0) return "cannot create " + path.string() + ": " + AvErrorText(rc);
        rc = avformat_write_header(format.get(), nullptr);
        if (rc < 0) return "cannot write the mp4 header: " + AvErrorText(rc);
        headerWritten = true;
        frame.reset(av_frame_alloc());
        packet.reset(av_packet_alloc());
        if (!frame || !packet) return "out of memory";
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        rc = av_frame_get_buffer(frame.get(), 0);
        if (rc < 0) return "cannot allocate a frame: " + AvErrorText(rc);
        return "";
    }

    // Sends a frame (or null to flush) and writes every packet the encoder hands back.
    std::string Encode(const AVFrame* input) {
        int rc = avcodec_send_frame(codec.get(), input);
        if (rc < 0) return "encoding failed: " + AvErrorText(rc);
        while (true) {
            rc = avcodec_receive_packet(codec.get(), packet.get());
            // Neither code is an error: EAGAIN means the encoder wants more input, which is usual
            // for early frames it holds back, and EOF means the flush is complete. Draining to
            // this point each time leaves room for the next avcodec_send_frame.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return "";
            if (rc < 0) return "encoding failed: " + AvErrorText(rc);
            if (packet->duration == 0) packet->duration = 1;  // one frame; the muxer needs it for the last one
            // avformat_write_header may replace the stream's time base, so timestamps must be
            // converted. From 1/30 to a stream base of 1/15360, pts 2 becomes 1024.
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            rc = av_interleaved_write_frame(format.get(), packet.get());
            av_packet_unref(packet.get());
            if (rc < 0) return "writing failed: " + AvErrorText(rc);
        }
    }

    std::string Add(const RgbaImage& image) {
        // The encoder may still hold references to the previous frame's buffer. This gives the
        // frame a buffer of its own in that case, so the conversion below does not overwrite a
        // picture still waiting to be encoded.
        int rc = av_frame_make_writable(frame.get());
        if (rc < 0) return "frame not writable: " + AvErrorText(rc);
        // sws_getCachedContext either reuses the context passed in or frees it and makes another,
        // so ownership is released first. Keeping it would lead to a double free when the image
        // size changes.
        scaler.reset(sws_getCachedContext(scaler.release(), image.width, image.height, AV_PIX_FMT_RGBA, codec->width,
                                          codec->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!scaler) return "no RGBA to yuv420p converter";
        const uint8_t* src[1] = {image.pixels.data()};
        const int srcStride[1] = {image.width * 4};
        sws_scale(scaler.get(), src, srcStride, 0, image.height, frame->data, frame->linesize);
        frame->pts = nextPts++;
        return Encode(frame.get());
    }

    std::string Close() {
        // A null frame starts draining, and the held-back packets must reach the file before the
        // trailer. The trailer is attempted even if draining fails, and the first reason is the
        // one reported.
        std::string why = Encode(nullptr);
        const int rc = av_write_trailer(format.get());
        if (why.empty() && rc < 0) why = "cannot finish the mp4: " + AvErrorText(rc);
        if (format->pb != nullptr) avio_closep(&format->pb);
        return why;
    }
};

std::unique_ptr<FrameRecorder> FrameRecorder::Open(const std::filesystem::path& target, int fps, std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<FrameRecorder> {
        if (error) *error = why;
        rt::Log::Error("Recorder: " + why);
        return nullptr;
    };
    if (fps < 1 || fps > 240) return fail("frame rate " + std::to_string(fps) + " is out of range (1..240)");
    // Encoder statistics and notes are not for the app's console; warnings and errors still show.
    if (av_log_get_level() > AV_LOG_WARNING) av_log_set_level(AV_LOG_WARNING);
    std::unique_ptr<FrameRecorder> r(new FrameRecorder());
    r->fps_ = fps;
    r->path_ = target;
    std::error_code ec;
    // Tested before the extension, so a folder target wins whatever its name is.
    if (IsFolderTarget(target)) {
        r->format_ = Format::PngFolder;
        std::filesystem::create_directories(target, ec);
        if (ec || !std::filesystem::is_directory(target)) {
            return fail("cannot make the folder " + target.string() + (ec ? ": " + ec.message() : ""));
        }
        return r;
    }
    if (!HasMp4Extension(target)) {
        return fail("cannot record to " + target.string() + ": give a FILE.mp4 or a folder ending in '/'");
    }
    r->format_ = Format::Mp4;
    if (target.has_parent_path()) {
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) return fail("cannot make the folder " + target.parent_path().string() + ": " + ec.message());
    }
    return r;
}

FrameRecorder::~FrameRecorder() {
    Finish();
}

bool FrameRecorder::AddFrame(const RgbaImage& image) {
    if (failed_ || finished_) return false;
    // A bad image is refused without setting failed_, so later frames can still be recorded. The
    // cast makes the product size_t arithmetic, which avoids int overflow for large images.
    if (image.empty() || image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
        rt::Log::Error("Recorder: an empty or malformed frame was not recorded");
        return false;
    }
    if (format_ == Format::PngFolder) return AddPng(image);
    std::string why;
    if (!mp4_) {
        mp4_ = std::make_unique<Mp4Writer>();
        // Clearing the lowest bit makes the size even, as yuv420p halves the chroma planes: 1081
        // becomes 1080. A width of 1 would become 0, so 2 is the minimum.
        why = mp4_->Open(path_, std::max(2, image.width & ~1), std::max(2, image.height & ~1), fps_);
    }
    if (why.empty()) why = mp4_->Add(image);
    if (!why.empty()) {
        rt::Log::Error("Recorder: " + path_.string() + ": " + why);
        failed_ = true;
        return false;
    }
    ++frames_;
    return true;
}

bool FrameRecorder::AddPng(const RgbaImage& image) {
    char name[32];
    // Numbering starts at 1 and is padded to six digits; frame 1000000 simply gets a longer name,
    // which still fits the buffer.
    std::snprintf(name, sizeof name, "frame_%06ld.png", frames_ + 1);
    const std::filesystem::path file = path_ / name;
    if (stbi_write_png(file.c_str(), image.width, image.height, 4, image.pixels.data(), image.width * 4) == 0) {
        rt::Log::Error("Recorder: cannot write " + file.string());
        failed_ = true;
        return false;
    }
    ++frames_;
    return true;
}

bool FrameRecorder::Finish() {
    if (finished_) return !failed_;
    finished_ = true;
    // A recording that failed midway is still closed here, but a trailer without a header would be
    // invalid. With no frames added there is no writer, so no mp4 is made and the result is true.
    if (mp4_ && mp4_->headerWritten) {
        const std::string why = mp4_->Close();
        if (!why.empty()) {
            rt::Log::Error("Recorder: " + path_.string() + ": " + why);
            failed_ = true;
        }
    }
    mp4_.reset();
    if (!failed_ && frames_ > 0) {
        rt::Log::Info("Recorder: " + std::to_string(frames_) + " frames written to " + path_.string());
    }
    return !failed_;
}

}  // namespace orbisto::render

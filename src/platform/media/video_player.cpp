// VideoPlayer on FFmpeg: a worker opens, decodes and converts to RGBA ahead (and resamples the audio); the main
// thread presents by time.
#include "platform/media/video_player.h"

#include "platform/runtime/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace orbisto::media {

namespace detail {

namespace {

// Decoded frames kept ahead of presentation: enough to hide decoding jitter, small enough for 4K memory.
constexpr size_t kQueuedFrames = 4;
// Larger pictures are refused rather than allocated.
constexpr int kMaxPixels = 8192 * 8192;
// Slack after the scaler's scratch rows for the bytes its vector code may write past a row's end.
constexpr size_t kRowSpillBytes = 256;

constexpr int kAudioRate = VideoPlayer::kAudioSampleRate;
constexpr size_t kAudioChannels = VideoPlayer::kAudioChannels;
// The worker reads the file for audio while less than this is decoded and waiting.
constexpr size_t kAudioAheadFrames = kAudioRate / 2;
// Decoded audio beyond this is dropped, oldest first: a file whose audio runs far ahead of its video
// must not grow the queue without bound.
constexpr size_t kAudioQueueLimitFrames = static_cast<size_t>(kAudioRate) * 5;
// Video packets held back while reading on for audio: a bound on memory for badly interleaved files.
constexpr size_t kHeldVideoPackets = 512;
constexpr size_t kHeldVideoBytes = size_t{32} << 20;
// Chunks closer than this to where the previous one ended are joined to it (timestamps round).
constexpr int64_t kAudioJoinFrames = kAudioRate / 50;
// Audio behind the clock by more than this is skipped (the main thread stalled, or the worker did).
constexpr int64_t kAudioMaxLagFrames = kAudioRate / 10;
// Audio handed out but not taken is kept this long.
constexpr size_t kAudioUntakenFrames = kAudioRate / 2;
// Source formats the resampler is given at all.
constexpr int kMaxSourceRate = 768000;
constexpr int kMaxSourceChannels = 64;

std::string AvErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

void QuietLibraryLogOnce() {
    static std::once_flag once;
    // The player reports its own failures; FFmpeg's console chatter about damaged input is not wanted.
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScalerFree {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct ResamplerFree {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
// Owns an AVChannelLayout's possible allocation (custom layouts).
struct ChannelLayout {
    AVChannelLayout layout{};
    ChannelLayout() = default;
    ~ChannelLayout() { av_channel_layout_uninit(&layout); }
    ChannelLayout(const ChannelLayout&) = delete;
    ChannelLayout& operator=(const ChannelLayout&) = delete;
};

}  // namespace

enum class Phase : int { Idle, Preparing, Prepared, Failed };

struct DecodedFrame {
    double time = 0.0;  // presentation time in seconds since the start of the first pass
    std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// Decoded audio, resampled: interleaved stereo at kAudioRate, starting at `start` frames of that rate on the
// playback clock (which grows across loops like the pictures' times).
struct AudioChunk {
    int64_t start = 0;
    std::vector<float> samples;

    int64_t frames() const { return static_cast<int64_t>(samples.size() / kAudioChannels); }
    int64_t end() const { return start + frames(); }
};

// A decoded picture waiting for its conversion to RGBA.
struct ConvertJob {
    uint64_t sequence = 0;
    double time = 0.0;
    std::unique_ptr<AVFrame, FrameFree> picture;
};

// Shared by the main thread, the decoding thread and the converters. Fields under `mutex` unless
// atomic; the preparation results (error, size, duration) are written once before `phase` is released
// and never again.
struct Shared {
    std::atomic<Phase> phase{Phase::Idle};
    std::atomic<bool> stop{false};
    std::atomic<bool> looping{true};
    std::string path;

    std::string error;
    uint32_t width = 0;
    uint32_t height = 0;
    double duration = 0.0;
    bool hasAudio = false;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<ConvertJob> pending;                // decoded, not yet being converted
    size_t converting = 0;                         // jobs in the hands of converters
    std::map<uint64_t, DecodedFrame> converted;    // finished out of order, waiting for their turn
    uint64_t nextToPublish = 0;
    std::deque<DecodedFrame> ready;                // in presentation order, for the main thread
    std::vector<std::vector<uint8_t>> spare;       // buffers handed back by the main thread for reuse
    bool decodingEnded = false;                    // no more jobs will come
    double endTime = 0.0;                          // when ended: the time at which the last frame ends
    std::deque<AudioChunk> audio;                  // decoded audio in clock order, for the main thread
    size_t audioFrames = 0;                        // frames in `audio`

    void PushAudio(AudioChunk chunk) {
        audioFrames += static_cast<size_t>(chunk.frames());
        audio.push_back(std::move(chunk));
        while (audioFrames > kAudioQueueLimitFrames && audio.size() > 1) {
            audioFrames -= static_cast<size_t>(audio.front().frames());
            audio.pop_front();
        }
    }
    void PopAudio() {
        audioFrames -= static_cast<size_t>(audio.front().frames());
        audio.pop_front();
    }

    // Frames anywhere between the decoder and the main thread.
    size_t inFlight() const { return pending.size() + converting + converted.size() + ready.size(); }
    // True when the main thread has received every frame there will be.
    bool drained() const { return decodingEnded && pending.empty() && converting == 0 && converted.empty(); }

    std::vector<uint8_t> TakeSpare() {
        if (spare.empty()) {
            return {};
        }
        std::vector<uint8_t> buffer = std::move(spare.back());
        spare.pop_back();
        return buffer;
    }

    // Moves the converted frames that are next in order to `ready`; an empty picture (a failed
    // conversion) only takes its turn.
    void Publish() {
        for (auto it = converted.find(nextToPublish); it != converted.end(); it = converted.find(nextToPublish)) {
            if (!it->second.rgba.empty()) {
                ready.push_back(std::move(it->second));
            }
            converted.erase(it);
            ++nextToPublish;
        }
    }
};

// YUV (or whatever the decoder gives) to RGBA at the video's size, single-threaded; one per thread.
//
// The scaler's fast vector path works in blocks of pixels: at the end of a row it may write a few bytes
// past the row, and for some widths it leaves the last few pixels unwritten. So:
//  - the last rows go through a second scaler into a padded scratch buffer and are copied in, so that the
//    spill of the final row stays outside the picture (inside it, a row's spill lands in the next row,
//    which is written afterwards);
//  - when the width is not a multiple of the block, a strip at the right edge is converted again by an
//    exact (non-vector) scaler.
// The picture buffer thus has exactly width * height * 4 bytes and can be handed to a texture as it is.
class Converter {
public:
    Converter(int width, int height) : width_(width), height_(height) {}

    bool Convert(const AVFrame& picture, std::vector<uint8_t>& rgba) {
        const auto format = static_cast<AVPixelFormat>(picture.format);
        if (format_ != format || !tail_) {
            if (!Setup(picture)) {
                return false;
            }
        }
        const size_t rowBytes = static_cast<size_t>(width_) * 4;
        rgba.resize(rowBytes * static_cast<size_t>(height_));
        const int strides[4] = {width_ * 4, 0, 0, 0};
        const int bodyRows = height_ - tailRows_;
        if (bodyRows > 0) {
            uint8_t* planes[4] = {rgba.data(), nullptr, nullptr, nullptr};
            if (sws_scale(body_.get(), picture.data, picture.linesize, 0, bodyRows, planes, strides) != bodyRows) {
                return false;
            }
        }
        const uint8_t* tailSource[4] = {};
        Offset(picture, bodyRows, 0, tailSource);
        uint8_t* scratch[4] = {scratch_.data(), nullptr, nullptr, nullptr};
        if (sws_scale(tail_.get(), tailSource, picture.linesize, 0, tailRows_, scratch, strides) != tailRows_) {
            return false;
        }
        std::copy_n(scratch_.data(), rowBytes * static_cast<size_t>(tailRows_),
                    rgba.data() + rowBytes * static_cast<size_t>(bodyRows));
        if (edge_) {
            const uint8_t* edgeSource[4] = {};
            Offset(picture, 0, edgeX_, edgeSource);
            uint8_t* planes[4] = {rgba.data() + static_cast<size_t>(edgeX_) * 4, nullptr, nullptr, nullptr};
            if (sws_scale(edge_.get(), edgeSource, picture.linesize, 0, height_, planes, strides) != height_) {
                return false;
            }
        }
        return true;
    }

private:
    static constexpr int kBlockPixels = 16;

    // Plane pointers of `picture` moved to row `row` and column `column` (both on chroma boundaries).
    void Offset(const AVFrame& picture, int row, int column, const uint8_t* planes[4]) const {
        for (int plane = 0; plane < 4 && picture.data[plane] != nullptr; ++plane) {
            const bool chroma = plane == 1 || plane == 2;
            const int rows = chroma ? row >> chromaShiftY_ : row;
            const int skip = column > 0 ? av_image_get_linesize(format_, column, plane) : 0;
            planes[plane] = picture.data[plane] + static_cast<ptrdiff_t>(rows) * picture.linesize[plane] + std::max(0, skip);
        }
    }

    bool Setup(const AVFrame& picture) {
        const auto format = static_cast<AVPixelFormat>(picture.format);
        const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
        if (descriptor == nullptr) {
            return false;
        }
        format_ = format;
        chromaShiftY_ = descriptor->log2_chroma_h;
        const bool palette = (descriptor->flags & AV_PIX_FMT_FLAG_PAL) != 0;  // data[1] is a palette, not rows
        // The tail starts on a chroma row; a picture that cannot be split (too small, odd height, a
        // palette) is converted whole, exactly, through the scratch buffer.
        const int step = 1 << chromaShiftY_;
        tailRows_ = std::min(height_, 2 * step);
        if ((height_ - tailRows_) % step != 0 || palette) {
            tailRows_ = height_;
        }
        const bool exactOnly = palette || width_ < 2 * kBlockPixels;
        body_.reset(height_ > tailRows_ ? MakeScaler(picture, width_, height_ - tailRows_, exactOnly) : nullptr);
        tail_.reset(MakeScaler(picture, width_, tailRows_, exactOnly));
        scratch_.assign(static_cast<size_t>(width_) * 4 * static_cast<size_t>(tailRows_) + kRowSpillBytes, 0);
        edge_.reset();
        if (!exactOnly && width_ % kBlockPixels != 0) {
            edgeX_ = (width_ / kBlockPixels - 1) * kBlockPixels;  // on a chroma column for every subsampling
            edge_.reset(MakeScaler(picture, width_ - edgeX_, height_, true));
            if (!edge_) {
                return false;
            }
        }
        return tail_ && (body_ || height_ == tailRows_);
    }

    SwsContext* MakeScaler(const AVFrame& picture, int columns, int rows, bool exact) const {
        const int flags = SWS_BILINEAR | (exact ? SWS_ACCURATE_RND : 0);  // accurate rounding: the plain C path
        SwsContext* context = sws_getContext(columns, rows, static_cast<AVPixelFormat>(picture.format), columns, rows,
                                             AV_PIX_FMT_RGBA, flags, nullptr, nullptr, nullptr);
        if (context == nullptr) {
            return nullptr;
        }
        // Colours as the file declares them: BT.709 for HD, BT.601 otherwise; full or limited range.
        const int space = picture.colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
        const int fullRange = picture.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
        sws_setColorspaceDetails(context, sws_getCoefficients(space), fullRange, sws_getCoefficients(SWS_CS_DEFAULT),
                                 1, 0, 1 << 16, 1 << 16);
        return context;
    }

    int width_;
    int height_;
    AVPixelFormat format_ = AV_PIX_FMT_NONE;
    int chromaShiftY_ = 0;
    int tailRows_ = 0;
    int edgeX_ = 0;
    std::unique_ptr<SwsContext, ScalerFree> body_;
    std::unique_ptr<SwsContext, ScalerFree> tail_;
    std::unique_ptr<SwsContext, ScalerFree> edge_;
    std::vector<uint8_t> scratch_;
};

// Converter threads: whole pictures in parallel (conversion costs more than multi-threaded decoding).
class ConverterPool {
public:
    ConverterPool(std::shared_ptr<Shared> shared, int width, int height, size_t threads) : shared_(std::move(shared)) {
        for (size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this, width, height] { Run(width, height); });
        }
    }
    ~ConverterPool() {
        // The threads leave once stopping, or once decoding has ended and nothing is pending.
        shared_->changed.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    ConverterPool(const ConverterPool&) = delete;
    ConverterPool& operator=(const ConverterPool&) = delete;

    size_t size() const { return threads_.size(); }

private:
    void Run(int width, int height) {
        Converter converter(width, height);
        Shared& shared = *shared_;
        std::unique_lock lock(shared.mutex);
        while (true) {
            shared.changed.wait(lock, [&] {
                return shared.stop.load() || !shared.pending.empty() || shared.decodingEnded;
            });
            if (shared.stop.load() || shared.pending.empty()) {
                return;  // stopping, or decoding ended with nothing left to convert
            }
            ConvertJob job = std::move(shared.pending.front());
            shared.pending.pop_front();
            ++shared.converting;
            DecodedFrame frame{job.time, shared.TakeSpare()};
            lock.unlock();
            if (!converter.Convert(*job.picture, frame.rgba)) {
                frame.rgba.clear();
            }
            job.picture.reset();
            lock.lock();
            --shared.converting;
            shared.converted.emplace(job.sequence, std::move(frame));
            shared.Publish();
            shared.changed.notify_all();
        }
    }

    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};

size_t ConverterThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<size_t>(cores / 4u, 1u, 4u);
}

// The demuxing and decoding side; lives on the worker thread only.
class Decoder {
public:
    explicit Decoder(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    void Run() {
        std::string failure;
        if (!Open(failure) || !DecodeFirstFrame(failure)) {
            Fail(failure);
            return;
        }
        shared_->phase.store(Phase::Prepared, std::memory_order_release);
        shared_->changed.notify_all();
        ConverterPool converters(shared_, width_, height_, ConverterThreads());
        DecodeAhead(converters.size());
    }

private:
    static int Interrupt(void* opaque) {
        return static_cast<Shared*>(opaque)->stop.load(std::memory_order_relaxed) ? 1 : 0;
    }

    void Fail(const std::string& reason) {
        if (shared_->stop.load()) {
            return;  // shutting down: not a failure of the file
        }
        shared_->error = reason;
        shared_->phase.store(Phase::Failed, std::memory_order_release);
        rt::Log::Error("VideoPlayer: " + reason);
    }

    bool Open(std::string& failure) {
        const std::string& path = shared_->path;
        AVFormatContext* raw = avformat_alloc_context();
        if (raw == nullptr) {
            failure = "Cannot open " + path + ": out of memory";
            return false;
        }
        raw->interrupt_callback.callback = &Decoder::Interrupt;
        raw->interrupt_callback.opaque = shared_.get();
        // On failure avformat_open_input frees the context itself.
        const int opened = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
        if (opened < 0) {
            failure = "Cannot open " + path + ": " + AvErrorText(opened);
            return false;
        }
        format_.reset(raw);
        const int probed = avformat_find_stream_info(format_.get(), nullptr);
        if (probed < 0) {
            failure = "Cannot read " + path + ": " + AvErrorText(probed);
            return false;
        }
        const AVCodec* codec = nullptr;
        streamIndex_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (streamIndex_ < 0 || codec == nullptr) {
            failure = "No decodable video stream in " + path;
            return false;
        }
        AVStream* stream = format_->streams[streamIndex_];
        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_ || avcodec_parameters_to_context(codec_.get(), stream->codecpar) < 0) {
            failure = "Cannot set up the decoder for " + path;
            return false;
        }
        codec_->thread_count = 0;  // as many as the machine has
        codec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        const int started = avcodec_open2(codec_.get(), codec, nullptr);
        if (started < 0) {
            failure = "Cannot start the decoder for " + path + ": " + AvErrorText(started);
            return false;
        }
        timeBase_ = av_q2d(stream->time_base);
        const AVRational rate = av_guess_frame_rate(format_.get(), stream, nullptr);
        frameSeconds_ = rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : 1.0 / 30.0;
        if (stream->duration > 0) {
            announcedDuration_ = static_cast<double>(stream->duration) * timeBase_;
        } else if (format_->duration > 0) {
            announcedDuration_ = static_cast<double>(format_->duration) / AV_TIME_BASE;
        }
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!frame_ || !packet_) {
            failure = "Cannot decode " + path + ": out of memory";
            return false;
        }
        clockStart_ = stream->start_time != AV_NOPTS_VALUE ? static_cast<double>(stream->start_time) * timeBase_ : 0.0;
        OpenAudio();
        return true;
    }

    // The audio stream that goes with the video, if any; a file whose audio cannot be decoded plays silent.
    void OpenAudio() {
        const AVCodec* codec = nullptr;
        const int index = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, streamIndex_, &codec, 0);
        if (index < 0 || codec == nullptr) {
            return;
        }
        AVStream* stream = format_->streams[index];
        std::unique_ptr<AVCodecContext, CodecCloser> context(avcodec_alloc_context3(codec));
        std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
        if (!context || !frame || avcodec_parameters_to_context(context.get(), stream->codecpar) < 0 ||
            avcodec_open2(context.get(), codec, nullptr) < 0) {
            rt::Log::Info("VideoPlayer: the audio of " + shared_->path + " cannot be decoded; playing without sound");
            return;
        }
        audioIndex_ = index;
        audioTimeBase_ = av_q2d(stream->time_base);
        audioCodec_ = std::move(context);
        audioFrame_ = std::move(frame);
        shared_->hasAudio = true;
    }

    bool DecodeFirstFrame(std::string& failure) {
        const int got = NextFrame();
        if (got < 0) {
            failure = "No video frame could be decoded from " + shared_->path +
                      (got == AVERROR_EOF ? std::string() : ": " + AvErrorText(got));
            return false;
        }
        const int w = frame_->width;
        const int h = frame_->height;
        if (w <= 0 || h <= 0 || av_image_check_size(static_cast<unsigned>(w), static_cast<unsigned>(h), 0, nullptr) < 0 ||
            static_cast<int64_t>(w) * h > kMaxPixels) {
            failure = "Unsupported picture size " + std::to_string(w) + "x" + std::to_string(h) + " in " + shared_->path;
            return false;
        }
        width_ = w;
        height_ = h;
        shared_->width = static_cast<uint32_t>(w);
        shared_->height = static_cast<uint32_t>(h);
        shared_->duration = announcedDuration_;
        DecodedFrame first{FrameTime(), {}};
        Converter converter(w, h);
        if (!converter.Convert(*frame_, first.rgba)) {
            failure = "Cannot convert the pictures of " + shared_->path + " to RGBA";
            return false;
        }
        std::lock_guard lock(shared_->mutex);
        shared_->ready.push_back(std::move(first));
        shared_->nextToPublish = nextSequence_ = 1;
        return true;
    }

    // Decodes and hands pictures to the converters until stopped; loops or ends at the end of the file.
    void DecodeAhead(size_t converters) {
        while (!shared_->stop.load()) {
            const Work work = WaitForWork(converters);
            if (work == Work::Stop) {
                return;
            }
            if (work == Work::Audio) {
                ReadPacket();
                continue;
            }
            const int got = NextFrame();
            if (got == 0) {
                if (frame_->width != width_ || frame_->height != height_) {
                    continue;  // a picture of another size mid-stream is not shown
                }
                ConvertJob job{nextSequence_++, FrameTime(), std::unique_ptr<AVFrame, FrameFree>(av_frame_clone(frame_.get()))};
                if (!job.picture) {
                    --nextSequence_;
                    continue;
                }
                {
                    std::lock_guard lock(shared_->mutex);
                    shared_->pending.push_back(std::move(job));
                }
                shared_->changed.notify_all();
                continue;
            }
            // End of the file, or a decoding error that ends this pass.
            if (!shared_->looping.load() || framesThisPass_ == 0 || !Rewind()) {
                End();
                return;
            }
        }
    }

    // 0 with a frame in frame_, AVERROR_EOF at the end of the stream, another negative code on failure.
    int NextFrame() {
        while (true) {
            const int received = avcodec_receive_frame(codec_.get(), frame_.get());
            if (received == 0) {
                return 0;
            }
            if (received != AVERROR(EAGAIN)) {
                return received;
            }
            if (draining_) {
                return AVERROR_EOF;
            }
            while (videoPackets_.empty() && !demuxEnded_) {
                ReadPacket();
            }
            if (videoPackets_.empty()) {
                if (readError_ == AVERROR_EXIT) {
                    return readError_;  // interrupted: shutting down
                }
                // End of the file (or an unreadable rest): drain what the decoder still holds.
                avcodec_send_packet(codec_.get(), nullptr);
                draining_ = true;
                continue;
            }
            std::unique_ptr<AVPacket, PacketFree> packet = std::move(videoPackets_.front());
            videoPackets_.pop_front();
            videoPacketBytes_ -= static_cast<size_t>(packet->size);
            // A damaged packet is skipped; the decoder conceals what it can.
            avcodec_send_packet(codec_.get(), packet.get());
        }
    }

    // Reads the next packet of the file: audio is decoded at once, video is held for the video decoder, the
    // rest is dropped. At the end of the file (or on a read error) sets demuxEnded_ and drains the audio.
    void ReadPacket() {
        const int read = av_read_frame(format_.get(), packet_.get());
        if (read < 0) {
            demuxEnded_ = true;
            readError_ = read;
            if (audioCodec_ && read != AVERROR_EXIT) {
                DecodeAudio(nullptr);
            }
            return;
        }
        if (packet_->stream_index == streamIndex_) {
            std::unique_ptr<AVPacket, PacketFree> held(av_packet_alloc());
            if (held) {
                av_packet_move_ref(held.get(), packet_.get());
                videoPacketBytes_ += static_cast<size_t>(held->size);
                videoPackets_.push_back(std::move(held));
            }
        } else if (packet_->stream_index == audioIndex_) {
            DecodeAudio(packet_.get());
        }
        av_packet_unref(packet_.get());
    }

    // Decodes one audio packet (null: the end of the stream, flushing decoder and resampler).
    void DecodeAudio(const AVPacket* packet) {
        if (avcodec_send_packet(audioCodec_.get(), packet) < 0 && packet != nullptr) {
            return;  // a damaged packet is skipped
        }
        while (avcodec_receive_frame(audioCodec_.get(), audioFrame_.get()) == 0) {
            Resample(audioFrame_.get());
        }
        if (packet == nullptr) {
            Resample(nullptr);
        }
    }

    // Makes the resampler match the frame's format; false for a format it is not given.
    bool EnsureResampler(const AVFrame& frame) {
        const auto format = static_cast<AVSampleFormat>(frame.format);
        const int channels = frame.ch_layout.nb_channels;
        if (frame.sample_rate <= 0 || frame.sample_rate > kMaxSourceRate || channels <= 0 ||
            channels > kMaxSourceChannels || av_get_bytes_per_sample(format) <= 0) {
            return false;
        }
        if (resampler_ && format == resamplerFormat_ && frame.sample_rate == resamplerRate_ &&
            av_channel_layout_compare(&frame.ch_layout, &resamplerLayout_.layout) == 0) {
            return true;
        }
        resampler_.reset();
        av_channel_layout_uninit(&resamplerLayout_.layout);
        ChannelLayout input;
        if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_default(&input.layout, channels);  // a count only: assume the usual layout
        } else if (av_channel_layout_copy(&input.layout, &frame.ch_layout) < 0) {
            return false;
        }
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        SwrContext* raw = nullptr;
        if (swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_FLT, kAudioRate, &input.layout, format, frame.sample_rate, 0,
                                nullptr) < 0) {
            swr_free(&raw);
            return false;
        }
        std::unique_ptr<SwrContext, ResamplerFree> resampler(raw);
        if (swr_init(resampler.get()) < 0 || av_channel_layout_copy(&resamplerLayout_.layout, &frame.ch_layout) < 0) {
            return false;
        }
        resampler_ = std::move(resampler);
        resamplerFormat_ = format;
        resamplerRate_ = frame.sample_rate;
        return true;
    }

    // Resamples a decoded frame (null: what the resampler still holds) and queues it on the playback clock.
    void Resample(const AVFrame* frame) {
        if (frame != nullptr && !EnsureResampler(*frame)) {
            return;
        }
        if (!resampler_) {
            return;
        }
        const int inputFrames = frame != nullptr ? frame->nb_samples : 0;
        const int capacity = swr_get_out_samples(resampler_.get(), inputFrames);
        if (capacity <= 0) {
            return;
        }
        AudioChunk chunk;
        chunk.samples.resize(static_cast<size_t>(capacity) * kAudioChannels);
        uint8_t* output[1] = {reinterpret_cast<uint8_t*>(chunk.samples.data())};
        const int converted =
            swr_convert(resampler_.get(), output, capacity, frame != nullptr ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                        inputFrames);
        if (converted <= 0) {
            return;
        }
        chunk.samples.resize(static_cast<size_t>(converted) * kAudioChannels);
        chunk.start = AudioStart(frame);
        nextAudioFrame_ = chunk.end();
        std::lock_guard lock(shared_->mutex);
        shared_->PushAudio(std::move(chunk));
    }

    // Where a chunk decoded from `frame` starts on the playback clock, in output frames.
    int64_t AudioStart(const AVFrame* frame) const {
        const int64_t pts = frame != nullptr ? frame->best_effort_timestamp : AV_NOPTS_VALUE;
        if (pts == AV_NOPTS_VALUE) {
            return nextAudioFrame_ ? *nextAudioFrame_ : std::llround(passOffset_ * kAudioRate);
        }
        const double time = passOffset_ + static_cast<double>(pts) * audioTimeBase_ - clockStart_;
        const int64_t start = std::llround(time * kAudioRate);
        // Consecutive frames join without the rounding of their timestamps leaving clicks.
        if (nextAudioFrame_ && std::llabs(start - *nextAudioFrame_) <= kAudioJoinFrames) {
            return *nextAudioFrame_;
        }
        return start;
    }

    bool Rewind() {
        AVStream* stream = format_->streams[streamIndex_];
        const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        if (av_seek_frame(format_.get(), streamIndex_, start, AVSEEK_FLAG_BACKWARD) < 0) {
            return false;
        }
        avcodec_flush_buffers(codec_.get());
        draining_ = false;
        videoPackets_.clear();
        videoPacketBytes_ = 0;
        demuxEnded_ = false;
        readError_ = 0;
        if (audioCodec_) {
            avcodec_flush_buffers(audioCodec_.get());
            if (resampler_ && swr_init(resampler_.get()) < 0) {  // a fresh start for the next pass
                resampler_.reset();
            }
            nextAudioFrame_.reset();
        }
        // The next pass starts where this one ended, so that time keeps growing across loops.
        passOffset_ = std::max(passOffset_ + frameSeconds_, passEnd_);
        framesThisPass_ = 0;
        return true;
    }

    double FrameTime() {
        const int64_t pts = frame_->best_effort_timestamp;
        double relative = 0.0;
        if (pts != AV_NOPTS_VALUE) {
            if (firstPts_ == AV_NOPTS_VALUE) {
                firstPts_ = pts;
            }
            relative = static_cast<double>(pts - firstPts_) * timeBase_;
        } else {
            relative = static_cast<double>(framesThisPass_) * frameSeconds_;
        }
        const double time = passOffset_ + std::max(0.0, relative);
        const double length = frame_->pkt_duration > 0 ? static_cast<double>(frame_->pkt_duration) * timeBase_
                                                       : frameSeconds_;
        passEnd_ = std::max(passEnd_, time + length);
        ++framesThisPass_;
        return time;
    }

    enum class Work { Stop, Pictures, Audio };

    // Waits until there is room for another picture, or the audio runs low while the pictures are full.
    Work WaitForWork(size_t converters) {
        std::unique_lock lock(shared_->mutex);
        Work work = Work::Stop;
        shared_->changed.wait(lock, [&] {
            if (shared_->stop.load()) {
                work = Work::Stop;
            } else if (shared_->inFlight() < kQueuedFrames + converters) {
                work = Work::Pictures;
            } else if (audioCodec_ && !demuxEnded_ && shared_->audioFrames < kAudioAheadFrames &&
                       videoPackets_.size() < kHeldVideoPackets && videoPacketBytes_ < kHeldVideoBytes) {
                work = Work::Audio;
            } else {
                return false;
            }
            return true;
        });
        return work;
    }

    void End() {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->decodingEnded = true;
            shared_->endTime = passEnd_;
        }
        shared_->changed.notify_all();
    }

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<AVFormatContext, FormatCloser> format_;
    std::unique_ptr<AVCodecContext, CodecCloser> codec_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    std::deque<std::unique_ptr<AVPacket, PacketFree>> videoPackets_;  // read, not yet sent to the decoder
    size_t videoPacketBytes_ = 0;
    bool demuxEnded_ = false;
    int readError_ = 0;
    int streamIndex_ = -1;
    // Audio: absent when the file has none that decodes.
    std::unique_ptr<AVCodecContext, CodecCloser> audioCodec_;
    std::unique_ptr<AVFrame, FrameFree> audioFrame_;
    std::unique_ptr<SwrContext, ResamplerFree> resampler_;
    AVSampleFormat resamplerFormat_ = AV_SAMPLE_FMT_NONE;
    int resamplerRate_ = 0;
    ChannelLayout resamplerLayout_;
    int audioIndex_ = -1;
    double audioTimeBase_ = 0.0;
    std::optional<int64_t> nextAudioFrame_;  // where the last chunk of this pass ended
    double clockStart_ = 0.0;                // the video stream's start time: 0 on the playback clock
    int width_ = 0;
    int height_ = 0;
    double timeBase_ = 0.0;
    double frameSeconds_ = 1.0 / 30.0;
    double announcedDuration_ = 0.0;
    bool draining_ = false;
    int64_t firstPts_ = AV_NOPTS_VALUE;
    double passOffset_ = 0.0;
    double passEnd_ = 0.0;
    int framesThisPass_ = 0;
    uint64_t nextSequence_ = 0;
};

// Main-thread side of the player.
struct PlayerState {
    std::string url;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::thread worker;

    rt::TexturePtr texture;
    bool playing = false;
    bool looping = true;
    bool anchorPending = true;  // the next Update() sets the reference time instead of advancing
    bool finished = false;      // a non-looping pass reached its end
    double lastNow = 0.0;
    double position = 0.0;
    // The picture on show: after a swap it lives in the texture alone, otherwise in `held`.
    bool hasPicture = false;
    bool pictureInTexture = false;
    std::vector<uint8_t> held;
    uint64_t presented = 0;
    double presentedTime = -1.0;
    // Audio: the next frame to hand out on the playback clock, and what was handed out and not yet taken.
    int64_t audioCursor = 0;
    bool gatherAudio = false;  // someone takes the audio
    std::vector<float> untaken;
    double untakenStart = 0.0;

    ~PlayerState() { StopWorker(); }

    void StopWorker() {
        shared->stop.store(true);
        {
            std::lock_guard lock(shared->mutex);  // pairs with the worker's wait
        }
        shared->changed.notify_all();
        if (worker.joinable()) {
            worker.join();
        }
    }

    // Back to a fresh, unprepared state for the same URL, keeping texture and settings.
    void Reset() {
        StopWorker();
        shared = std::make_shared<Shared>();
        shared->looping.store(looping);
        playing = false;
        anchorPending = true;
        finished = false;
        position = 0.0;
        hasPicture = false;
        pictureInTexture = false;
        held.clear();
        audioCursor = 0;
        untaken.clear();
    }

    // Hands out the audio of the clock from audioCursor up to `until` (frames at kAudioRate): decoded audio
    // where there is some, silence over gaps in it. Stops early where the worker has not decoded that far.
    void HandOutAudio(int64_t until) {
        std::lock_guard lock(shared->mutex);
        auto& queue = shared->audio;
        while (audioCursor < until && !queue.empty()) {
            const AudioChunk& chunk = queue.front();
            if (chunk.end() <= audioCursor) {
                shared->PopAudio();  // passed over, or overlapping what was handed out
                continue;
            }
            if (chunk.start > audioCursor) {
                const int64_t silence = std::min(chunk.start, until) - audioCursor;
                AppendAudio(nullptr, static_cast<size_t>(silence));
                audioCursor += silence;
                continue;
            }
            const int64_t count = std::min(chunk.end(), until) - audioCursor;
            AppendAudio(chunk.samples.data() + static_cast<size_t>(audioCursor - chunk.start) * kAudioChannels,
                        static_cast<size_t>(count));
            audioCursor += count;
            if (audioCursor >= chunk.end()) {
                shared->PopAudio();
            }
        }
        shared->changed.notify_all();  // the worker may be waiting for the audio to run low
    }

    // Appends `frames` of audio (null: silence) to what is waiting to be taken.
    void AppendAudio(const float* samples, size_t frames) {
        if (!gatherAudio || frames == 0) {
            return;
        }
        if (untaken.empty()) {
            untakenStart = static_cast<double>(audioCursor) / kAudioRate;
        }
        if (samples != nullptr) {
            untaken.insert(untaken.end(), samples, samples + frames * kAudioChannels);
        } else {
            untaken.resize(untaken.size() + frames * kAudioChannels, 0.0f);
        }
        const size_t limit = kAudioUntakenFrames * kAudioChannels;
        if (untaken.size() > limit) {
            const size_t excess = untaken.size() - limit;
            untaken.erase(untaken.begin(), untaken.begin() + static_cast<ptrdiff_t>(excess));
            untakenStart += static_cast<double>(excess / kAudioChannels) / kAudioRate;
        }
    }

    void StartWorker() {
        shared->path = url;
        shared->phase.store(Phase::Preparing);
        worker = std::thread([shared = shared] {
            Decoder decoder(shared);
            decoder.Run();
        });
    }

    size_t PictureBytes() const { return static_cast<size_t>(shared->width) * shared->height * 4; }

    // Hands a buffer of the picture's size back to the converters.
    void Recycle(std::vector<uint8_t> buffer) {
        if (buffer.size() != PictureBytes()) {
            return;
        }
        std::lock_guard lock(shared->mutex);
        if (shared->spare.size() < kQueuedFrames + 2) {
            shared->spare.push_back(std::move(buffer));
        }
    }

    // Shows a new picture: swapped into a texture of the video's size (no copy), otherwise kept and copied.
    void Present(std::vector<uint8_t> picture) {
        const int w = static_cast<int>(shared->width);
        const int h = static_cast<int>(shared->height);
        hasPicture = true;
        ++presented;
        if (texture && texture->width() == w && texture->height() == h && texture->pixels().size() == picture.size()) {
            texture->SwapPixels(picture);
            Recycle(std::move(picture));  // the texture's previous picture
            Recycle(std::move(held));
            held.clear();
            pictureInTexture = true;
            return;
        }
        Recycle(std::move(held));
        held = std::move(picture);
        pictureInTexture = false;
        if (texture) {
            texture->SetPixels(w, h, held);
        }
    }

    // Gives a newly set texture the picture on show.
    void MoveTo(rt::TexturePtr next) {
        rt::TexturePtr previous = std::exchange(texture, std::move(next));
        if (!hasPicture) {
            return;
        }
        const std::vector<uint8_t>* picture = pictureInTexture ? (previous ? &previous->pixels() : nullptr) : &held;
        if (picture == nullptr || picture->size() != PictureBytes()) {
            hasPicture = false;  // the old texture was changed behind our back; the next frame shows again
            return;
        }
        if (!texture) {
            if (pictureInTexture) {
                held = *picture;
                pictureInTexture = false;
            }
            return;
        }
        const int w = static_cast<int>(shared->width);
        const int h = static_cast<int>(shared->height);
        if (texture->width() == w && texture->height() == h) {
            texture->Write(picture->data(), picture->size());
        } else {
            texture->SetPixels(w, h, *picture);
        }
        ++presented;
    }
};

}  // namespace detail

using detail::Phase;

VideoPlayer::VideoPlayer() : state_(std::make_unique<detail::PlayerState>()) { detail::QuietLibraryLogOnce(); }

VideoPlayer::~VideoPlayer() = default;

VideoPlayer::VideoPlayer(VideoPlayer&& other) noexcept
    : state_(std::exchange(other.state_, std::make_unique<detail::PlayerState>())) {}

VideoPlayer& VideoPlayer::operator=(VideoPlayer&& other) noexcept {
    if (this != &other) {
        state_ = std::exchange(other.state_, std::make_unique<detail::PlayerState>());
    }
    return *this;
}

void VideoPlayer::SetUrl(std::string path) {
    state_->Reset();
    state_->url = std::move(path);
}

const std::string& VideoPlayer::url() const { return state_->url; }

void VideoPlayer::Prepare() {
    auto& s = *state_;
    if (s.shared->phase.load() != Phase::Idle) {
        return;
    }
    if (s.url.empty()) {
        s.shared->error = "No video URL set";
        s.shared->phase.store(Phase::Failed);
        rt::Log::Error("VideoPlayer: Prepare() without a URL");
        return;
    }
    s.StartWorker();
}

bool VideoPlayer::isPreparing() const { return state_->shared->phase.load(std::memory_order_acquire) == Phase::Preparing; }

bool VideoPlayer::isPrepared() const { return state_->shared->phase.load(std::memory_order_acquire) == Phase::Prepared; }

bool VideoPlayer::preparationFailed() const {
    return state_->shared->phase.load(std::memory_order_acquire) == Phase::Failed;
}

const std::string& VideoPlayer::error() const {
    static const std::string none;
    return preparationFailed() ? state_->shared->error : none;
}

uint32_t VideoPlayer::width() const { return isPrepared() ? state_->shared->width : 0; }

uint32_t VideoPlayer::height() const { return isPrepared() ? state_->shared->height : 0; }

double VideoPlayer::duration() const { return isPrepared() ? state_->shared->duration : 0.0; }

void VideoPlayer::SetTargetTexture(rt::TexturePtr texture) { state_->MoveTo(std::move(texture)); }

const rt::TexturePtr& VideoPlayer::targetTexture() const { return state_->texture; }

void VideoPlayer::Play() {
    auto& s = *state_;
    if (s.finished) {
        // Played to the end without looping: play again from the start.
        s.Reset();
    }
    if (s.shared->phase.load() == Phase::Idle && !s.url.empty()) {
        Prepare();
    }
    if (!s.playing) {
        s.playing = true;
        s.anchorPending = true;
    }
}

void VideoPlayer::Pause() { state_->playing = false; }

bool VideoPlayer::isPlaying() const { return state_->playing; }

bool VideoPlayer::isLooping() const { return state_->looping; }

void VideoPlayer::SetLooping(bool looping) {
    state_->looping = looping;
    state_->shared->looping.store(looping);
}

void VideoPlayer::Update(double nowSeconds) {
    auto& s = *state_;
    if (!isPrepared()) {
        s.lastNow = nowSeconds;
        return;
    }
    if (s.playing) {
        if (s.anchorPending) {
            s.anchorPending = false;
        } else {
            s.position += std::max(0.0, nowSeconds - s.lastNow);
        }
    }
    s.lastNow = nowSeconds;

    std::optional<detail::DecodedFrame> due;
    bool ended = false;
    double endTime = 0.0;
    {
        std::lock_guard lock(s.shared->mutex);
        auto& ready = s.shared->ready;
        // The latest frame that is due; frames passed over go back as spare buffers. The first frame is
        // shown even before its time.
        while (!ready.empty() && (ready.front().time <= s.position + 1e-9 || (!s.hasPicture && !due))) {
            if (due && s.shared->spare.size() < detail::kQueuedFrames + 2) {
                s.shared->spare.push_back(std::move(due->rgba));
            }
            due = std::move(ready.front());
            ready.pop_front();
        }
        ended = s.shared->drained() && ready.empty();
        endTime = s.shared->endTime;
    }
    if (due) {
        s.shared->changed.notify_all();
        s.presentedTime = due->time;
        s.Present(std::move(due->rgba));
    }
    if (s.playing && ended && s.position >= endTime) {
        // Only a pass without looping (or an unreadable rest of the file) ends.
        s.playing = false;
        s.finished = true;
        s.position = endTime;
    }
    if (s.playing && s.shared->hasAudio) {
        const auto now = static_cast<int64_t>(std::llround(s.position * kAudioSampleRate));
        if (s.audioCursor < now - detail::kAudioMaxLagFrames) {
            s.audioCursor = now;  // fell behind the clock: skip rather than play late
        }
        s.HandOutAudio(now + static_cast<int64_t>(std::llround(kAudioLeadSeconds * kAudioSampleRate)));
    }
}

double VideoPlayer::time() const { return state_->position; }

double VideoPlayer::presentedFrameTime() const { return state_->presentedTime; }

uint64_t VideoPlayer::framesPresented() const { return state_->presented; }

bool VideoPlayer::hasAudio() const { return isPrepared() && state_->shared->hasAudio; }

size_t VideoPlayer::TakeAudio(std::vector<float>& out, double* startTime) {
    auto& s = *state_;
    s.gatherAudio = true;
    const size_t frames = s.untaken.size() / detail::kAudioChannels;
    if (frames == 0) {
        return 0;
    }
    if (startTime != nullptr) {
        *startTime = s.untakenStart;
    }
    out.insert(out.end(), s.untaken.begin(), s.untaken.end());
    s.untaken.clear();
    return frames;
}

}  // namespace orbisto::media

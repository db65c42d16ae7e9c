// VideoPlayer on FFmpeg: a worker opens, decodes and converts to RGBA ahead; the main thread presents by time.
#include "platform/media/video_player.h"

#include "platform/runtime/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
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
// The scaler's vector code may write a few pixels past the end of a row whose width is not a multiple of
// 16; the rows that follow are written after it, and the last one spills into this slack.
constexpr size_t kRowSpillBytes = 256;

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

int ScalerThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores / 2u, 1u, 8u));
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

}  // namespace

enum class Phase : int { Idle, Preparing, Prepared, Failed };

struct DecodedFrame {
    double time = 0.0;  // presentation time in seconds since the start of the first pass
    std::vector<uint8_t> rgba;  // width * height * 4 bytes of picture, then kRowSpillBytes of slack
};

// Shared by the main thread and the worker. Fields under `mutex` unless atomic; the preparation
// results (error, size, duration) are written once before `phase` is released and never again.
struct Shared {
    std::atomic<Phase> phase{Phase::Idle};
    std::atomic<bool> stop{false};
    std::atomic<bool> looping{true};
    std::string path;

    std::string error;
    uint32_t width = 0;
    uint32_t height = 0;
    double duration = 0.0;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<DecodedFrame> ready;
    std::vector<std::vector<uint8_t>> spare;  // buffers handed back by the main thread for reuse
    bool ended = false;                       // the worker will deliver no more frames
    double endTime = 0.0;                     // when ended: the time at which the last frame ends
};

// The decoding side; lives on the worker thread only.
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
        DecodeAhead();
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
        return true;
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
        std::vector<uint8_t> rgba;
        if (!Convert(rgba)) {
            failure = "Cannot convert the pictures of " + shared_->path + " to RGBA";
            return false;
        }
        Push(std::move(rgba), FrameTime());
        return true;
    }

    // Decodes, converts and queues frames until stopped; loops or ends at the end of the file.
    void DecodeAhead() {
        while (!shared_->stop.load()) {
            if (!WaitForRoom()) {
                return;
            }
            const int got = NextFrame();
            if (got == 0) {
                if (frame_->width != width_ || frame_->height != height_) {
                    continue;  // a picture of another size mid-stream: not shown at the video's size
                }
                std::vector<uint8_t> rgba = TakeSpareBuffer();
                if (Convert(rgba)) {
                    Push(std::move(rgba), FrameTime());
                }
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
            const int read = av_read_frame(format_.get(), packet_.get());
            if (read < 0) {
                if (read == AVERROR_EXIT) {
                    return read;  // interrupted: shutting down
                }
                // End of the file (or an unreadable rest): drain what the decoder still holds.
                avcodec_send_packet(codec_.get(), nullptr);
                draining_ = true;
                continue;
            }
            if (packet_->stream_index == streamIndex_) {
                // A damaged packet is skipped; the decoder conceals what it can.
                avcodec_send_packet(codec_.get(), packet_.get());
            }
            av_packet_unref(packet_.get());
        }
    }

    bool Rewind() {
        AVStream* stream = format_->streams[streamIndex_];
        const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        if (av_seek_frame(format_.get(), streamIndex_, start, AVSEEK_FLAG_BACKWARD) < 0) {
            return false;
        }
        avcodec_flush_buffers(codec_.get());
        draining_ = false;
        // The next pass starts where this one ended, so that time keeps growing across loops.
        passOffset_ = std::max(passOffset_ + frameSeconds_, passEnd_);
        framesThisPass_ = 0;
        return true;
    }

    double FrameTime() {
        int64_t pts = frame_->best_effort_timestamp;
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

    bool Convert(std::vector<uint8_t>& rgba) {
        const auto format = static_cast<AVPixelFormat>(frame_->format);
        if (!scaler_ || scalerFormat_ != format) {
            scaler_.reset(MakeScaler(format));
            scalerFormat_ = format;
            if (!scaler_) {
                return false;
            }
        }
        rgba.resize(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4 + kRowSpillBytes);
        std::unique_ptr<AVFrame, FrameFree> target(av_frame_alloc());
        if (!target) {
            return false;
        }
        // The scaler writes straight into `rgba`: a buffer reference that does not own the memory
        // (without one, the scaler would allocate its own picture).
        target->buf[0] = av_buffer_create(rgba.data(), rgba.size(), [](void*, uint8_t*) {}, nullptr, 0);
        if (target->buf[0] == nullptr) {
            return false;
        }
        target->format = AV_PIX_FMT_RGBA;
        target->width = width_;
        target->height = height_;
        target->data[0] = rgba.data();
        target->linesize[0] = width_ * 4;
        return sws_scale_frame(scaler_.get(), target.get(), frame_.get()) >= 0;
    }

    SwsContext* MakeScaler(AVPixelFormat format) const {
        SwsContext* context = sws_alloc_context();
        if (context == nullptr) {
            return nullptr;
        }
        av_opt_set_int(context, "srcw", width_, 0);
        av_opt_set_int(context, "srch", height_, 0);
        av_opt_set_int(context, "src_format", format, 0);
        av_opt_set_int(context, "dstw", width_, 0);
        av_opt_set_int(context, "dsth", height_, 0);
        av_opt_set_int(context, "dst_format", AV_PIX_FMT_RGBA, 0);
        av_opt_set_int(context, "sws_flags", SWS_BILINEAR, 0);
        // Slices in parallel only when rows end on a 16-pixel boundary: otherwise a slice's spill past its
        // last row would race with the slice that writes the next row.
        av_opt_set_int(context, "threads", width_ % 16 == 0 ? ScalerThreads() : 1, 0);
        if (sws_init_context(context, nullptr, nullptr) < 0) {
            sws_freeContext(context);
            return nullptr;
        }
        // Picture colours as the file declares them: BT.709 for HD, BT.601 otherwise; full or limited range.
        const int space = frame_->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
        const int fullRange = frame_->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
        const int* coefficients = sws_getCoefficients(space);
        sws_setColorspaceDetails(context, coefficients, fullRange, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                                 1 << 16, 1 << 16);
        return context;
    }

    bool WaitForRoom() {
        std::unique_lock lock(shared_->mutex);
        shared_->changed.wait(lock, [&] { return shared_->stop.load() || shared_->ready.size() < kQueuedFrames; });
        return !shared_->stop.load();
    }

    std::vector<uint8_t> TakeSpareBuffer() {
        std::lock_guard lock(shared_->mutex);
        if (shared_->spare.empty()) {
            return {};
        }
        std::vector<uint8_t> buffer = std::move(shared_->spare.back());
        shared_->spare.pop_back();
        return buffer;
    }

    void Push(std::vector<uint8_t> rgba, double time) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->ready.push_back({time, std::move(rgba)});
        }
        shared_->changed.notify_all();
    }

    void End() {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->ended = true;
            shared_->endTime = passEnd_;
        }
        shared_->changed.notify_all();
    }

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<AVFormatContext, FormatCloser> format_;
    std::unique_ptr<AVCodecContext, CodecCloser> codec_;
    std::unique_ptr<AVFrame, FrameFree> frame_;
    std::unique_ptr<AVPacket, PacketFree> packet_;
    std::unique_ptr<SwsContext, ScalerFree> scaler_;
    AVPixelFormat scalerFormat_ = AV_PIX_FMT_NONE;
    int streamIndex_ = -1;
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
};

// Main-thread side of the player.
struct PlayerState {
    std::string url;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::thread worker;

    rt::TexturePtr texture;
    bool textureStale = false;  // the texture changed and has not received the current frame yet
    bool playing = false;
    bool looping = true;
    bool anchorPending = true;  // the next Update() sets the reference time instead of advancing
    bool finished = false;      // a non-looping pass reached its end
    double lastNow = 0.0;
    double position = 0.0;
    bool hasCurrent = false;
    DecodedFrame current;
    uint64_t presented = 0;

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
        hasCurrent = false;
        current = {};
    }

    void StartWorker() {
        shared->path = url;
        shared->phase.store(Phase::Preparing);
        worker = std::thread([shared = shared] {
            Decoder decoder(shared);
            decoder.Run();
        });
    }

    void WriteCurrent() {
        if (!texture || !hasCurrent) {
            return;
        }
        const int w = static_cast<int>(shared->width);
        const int h = static_cast<int>(shared->height);
        const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
        if (current.rgba.size() < bytes) {
            return;
        }
        if (texture->width() == w && texture->height() == h) {
            texture->Write(current.rgba.data(), bytes);
        } else {
            texture->SetPixels(w, h, std::vector<uint8_t>(current.rgba.begin(), current.rgba.begin() + static_cast<std::ptrdiff_t>(bytes)));
        }
        textureStale = false;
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

void VideoPlayer::SetTargetTexture(rt::TexturePtr texture) {
    auto& s = *state_;
    s.texture = std::move(texture);
    s.textureStale = true;
    if (isPrepared()) {
        s.WriteCurrent();
    }
}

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

    bool fresh = false;
    bool ended = false;
    double endTime = 0.0;
    {
        std::lock_guard lock(s.shared->mutex);
        auto& ready = s.shared->ready;
        // Take the latest frame that is due; the first frame is shown even before its time.
        while (!ready.empty() && (ready.front().time <= s.position + 1e-9 || !s.hasCurrent)) {
            if (s.hasCurrent && s.shared->spare.size() < 2) {
                s.shared->spare.push_back(std::move(s.current.rgba));
            }
            s.current = std::move(ready.front());
            ready.pop_front();
            s.hasCurrent = true;
            fresh = true;
        }
        ended = s.shared->ended && ready.empty();
        endTime = s.shared->endTime;
    }
    if (fresh) {
        s.shared->changed.notify_all();
    }
    if (s.playing && ended && s.position >= endTime) {
        // Only a pass without looping (or an unreadable rest of the file) ends.
        s.playing = false;
        s.finished = true;
        s.position = endTime;
    }
    if (fresh || s.textureStale) {
        s.WriteCurrent();
    }
}

double VideoPlayer::time() const { return state_->position; }

uint64_t VideoPlayer::framesPresented() const { return state_->presented; }

}  // namespace orbisto::media

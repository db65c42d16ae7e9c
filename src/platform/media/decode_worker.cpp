// Video decoding on libavcodec, ahead of presentation, with looping.
#include "platform/media/decode_worker.h"

#include "platform/media/audio_decoder.h"
#include "platform/media/converter_pool.h"
#include "platform/media/media_demuxer.h"
#include "platform/media/rgba_converter.h"
#include "platform/runtime/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace orbisto::media::detail {

namespace {

// Larger pictures are refused rather than allocated.
constexpr int kMaxPixels = 8192 * 8192;
// The worker reads the file for audio while less than this is decoded and waiting.
constexpr size_t kAudioAheadFrames = kAudioRate / 2;

// The decoding side; lives on the worker thread only.
class DecodeWorker {
public:
    explicit DecodeWorker(std::shared_ptr<Shared> shared)
        : shared_(std::move(shared)), audio_(*shared_), demuxer_(*shared_, audio_) {}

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
    enum class Work { Stop, Pictures, Audio };

    void Fail(const std::string& reason) {
        if (shared_->stop.load()) {
            return;  // shutting down: not a failure of the file
        }
        // Logged before it is published: whoever sees the failure finds it in the log too.
        rt::Log::Error("VideoPlayer: " + reason);
        shared_->error = reason;
        shared_->phase.store(Phase::Failed, std::memory_order_release);
    }

    bool Open(std::string& failure) {
        if (!demuxer_.Open(failure)) {
            return false;
        }
        const std::string& path = shared_->path;
        AVStream& stream = demuxer_.videoStream();
        const AVCodec* codec = demuxer_.videoCodec();
        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_ || avcodec_parameters_to_context(codec_.get(), stream.codecpar) < 0) {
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
        timeBase_ = av_q2d(stream.time_base);
        const AVRational rate = av_guess_frame_rate(&demuxer_.format(), &stream, nullptr);
        frameSeconds_ = rate.num > 0 && rate.den > 0 ? av_q2d(av_inv_q(rate)) : 1.0 / 30.0;
        if (stream.duration > 0) {
            announcedDuration_ = static_cast<double>(stream.duration) * timeBase_;
        } else if (demuxer_.format().duration > 0) {
            announcedDuration_ = static_cast<double>(demuxer_.format().duration) / AV_TIME_BASE;
        }
        frame_.reset(av_frame_alloc());
        if (!frame_) {
            failure = "Cannot decode " + path + ": out of memory";
            return false;
        }
        const double clockStart =
            stream.start_time != AV_NOPTS_VALUE ? static_cast<double>(stream.start_time) * timeBase_ : 0.0;
        shared_->hasAudio = audio_.Open(demuxer_.format(), demuxer_.videoIndex(), clockStart);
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
        if (w <= 0 || h <= 0 ||
            av_image_check_size(static_cast<unsigned>(w), static_cast<unsigned>(h), 0, nullptr) < 0 ||
            static_cast<int64_t>(w) * h > kMaxPixels) {
            failure =
                "Unsupported picture size " + std::to_string(w) + "x" + std::to_string(h) + " in " + shared_->path;
            return false;
        }
        width_ = w;
        height_ = h;
        shared_->width = static_cast<uint32_t>(w);
        shared_->height = static_cast<uint32_t>(h);
        shared_->duration = announcedDuration_;
        DecodedFrame first{FrameTime(), {}};
        RgbaConverter converter(w, h);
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
                demuxer_.ReadPacket();
                continue;
            }
            const int got = NextFrame();
            if (got == 0) {
                if (frame_->width != width_ || frame_->height != height_) {
                    continue;  // a picture of another size mid-stream is not shown
                }
                ConvertJob job{nextSequence_++, FrameTime(), FramePtr(av_frame_clone(frame_.get()))};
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
            PacketPtr packet = demuxer_.NextVideoPacket();
            if (!packet) {
                if (demuxer_.readError() == AVERROR_EXIT) {
                    return AVERROR_EXIT;  // interrupted: shutting down
                }
                // End of the file (or an unreadable rest): drain what the decoder still holds.
                avcodec_send_packet(codec_.get(), nullptr);
                draining_ = true;
                continue;
            }
            // A damaged packet is skipped; the decoder conceals what it can.
            avcodec_send_packet(codec_.get(), packet.get());
        }
    }

    bool Rewind() {
        if (!demuxer_.Rewind()) {
            return false;
        }
        avcodec_flush_buffers(codec_.get());
        draining_ = false;
        // The next pass starts where this one ended, so that time keeps growing across loops.
        passOffset_ = std::max(passOffset_ + frameSeconds_, passEnd_);
        if (audio_.isOpen()) {
            audio_.StartPass(passOffset_);  // a fresh start for the next pass
        }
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
        const double length =
            frame_->pkt_duration > 0 ? static_cast<double>(frame_->pkt_duration) * timeBase_ : frameSeconds_;
        passEnd_ = std::max(passEnd_, time + length);
        ++framesThisPass_;
        return time;
    }

    // Waits until there is room for another picture, or the audio runs low while the pictures are full.
    Work WaitForWork(size_t converters) {
        std::unique_lock lock(shared_->mutex);
        Work work = Work::Stop;
        shared_->changed.wait(lock, [&] {
            if (shared_->stop.load()) {
                work = Work::Stop;
            } else if (shared_->inFlight() < kQueuedFrames + converters) {
                work = Work::Pictures;
            } else if (audio_.isOpen() && !demuxer_.ended() && shared_->audioFrames < kAudioAheadFrames &&
                       demuxer_.CanHoldMoreVideo()) {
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
    AudioDecoder audio_;
    Demuxer demuxer_;
    CodecPtr codec_;
    FramePtr frame_;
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

}  // namespace

void DecodeFile(std::shared_ptr<Shared> shared) {
    DecodeWorker worker(std::move(shared));
    worker.Run();
}

}  // namespace orbisto::media::detail

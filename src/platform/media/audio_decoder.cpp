// Audio decoding on libavcodec, placed on the playback clock.
#include "platform/media/audio_decoder.h"

#include "platform/runtime/log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace orbisto::media::detail {

namespace {

// Chunks closer than this to where the previous one ended are joined to it (timestamps round).
constexpr int64_t kAudioJoinFrames = kAudioRate / 50;

}  // namespace

// Members are set only after the codec has opened, so a failure at any step leaves codec_ null and
// isOpen() false, and the local handles free whatever was allocated.
bool AudioDecoder::Open(AVFormatContext& format, int videoIndex, double clockStart) {
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(&format, AVMEDIA_TYPE_AUDIO, -1, videoIndex, &codec, 0);
    if (index < 0 || codec == nullptr) {
        return false;
    }
    AVStream* stream = format.streams[index];
    CodecPtr context(avcodec_alloc_context3(codec));
    FramePtr frame(av_frame_alloc());
    if (!context || !frame || avcodec_parameters_to_context(context.get(), stream->codecpar) < 0 ||
        avcodec_open2(context.get(), codec, nullptr) < 0) {
        rt::Log::Info("VideoPlayer: the audio of " + shared_.path + " cannot be decoded; playing without sound");
        return false;
    }
    index_ = index;
    timeBase_ = av_q2d(stream->time_base);
    clockStart_ = clockStart;
    codec_ = std::move(context);
    frame_ = std::move(frame);
    return true;
}

// One packet can give no frame, one or several, so the decoder is emptied after each. A null
// packet drains the decoder first and the resampler after it, so the tail lands behind the last
// frame.
void AudioDecoder::Decode(const AVPacket* packet) {
    if (avcodec_send_packet(codec_.get(), packet) < 0 && packet != nullptr) {
        return;  // a damaged packet is skipped
    }
    while (avcodec_receive_frame(codec_.get(), frame_.get()) == 0) {
        Queue(frame_.get());
    }
    if (packet == nullptr) {
        Queue(nullptr);
    }
}

// A decoder that has been drained takes no more packets until it is flushed. Clearing nextFrame_
// keeps the new pass from being joined to the end of the last one.
void AudioDecoder::StartPass(double passOffset) {
    avcodec_flush_buffers(codec_.get());
    resampler_.Restart();
    nextFrame_.reset();
    passOffset_ = passOffset;
}

void AudioDecoder::Queue(const AVFrame* frame) {
    AudioChunk chunk;
    if (!resampler_.Convert(frame, chunk.samples)) {
        return;
    }
    // Must come before nextFrame_ moves on, as ChunkStart compares with the end of the previous
    // chunk.
    chunk.start = ChunkStart(frame);
    nextFrame_ = chunk.end();
    std::lock_guard lock(shared_.mutex);
    shared_.PushAudio(std::move(chunk));
}

int64_t AudioDecoder::ChunkStart(const AVFrame* frame) const {
    const int64_t pts = frame != nullptr ? frame->best_effort_timestamp : AV_NOPTS_VALUE;
    if (pts == AV_NOPTS_VALUE) {
        return nextFrame_ ? *nextFrame_ : std::llround(passOffset_ * kAudioRate);
    }
    // With passOffset_ 10, pts 1500, timeBase_ 0.001 and clockStart_ 0.5, the time is 11 s and the
    // chunk starts at frame 11 * kAudioRate.
    const double time = passOffset_ + static_cast<double>(pts) * timeBase_ - clockStart_;
    const int64_t start = std::llround(time * kAudioRate);
    // Consecutive frames join without the rounding of their timestamps leaving clicks.
    if (nextFrame_ && std::llabs(start - *nextFrame_) <= kAudioJoinFrames) {
        return *nextFrame_;
    }
    return start;
}

}  // namespace orbisto::media::detail

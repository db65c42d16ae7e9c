// The audio stream of a video file: decoded, resampled and queued on the playback clock.
#pragma once

#include "platform/media/audio_resampler.h"
#include "platform/media/ffmpeg_handles.h"
#include "platform/media/playback_queues.h"

#include <cstdint>
#include <optional>
#include <string>

namespace orbisto::media::detail {

// Lives on the decoding thread only; queues what it decodes in Shared::audio.
class AudioDecoder {
public:
    explicit AudioDecoder(Shared& shared) : shared_(shared) {}

    // Opens the audio stream that goes with video stream `videoIndex`, if any; false when there is none
    // that decodes (the file plays silent). `clockStart` is the time in the file that is 0 on the clock.
    bool Open(AVFormatContext& format, int videoIndex, double clockStart);
    bool isOpen() const { return codec_ != nullptr; }
    int streamIndex() const { return index_; }

    // Decodes one audio packet (null: the end of the stream, flushing decoder and resampler).
    void Decode(const AVPacket* packet);
    // Starts a new pass through the file at `passOffset` seconds on the playback clock.
    void StartPass(double passOffset);

private:
    // Resamples a decoded frame (null: what the resampler still holds) and queues it on the playback clock.
    void Queue(const AVFrame* frame);
    // Where a chunk decoded from `frame` starts on the playback clock, in output frames.
    int64_t ChunkStart(const AVFrame* frame) const;

    Shared& shared_;
    CodecPtr codec_;
    FramePtr frame_;
    AudioResampler resampler_;
    int index_ = -1;
    double timeBase_ = 0.0;
    double clockStart_ = 0.0;
    double passOffset_ = 0.0;
    std::optional<int64_t> nextFrame_;  // where the last chunk of this pass ended
};

}  // namespace orbisto::media::detail

// Reading a video file's packets: video packets are held for the video decoder, audio goes to its decoder.
#pragma once

#include "platform/media/audio_decoder.h"
#include "platform/media/ffmpeg_handles.h"
#include "platform/media/playback_queues.h"

#include <cstddef>
#include <deque>
#include <string>

struct AVCodec;
struct AVStream;

namespace orbisto::media::detail {

// Lives on the decoding thread only. Reading stops early (AVERROR_EXIT) once Shared::stop is set.
class Demuxer {
public:
    Demuxer(Shared& shared, AudioDecoder& audio) : shared_(shared), audio_(audio) {}

    // Opens Shared::path and finds its best video stream; false with `failure` set otherwise.
    bool Open(std::string& failure);
    AVFormatContext& format() { return *format_; }
    AVStream& videoStream();
    int videoIndex() const { return videoIndex_; }
    const AVCodec* videoCodec() const { return videoCodec_; }

    // Reads the next packet of the file: audio is decoded at once, video is held for the video decoder, the
    // rest is dropped. At the end of the file (or on a read error) ends the demuxing and drains the audio.
    void ReadPacket();
    // The next video packet, reading on as far as needed; null at the end of the file (or of what is readable).
    PacketPtr NextVideoPacket();
    // Whether reading on for audio stays within the bound on held video packets.
    bool CanHoldMoreVideo() const;
    bool ended() const { return ended_; }
    // Why reading ended: AVERROR_EOF, AVERROR_EXIT when interrupted, another code on a read error.
    int readError() const { return readError_; }

    // Back to the start of the video stream, dropping what is held; false when the file cannot seek.
    bool Rewind();

private:
    Shared& shared_;
    AudioDecoder& audio_;
    FormatPtr format_;
    PacketPtr packet_;
    int videoIndex_ = -1;
    const AVCodec* videoCodec_ = nullptr;
    std::deque<PacketPtr> videoPackets_;  // read, not yet sent to the decoder
    size_t videoPacketBytes_ = 0;
    bool ended_ = false;
    int readError_ = 0;
};

}  // namespace orbisto::media::detail

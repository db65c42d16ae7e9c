// Demuxing on libavformat.
#include "platform/media/media_demuxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <utility>

namespace orbisto::media::detail {

namespace {

// Video packets held back while reading on for audio: a bound on memory for badly interleaved files.
constexpr size_t kHeldVideoPackets = 512;
// 32 MiB. The count alone would not bound memory, as packets differ widely in size.
constexpr size_t kHeldVideoBytes = size_t{32} << 20;

// FFmpeg polls this during blocking calls; a nonzero result makes them give up with AVERROR_EXIT,
// so setting the stop flag also ends a slow read.
int Interrupt(void* opaque) {
    return static_cast<Shared*>(opaque)->stop.load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

bool Demuxer::Open(std::string& failure) {
    const std::string& path = shared_.path;
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) {
        failure = "Cannot open " + path + ": out of memory";
        return false;
    }
    // Set before opening, so that the open and the probe can be interrupted too. The context keeps
    // a plain pointer to the Shared, which must outlive it.
    raw->interrupt_callback.callback = &Interrupt;
    raw->interrupt_callback.opaque = &shared_;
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
    videoIndex_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &videoCodec_, 0);
    // The index is negative both when there is no video stream and when no decoder exists for one.
    if (videoIndex_ < 0 || videoCodec_ == nullptr) {
        failure = "No decodable video stream in " + path;
        return false;
    }
    packet_.reset(av_packet_alloc());
    if (!packet_) {
        failure = "Cannot decode " + path + ": out of memory";
        return false;
    }
    return true;
}

AVStream& Demuxer::videoStream() {
    return *format_->streams[videoIndex_];
}

void Demuxer::ReadPacket() {
    const int read = av_read_frame(format_.get(), packet_.get());
    if (read < 0) {
        ended_ = true;
        readError_ = read;
        // A null packet drains the audio decoder. After a read error what was decoded so far is
        // still wanted; after an interruption the player is stopping, so the drain is skipped.
        if (audio_.isOpen() && read != AVERROR_EXIT) {
            audio_.Decode(nullptr);
        }
        return;
    }
    if (packet_->stream_index == videoIndex_) {
        PacketPtr held(av_packet_alloc());
        if (held) {
            // The move leaves packet_ blank, so the size is taken from the held packet and the
            // final unref has nothing left to release. If the allocation failed, that unref drops
            // the video packet instead.
            av_packet_move_ref(held.get(), packet_.get());
            videoPacketBytes_ += static_cast<size_t>(held->size);
            videoPackets_.push_back(std::move(held));
        }
    } else if (audio_.isOpen() && packet_->stream_index == audio_.streamIndex()) {
        audio_.Decode(packet_.get());
    }
    av_packet_unref(packet_.get());
}

PacketPtr Demuxer::NextVideoPacket() {
    // One read may yield audio or an unused stream, hence the loop. Packets still held when
    // reading ends are handed out before null is returned.
    while (videoPackets_.empty() && !ended_) {
        ReadPacket();
    }
    if (videoPackets_.empty()) {
        return nullptr;
    }
    PacketPtr packet = std::move(videoPackets_.front());
    videoPackets_.pop_front();
    videoPacketBytes_ -= static_cast<size_t>(packet->size);
    return packet;
}

bool Demuxer::CanHoldMoreVideo() const {
    // Tests what is held now, so the next packet may still carry the byte total past its bound.
    return videoPackets_.size() < kHeldVideoPackets && videoPacketBytes_ < kHeldVideoBytes;
}

bool Demuxer::Rewind() {
    const AVStream& stream = videoStream();
    // Given a stream index, av_seek_frame expects the time in that stream's time base, which is
    // the unit of start_time.
    const int64_t start = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
    if (av_seek_frame(format_.get(), videoIndex_, start, AVSEEK_FLAG_BACKWARD) < 0) {
        return false;
    }
    // Reset only once the seek has succeeded: after a failure the held packets and the ended state
    // stay as they were. Clearing ended_ lets NextVideoPacket read again.
    videoPackets_.clear();
    videoPacketBytes_ = 0;
    ended_ = false;
    readError_ = 0;
    return true;
}

}  // namespace orbisto::media::detail

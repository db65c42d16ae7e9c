// Deleters of the FFmpeg handles.
#include "platform/media/ffmpeg_handles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <mutex>

namespace orbisto::media::detail {

// Frees FFmpeg objects for the owning handles and turns error codes into text. Except for the
// scaler's, the library's free functions take the address of a pointer and null it, so those
// deleters pass the address of their own parameter.
void FormatCloser::operator()(AVFormatContext* context) const {
    avformat_close_input(&context);
}
void CodecCloser::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}
void FrameFree::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}
void PacketFree::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}
void ScalerFree::operator()(SwsContext* context) const {
    sws_freeContext(context);
}
void ResamplerFree::operator()(SwrContext* context) const {
    swr_free(&context);
}

std::string AvErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // Even for an unknown code av_strerror writes a generic text, so its result needs no check.
    av_strerror(code, text, sizeof text);
    return text;
}

void QuietLibraryLogOnce() {
    static std::once_flag once;
    // The level is global to the process, hence the once flag rather than one setting per player.
    std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

}  // namespace orbisto::media::detail

// Audio resampling on libswresample.
#include "platform/media/audio_resampler.h"

#include "platform/media/playback_queues.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstddef>
#include <cstdint>

namespace orbisto::media::detail {

namespace {

// Source formats the resampler is given at all.
constexpr int kMaxSourceRate = 768000;
constexpr int kMaxSourceChannels = 64;

}  // namespace

// Owns an AVChannelLayout's possible allocation (custom layouts).
struct AudioResampler::Layout {
    AVChannelLayout layout{};
    Layout() = default;
    ~Layout() { av_channel_layout_uninit(&layout); }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
};

AudioResampler::AudioResampler() : layout_(std::make_unique<Layout>()) {}

// Defined here, where Layout is complete, because the unique_ptr has to delete it.
AudioResampler::~AudioResampler() = default;

// The old context is dropped before the new one is built, so a failure midway leaves context_ null
// and the next frame tries again. Samples the old context still held go with it. A frame refused
// by the range check leaves the current setup untouched.
bool AudioResampler::Ensure(const AVFrame& frame) {
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const int channels = frame.ch_layout.nb_channels;
    if (frame.sample_rate <= 0 || frame.sample_rate > kMaxSourceRate || channels <= 0 ||
        channels > kMaxSourceChannels || av_get_bytes_per_sample(format) <= 0) {
        return false;
    }
    if (context_ && format == format_ && frame.sample_rate == rate_ &&
        av_channel_layout_compare(&frame.ch_layout, &layout_->layout) == 0) {
        return true;
    }
    context_.reset();
    av_channel_layout_uninit(&layout_->layout);
    Layout input;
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
    ResamplerPtr resampler(raw);
    // The frame's own layout is remembered, not the one assumed for an unspecified order: those
    // two never compare equal, and each such frame would rebuild the resampler.
    if (swr_init(resampler.get()) < 0 || av_channel_layout_copy(&layout_->layout, &frame.ch_layout) < 0) {
        return false;
    }
    context_ = std::move(resampler);
    format_ = format;
    rate_ = frame.sample_rate;
    return true;
}

bool AudioResampler::Convert(const AVFrame* frame, std::vector<float>& samples) {
    if (frame != nullptr && !Ensure(*frame)) {
        return false;
    }
    if (!context_) {
        return false;
    }
    const int inputFrames = frame != nullptr ? frame->nb_samples : 0;
    // An upper bound that counts samples held from earlier calls. If it is 1100 and 1024 frames
    // come out, the vector is cut to 1024 * kAudioChannels floats below.
    const int capacity = swr_get_out_samples(context_.get(), inputFrames);
    if (capacity <= 0) {
        return false;
    }
    samples.resize(static_cast<size_t>(capacity) * kAudioChannels);
    uint8_t* output[1] = {reinterpret_cast<uint8_t*>(samples.data())};
    // A null input with a count of 0 makes swr_convert give out what it has buffered.
    const int converted =
        swr_convert(context_.get(), output, capacity,
                    frame != nullptr ? const_cast<const uint8_t**>(frame->extended_data) : nullptr, inputFrames);
    if (converted <= 0) {
        return false;
    }
    samples.resize(static_cast<size_t>(converted) * kAudioChannels);
    return true;
}

void AudioResampler::Restart() {
    // swr_init on a context already set up clears its buffers and keeps its options. If it fails,
    // dropping the context makes the next Ensure build a new one, even for the same format.
    if (context_ && swr_init(context_.get()) < 0) {
        context_.reset();
    }
}

}  // namespace orbisto::media::detail

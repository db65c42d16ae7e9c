// Decoded audio of any format to the player's output form: interleaved float stereo at kAudioRate.
#pragma once

#include "platform/media/ffmpeg_handles.h"

#include <memory>
#include <vector>

namespace orbisto::media::detail {

// Follows the format of the frames it is given (sample format, rate, channel layout), setting itself up
// again when that changes. One thread at a time.
class AudioResampler {
public:
    AudioResampler();
    ~AudioResampler();
    AudioResampler(const AudioResampler&) = delete;
    AudioResampler& operator=(const AudioResampler&) = delete;

    // Resamples `frame` (null: what the resampler still holds) into `samples`, replacing their contents.
    // False when nothing came out: a format it is not given, or no samples yet.
    bool Convert(const AVFrame* frame, std::vector<float>& samples);
    // Forgets what it holds, for a fresh start (a new pass through the file).
    void Restart();

private:
    struct Layout;

    // Makes the resampler match the frame's format; false for a format it is not given.
    bool Ensure(const AVFrame& frame);

    ResamplerPtr context_;
    int format_ = -1;  // the AVSampleFormat set up for; none yet
    int rate_ = 0;
    std::unique_ptr<Layout> layout_;
};

}  // namespace orbisto::media::detail

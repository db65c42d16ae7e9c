// The main thread's side of the audio: what is due on the playback clock, gathered until it is taken.
#pragma once

#include "platform/media/playback_queues.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orbisto::media::detail {

// Main thread only. Gathers audio only once Take() has been called; what is not taken within
// kAudioUntakenFrames is dropped, oldest first.
class AudioHandOut {
public:
    // Hands out the decoded audio due at playback position `position` (seconds) plus the lead
    // (VideoPlayer::kAudioLeadSeconds); after falling behind the clock it skips to it.
    void Advance(double position, Shared& shared);
    // Appends the audio gathered since the last call to `out`; returns its number of frames.
    size_t Take(std::vector<float>& out, double* startTime);
    // A new pass from the start of the clock (a new source): nothing gathered, the cursor at 0.
    void Reset();

private:
    // Hands out the audio of the clock from cursor_ up to `until` (frames at kAudioRate): decoded audio
    // where there is some, silence over gaps in it. Stops early where the worker has not decoded that far.
    void HandOut(int64_t until, Shared& shared);
    // Appends `frames` of audio (null: silence) to what is waiting to be taken.
    void Append(const float* samples, size_t frames);

    int64_t cursor_ = 0;   // the next frame to hand out on the playback clock
    bool gather_ = false;  // someone takes the audio
    std::vector<float> untaken_;
    double untakenStart_ = 0.0;
};

}  // namespace orbisto::media::detail

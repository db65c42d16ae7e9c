// Audio due on the playback clock, for whoever takes it.
#include "platform/media/audio_hand_out.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace orbisto::media::detail {

namespace {

// Audio behind the clock by more than this is skipped (the main thread stalled, or the worker did).
constexpr int64_t kAudioMaxLagFrames = kAudioRate / 10;
// Audio handed out but not taken is kept this long.
constexpr size_t kAudioUntakenFrames = kAudioRate / 2;

}  // namespace

void AudioHandOut::Advance(double position, Shared& shared) {
    const auto now = static_cast<int64_t>(std::llround(position * kAudioRate));
    if (cursor_ < now - kAudioMaxLagFrames) {
        cursor_ = now;  // fell behind the clock: skip rather than play late
        // What was handed out and not taken lies before the gap: kept, it would be played late and would
        // give the kept sound a start time it does not have.
        untaken_.clear();
    }
    HandOut(now + static_cast<int64_t>(std::llround(VideoPlayer::kAudioLeadSeconds * kAudioRate)), shared);
}

void AudioHandOut::HandOut(int64_t until, Shared& shared) {
    std::lock_guard lock(shared.mutex);
    auto& queue = shared.audio;
    while (cursor_ < until && !queue.empty()) {
        const AudioChunk& chunk = queue.front();
        if (chunk.end() <= cursor_) {
            shared.PopAudio();  // passed over, or overlapping what was handed out
            continue;
        }
        if (chunk.start > cursor_) {
            const int64_t silence = std::min(chunk.start, until) - cursor_;
            Append(nullptr, static_cast<size_t>(silence));
            cursor_ += silence;
            continue;
        }
        const int64_t count = std::min(chunk.end(), until) - cursor_;
        Append(chunk.samples.data() + static_cast<size_t>(cursor_ - chunk.start) * kAudioChannels,
               static_cast<size_t>(count));
        cursor_ += count;
        if (cursor_ >= chunk.end()) {
            shared.PopAudio();
        }
    }
    shared.changed.notify_all();  // the worker may be waiting for the audio to run low
}

void AudioHandOut::Append(const float* samples, size_t frames) {
    if (!gather_ || frames == 0) {
        return;
    }
    if (untaken_.empty()) {
        untakenStart_ = static_cast<double>(cursor_) / kAudioRate;
    }
    if (samples != nullptr) {
        untaken_.insert(untaken_.end(), samples, samples + frames * kAudioChannels);
    } else {
        untaken_.resize(untaken_.size() + frames * kAudioChannels, 0.0f);
    }
    const size_t limit = kAudioUntakenFrames * kAudioChannels;
    if (untaken_.size() > limit) {
        const size_t excess = untaken_.size() - limit;
        untaken_.erase(untaken_.begin(), untaken_.begin() + static_cast<ptrdiff_t>(excess));
        untakenStart_ += static_cast<double>(excess / kAudioChannels) / kAudioRate;
    }
}

size_t AudioHandOut::Take(std::vector<float>& out, double* startTime) {
    gather_ = true;
    const size_t frames = untaken_.size() / kAudioChannels;
    if (frames == 0) {
        return 0;
    }
    if (startTime != nullptr) {
        *startTime = untakenStart_;
    }
    out.insert(out.end(), untaken_.begin(), untaken_.end());
    untaken_.clear();
    return frames;
}

void AudioHandOut::Reset() {
    cursor_ = 0;
    untaken_.clear();
}

}  // namespace orbisto::media::detail

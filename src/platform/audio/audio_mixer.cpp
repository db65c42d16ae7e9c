// Mixing functions on sample buffers, and the mixer's streams and clips.
#include "platform/audio/audio_mixer.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace orbisto::audio {

namespace {

// Sums queued stream audio and clips, resampled to the mix rate, into one stereo buffer. Submit
// reconciles the kept streams and voices with each frame's feeds: matches are updated, newcomers
// added, and whatever stays unnamed is erased. Render then consumes the queues and advances the
// cursors, applies the master volume, measures the peak and limits last. Both hold the mutex
// throughout, so a mix never sees half a submission.
constexpr size_t kChannels = static_cast<size_t>(kMixChannels);
// 0.15 s at 48000 Hz is 7200 frames, or 14400 samples.
constexpr size_t kStreamLatencyFrames = static_cast<size_t>(AudioMixer::kStreamLatency * kMixRate);

// NaN and infinity become silence and negatives become 0; there is no upper bound, so a volume
// above 1 amplifies.
float SafeVolume(float volume) {
    return std::isfinite(volume) ? std::max(0.0f, volume) : 0.0f;
}

bool Playable(const rt::AudioClip& clip) {
    return clip.sampleRate > 0 && clip.channels > 0 && clip.frameCount() > 0;
}

}  // namespace

double MixClip(std::span<float> out, const rt::AudioClip& clip, double cursor, double step, float volume) {
    // The negated comparison also turns away a NaN step, which `step <= 0.0` would let through.
    if (!Playable(clip) || !(step > 0.0) || !std::isfinite(cursor)) {
        return cursor;
    }
    const size_t frames = clip.frameCount();
    const auto channels = static_cast<size_t>(clip.channels);
    const double end = static_cast<double>(frames);
    const float gain = SafeVolume(volume);
    const size_t outFrames = out.size() / kChannels;
    double position = std::max(0.0, cursor);
    for (size_t i = 0; i < outFrames && position < end; ++i, position += step) {
        const auto first = static_cast<size_t>(position);
        // Position 2.5 blends frames 2 and 3 equally. On the last frame the neighbour is the frame
        // itself, which holds its value instead of reading past the end.
        const size_t second = std::min(first + 1, frames - 1);
        const auto fraction = static_cast<float>(position - static_cast<double>(first));
        for (size_t c = 0; c < kChannels; ++c) {
            const size_t from = channels == 1 ? 0 : c;
            const float a = clip.samples[first * channels + from];
            const float b = clip.samples[second * channels + from];
            out[i * kChannels + c] += gain * (a + (b - a) * fraction);
        }
    }
    return position;
}

void MixStereo(std::span<float> out, std::span<const float> in, float volume) {
    const float gain = SafeVolume(volume);
    const size_t count = std::min(out.size(), in.size());
    for (size_t i = 0; i < count; ++i) {
        out[i] += gain * in[i];
    }
}

void Limit(std::span<float> out) {
    for (float& sample : out) {
        // std::clamp returns NaN unchanged, because its comparisons with NaN are false, hence the
        // separate test.
        sample = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
    }
}

void AudioMixer::Submit(std::span<const StreamFeed> streams, std::span<const ClipFeed> clips) {
    std::lock_guard lock(mutex_);
    for (auto& stream : streams_) {
        stream.named = false;
    }
    for (const auto& feed : streams) {
        auto it = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.id == feed.id; });
        if (it == streams_.end()) {
            streams_.push_back(Stream{feed.id, {}, 0, true, 1.0f, false});
            it = std::prev(streams_.end());
        }
        Stream& stream = *it;
        stream.named = true;
        stream.playing = feed.playing;
        stream.volume = SafeVolume(feed.volume);
        // Whole frames only.
        stream.samples.insert(
            stream.samples.end(), feed.samples.begin(),
            feed.samples.begin() + static_cast<ptrdiff_t>(feed.samples.size() / kChannels * kChannels));
        if (stream.frames() > kStreamLatencyFrames) {
            // With 9000 frames queued, read skips 1800 frames (3600 samples) and 7200 remain.
            stream.read += (stream.frames() - kStreamLatencyFrames) * kChannels;
        }
        // Erasing shifts the unread samples to the front; waiting until half is consumed means a
        // shift never moves more samples than it frees.
        if (stream.read > 0 && stream.read >= stream.samples.size() / 2) {
            stream.samples.erase(stream.samples.begin(), stream.samples.begin() + static_cast<ptrdiff_t>(stream.read));
            stream.read = 0;
        }
    }
    std::erase_if(streams_, [](const Stream& s) { return !s.named; });

    for (auto& voice : voices_) {
        voice.named = false;
    }
    for (const auto& feed : clips) {
        // A feed skipped here names no voice, so a voice it had before is erased below.
        if (!feed.clip || !Playable(*feed.clip) || !std::isfinite(feed.position)) {
            continue;
        }
        const double rate = feed.clip->sampleRate;
        auto it = std::find_if(voices_.begin(), voices_.end(), [&](const Voice& v) {
            // Passing over voices already named gives two identical feeds in one call a voice
            // each.
            return !v.named && v.owner == feed.owner && v.track == feed.track && v.clip == feed.clip;
        });
        if (it == voices_.end()) {
            voices_.push_back(
                Voice{feed.owner, feed.track, feed.clip, std::max(0.0, feed.position) * rate, 1.0f, false});
            it = std::prev(voices_.end());
        } else if (std::abs(it->cursor / rate - feed.position) > kClipResync) {
            // At 44100 Hz, cursor 44100 is 1.0 s: a feed at 1.05 s leaves it alone, one at 1.2 s
            // moves it to frame 52920.
            it->cursor = std::max(0.0, feed.position) * rate;
        }
        it->named = true;
        it->volume = SafeVolume(feed.volume);
    }
    std::erase_if(voices_, [](const Voice& v) { return !v.named; });
}

void AudioMixer::SetVolume(float volume) {
    std::lock_guard lock(mutex_);
    volume_ = SafeVolume(volume);
}

float AudioMixer::volume() const {
    std::lock_guard lock(mutex_);
    return volume_;
}

void AudioMixer::Render(std::span<float> out) {
    std::fill(out.begin(), out.end(), 0.0f);
    const size_t frames = out.size() / kChannels;
    std::span<float> whole = out.first(frames * kChannels);
    std::lock_guard lock(mutex_);
    for (auto& stream : streams_) {
        if (!stream.playing) {
            continue;
        }
        const size_t count = std::min(frames, stream.frames()) * kChannels;
        MixStereo(whole, std::span<const float>(stream.samples).subspan(stream.read, count), stream.volume);
        stream.read += count;
    }
    for (auto& voice : voices_) {
        // A 44100 Hz clip steps 0.91875 frames per output frame. A finished voice stays at its
        // end, adding nothing, until Submit drops or repositions it.
        voice.cursor = MixClip(whole, *voice.clip, voice.cursor, voice.clip->sampleRate / static_cast<double>(kMixRate),
                               voice.volume);
    }
    float peak = peak_;
    for (float& sample : whole) {
        sample *= volume_;
        // Measured before limiting, so a peak above 1 shows how far the mix overshot. A NaN sample
        // leaves the peak as it was.
        peak = std::max(peak, std::abs(sample));
    }
    Limit(whole);
    // An infinite sample would otherwise stick as the peak until the next TakePeak.
    peak_ = std::isfinite(peak) ? peak : peak_;
    framesRendered_ += frames;
}

float AudioMixer::TakePeak() {
    std::lock_guard lock(mutex_);
    return std::exchange(peak_, 0.0f);
}

size_t AudioMixer::queuedFrames(uint64_t streamId) const {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.id == streamId; });
    return it == streams_.end() ? 0 : it->frames();
}

size_t AudioMixer::clipCount() const {
    std::lock_guard lock(mutex_);
    return voices_.size();
}

double AudioMixer::clipPosition(uint64_t owner, const std::string& track) const {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(voices_.begin(), voices_.end(),
                                 [&](const Voice& v) { return v.owner == owner && v.track == track; });
    return it == voices_.end() ? -1.0 : it->cursor / it->clip->sampleRate;
}

}  // namespace orbisto::audio

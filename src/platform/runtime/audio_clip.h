// Short sounds held in memory as PCM samples, for the sequence director's audio tracks.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orbisto::rt {

// Interleaved float samples in [-1, 1]. Immutable once shared (AudioClipPtr points to const), so the audio
// output may read it from its own thread while the main thread holds it too.
struct AudioClip {
    std::string name;
    int sampleRate = 44100;
    int channels = 1;
    std::vector<float> samples;

    size_t frameCount() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
    // Length in seconds.
    double length() const { return sampleRate > 0 ? static_cast<double>(frameCount()) / sampleRate : 0.0; }
    // The sample frame at a play position in seconds (clamped to the clip); 0 for an empty clip.
    size_t FrameAt(double seconds) const;
};
using AudioClipPtr = std::shared_ptr<const AudioClip>;

}  // namespace orbisto::rt

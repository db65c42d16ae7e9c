// Sample positions within in-memory sounds.
#include "platform/runtime/audio_clip.h"

#include <algorithm>
#include <cmath>

namespace orbisto::rt {

size_t AudioClip::FrameAt(double seconds) const {
    const size_t frames = frameCount();
    // Written as a negation so that NaN also gives 0.
    if (frames == 0 || !(seconds > 0.0)) {
        return 0;
    }
    const double frame = std::floor(seconds * sampleRate);
    // Compared as doubles, so a huge position is clamped before the cast: 2 s into 44100 frames at
    // 44100 Hz gives 44099.
    return frame >= static_cast<double>(frames) ? frames - 1 : static_cast<size_t>(frame);
}

}  // namespace orbisto::rt

// Additive synthesis of note sequences.
#include "scenario/content/melody_synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orbisto::scenario::content {
namespace {

// Turns a list of notes into one mono clip by summing sine waves. The voice picks a set of
// partials and a decay rate once per melody. The notes are then rendered back to back, appending
// their samples to the same buffer. A partial's ratio multiplies the note's base frequency and its
// gain weights that sine in the sum.
struct Partial {
    float ratio;
    float gain;
};

// The gains of a voice add up to about 1 (Bell 1.03, Flute 0.97, Pluck 1.05), so the later halving
// keeps peaks near 0.5.
std::vector<Partial> PartialsOf(Voice voice) {
    switch (voice) {
        case Voice::Bell:
            return {{1.0f, 0.6f}, {2.0f, 0.25f}, {3.01f, 0.12f}, {4.2f, 0.06f}};
        case Voice::Flute:
            return {{1.0f, 0.8f}, {2.0f, 0.12f}, {3.0f, 0.05f}};
        case Voice::Pluck:
            return {{1.0f, 0.55f}, {2.0f, 0.3f}, {3.0f, 0.15f}, {5.0f, 0.05f}};
    }
    return {{1.0f, 1.0f}};
}

// Rate per second for exp(-rate * t): after one second a Bell is at about 5%, a Flute at 45%.
float DecayOf(Voice voice) {
    switch (voice) {
        case Voice::Bell:
            return 3.0f;
        case Voice::Flute:
            return 0.8f;
        case Voice::Pluck:
            return 6.0f;
    }
    return 2.0f;
}

}  // namespace

rt::AudioClipPtr SynthesiseMelody(std::string name, const std::vector<Note>& notes, float beatsPerMinute, Voice voice,
                                  int sampleRate) {
    auto clip = std::make_shared<rt::AudioClip>();
    clip->name = std::move(name);
    clip->sampleRate = std::max(8000, sampleRate);
    clip->channels = 1;
    const double secondsPerBeat = 60.0 / std::max(1.0f, beatsPerMinute);
    const auto partials = PartialsOf(voice);
    const float decay = DecayOf(voice);
    const float attack = 0.01f;
    const float release = 0.03f;
    for (const auto& note : notes) {
        // At 120 beats per minute and 22050 Hz, one beat gives 11025 samples; negative beats give
        // none.
        const auto length = static_cast<size_t>(std::max(0.0, note.beats * secondsPerBeat) * clip->sampleRate);
        const double frequency = 440.0 * std::pow(2.0, (note.pitch - 69) / 12.0);
        const double noteSeconds = static_cast<double>(length) / clip->sampleRate;
        for (size_t i = 0; i < length; ++i) {
            // A rest still writes its zeros, otherwise the following notes would start early.
            if (note.pitch < 0) {
                clip->samples.push_back(0.0f);
                continue;
            }
            const double t = static_cast<double>(i) / clip->sampleRate;
            float envelope = std::exp(-decay * static_cast<float>(t));
            envelope *= std::min(1.0f, static_cast<float>(t) / attack);
            // Fades to zero over the last 0.03 s, because the decay alone would leave an audible
            // step at the note's end.
            envelope *= std::clamp(static_cast<float>(noteSeconds - t) / release, 0.0f, 1.0f);
            double value = 0.0;
            for (const auto& p : partials) {
                value += p.gain * std::sin(2.0 * std::numbers::pi * frequency * p.ratio * t);
            }
            clip->samples.push_back(static_cast<float>(std::clamp(value * envelope * 0.5, -1.0, 1.0)));
        }
    }
    return clip;
}

}  // namespace orbisto::scenario::content

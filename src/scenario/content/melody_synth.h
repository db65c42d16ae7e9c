// Short melodies synthesised into PCM sound clips for the scenario's sound tracks.
#pragma once

#include "platform/runtime/audio_clip.h"

#include <string>
#include <vector>

namespace orbisto::scenario::content {

// One note: a MIDI pitch (69 is A4, 440 Hz; below 0 is a rest) and its length in beats.
struct Note {
    int pitch = 69;
    float beats = 1.0f;
};

enum class Voice { Bell, Flute, Pluck };

// Renders the notes at `beatsPerMinute` as mono samples in [-1, 1]: additive partials per voice with a short
// attack and an exponential decay, so notes neither click nor clip.
rt::AudioClipPtr SynthesiseMelody(std::string name, const std::vector<Note>& notes, float beatsPerMinute, Voice voice,
                                  int sampleRate = 22050);

}  // namespace orbisto::scenario::content

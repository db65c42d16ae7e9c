// The sequence director: plays a sequence's tracks on the objects they are bound to.
#pragma once

#include "platform/runtime/component.h"
#include "platform/runtime/sequence.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbisto::rt {

// Supports:
//   - play (starts, or resumes from the current time; a playing director keeps playing), pause (holds the
//     time), stop (back to 0), setting the time; time advances in Update by the frame's scaled duration;
//   - looping, holding at the end, or stopping at the end of the sequence (`wrapMode`);
//   - a play graph built from the sequence's tracks and their muted flags (`RebuildGraph`): flags changed
//     afterwards take effect at the next rebuild; bindings take effect at once;
//   - activation tracks, animation tracks (transform channels, activation, animated component floats and
//     events on the bound object), audio tracks whose sound the audio output reads through `AudibleNow`.
// A track with no bound object does nothing (audio tracks still sound). Events of a frame fire after its
// tracks have been applied, in time order (track order for equal times), once per pass of the time over
// them; an event with no receiver on the bound object is logged as an error.
// Main thread only; AudibleNow's clips are immutable and may be handed to an audio thread.
class PlayableDirector : public Component {
public:
    enum class WrapMode { Hold, Loop, None };
    enum class PlayState { Paused, Playing };

    SequencePtr playableAsset;
    WrapMode wrapMode = WrapMode::Hold;
    bool playOnAwake = false;

    void Play();
    void Pause();
    void Stop();
    // Rebuilds the play graph from the sequence's tracks and their current muted flags; a playing director
    // keeps playing from the same time.
    void RebuildGraph();
    // Applies the current time to the bound objects without advancing it (no events).
    void Evaluate();

    double time() const { return time_; }
    void SetTime(double seconds);
    double duration() const { return playableAsset ? playableAsset->duration() : 0.0; }
    PlayState state() const { return playing_ ? PlayState::Playing : PlayState::Paused; }
    bool isPlaying() const { return playing_; }
    bool graphBuilt() const { return graphBuilt_; }

    // Binds the object a track drives (at once, without a rebuild).
    void SetGenericBinding(TrackAsset& track, Ref<GameObject> object) { track.binding = std::move(object); }
    // Whether the track plays muted in the current graph (true for tracks not in the graph).
    bool IsMutedInGraph(const TrackAsset& track) const;

    // A sound that should be heard now: one entry per clip under the play position of an unmuted audio track
    // of the graph, while the director plays. `position` is seconds into the clip.
    struct AudibleClip {
        std::string trackName;
        AudioClipPtr clip;
        double position = 0.0;
        float volume = 1.0f;
    };
    std::vector<AudibleClip> AudibleNow() const;

protected:
    void Awake() override;
    void Update() override;

private:
    struct GraphOutput {
        std::weak_ptr<TrackAsset> track;
        bool muted = false;
    };
    void EnsureGraph();
    void Apply(double time);
    // Fires the events in the time window (from, to], from < to, without a wrap.
    void FireEvents(double from, double to);
    void FireUpTo(double to);
    void Advance(double delta);

    std::vector<GraphOutput> graph_;
    std::weak_ptr<Sequence> graphSequence_;
    bool graphBuilt_ = false;
    bool playing_ = false;
    double time_ = 0.0;
    // Events up to and including this time have fired; below 0 so that events at time 0 fire on start.
    double eventCursor_ = -1.0;
};

}  // namespace orbisto::rt

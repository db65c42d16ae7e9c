// Sequences (timelines) of ordered output tracks: activation, animation and audio tracks with their clips.
#pragma once

#include "platform/runtime/animation_target.h"
#include "platform/runtime/audio_clip.h"
#include "platform/runtime/curve.h"
#include "platform/runtime/math.h"
#include "platform/runtime/ref.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbisto::rt {

class GameObject;
class TrackAsset;

enum class TrackKind { Activation, Animation, Audio };

// One output of a track. The first (and only) output of every track has the track itself as its source.
struct PlayableBinding {
    std::weak_ptr<TrackAsset> sourceObject;
    std::string streamName;
};

// A track of a sequence: a name, the scene object it drives (its binding), a muted flag and its clips.
// Tracks are created by Sequence::AddTrack and live as long as their sequence. A sequence, with its track
// bindings, belongs to one director. Main thread only.
class TrackAsset : public std::enable_shared_from_this<TrackAsset> {
public:
    virtual ~TrackAsset() = default;
    TrackAsset(const TrackAsset&) = delete;
    TrackAsset& operator=(const TrackAsset&) = delete;

    const std::string& name() const { return name_; }
    TrackKind kind() const { return kind_; }
    std::vector<PlayableBinding> outputs() const;
    // Time at which the track's last clip ends.
    virtual double end() const = 0;

    // Read by the director when it rebuilds its play graph; changing it alone changes nothing audible.
    bool muted = false;
    // The object the track drives; the director reads it every frame, so a new binding takes effect at once.
    Ref<GameObject> binding;

protected:
    TrackAsset(TrackKind kind, std::string name) : name_(std::move(name)), kind_(kind) {}

private:
    std::string name_;
    TrackKind kind_;
};

// The bound object is active while the time is inside one of the clips and inactive outside them.
class ActivationTrack final : public TrackAsset {
public:
    static constexpr TrackKind kKind = TrackKind::Activation;
    explicit ActivationTrack(std::string name) : TrackAsset(kKind, std::move(name)) {}
    struct Clip {
        double start = 0.0;
        double duration = 0.0;
    };
    std::vector<Clip> clips;
    ActivationTrack& AddClip(double start, double duration);
    bool ActiveAt(double time) const;
    double end() const override;
};

// What one curve of an animation clip drives: a local transform channel, the activation, or a named float
// field of the components of the object (see AnimationTarget).
enum class AnimatedProperty {
    LocalPositionX,
    LocalPositionY,
    LocalPositionZ,
    LocalEulerX,
    LocalEulerY,
    LocalEulerZ,  // degrees; the scene's convention (z, then x, then y)
    LocalScaleX,
    LocalScaleY,
    LocalScaleZ,
    Active,  // active when the value is above 0.5
    ComponentFloat,
};

struct PropertyCurve {
    std::string path;  // "" is the bound object; "child/grandchild" goes down by child names
    AnimatedProperty property = AnimatedProperty::LocalPositionX;
    std::string fieldName;  // for ComponentFloat
    AnimationCurve curve;
};

// An event of a clip: at `time` (clip-local seconds), every component of the bound object that registered
// `functionName` as an animation event is called with the argument.
struct AnimationEvent {
    float time = 0.0f;
    std::string functionName;
    AnimationEventArgument argument;
};

// Keyed animation of an object and its descendants, with events. Shared between tracks once built.
struct AnimationClip {
    std::string name;
    float length = 0.0f;  // 0: the last key or event
    std::vector<PropertyCurve> curves;
    std::vector<AnimationEvent> events;

    AnimationClip& Animate(std::string path, AnimatedProperty property, AnimationCurve curve);
    // The three channels of a local position, rotation (Euler degrees) or scale, keyed together and joined
    // by straight lines (smooth: flat tangents at every key instead).
    enum class Vector { LocalPosition, LocalEuler, LocalScale };
    AnimationClip& AnimateVector(const std::string& path, Vector vector,
                                 const std::vector<std::pair<float, Vec3>>& keys, bool smooth = false);
    AnimationClip& AnimateField(std::string path, std::string fieldName, AnimationCurve curve);
    AnimationClip& AddEvent(float time, std::string functionName, AnimationEventArgument argument = {});
    float Length() const;
};
using AnimationClipPtr = std::shared_ptr<const AnimationClip>;

class AnimationTrack final : public TrackAsset {
public:
    static constexpr TrackKind kKind = TrackKind::Animation;
    explicit AnimationTrack(std::string name) : TrackAsset(kKind, std::move(name)) {}
    // A clip placed on the track. Outside every clip the track holds the end of the last clip that ended
    // (nothing is written before the first clip starts).
    struct Clip {
        double start = 0.0;
        double duration = 0.0;  // 0: the clip's length
        AnimationClipPtr clip;
        bool loop = false;  // repeat the clip within its duration
        double end() const;
        double clipLength() const;
    };
    std::vector<Clip> clips;
    AnimationTrack& AddClip(double start, AnimationClipPtr clip, double duration = 0.0, bool loop = false);
    double end() const override;
};

class AudioTrack final : public TrackAsset {
public:
    static constexpr TrackKind kKind = TrackKind::Audio;
    explicit AudioTrack(std::string name) : TrackAsset(kKind, std::move(name)) {}
    struct Clip {
        double start = 0.0;
        double duration = 0.0;  // 0: the sound's length
        AudioClipPtr clip;
        float volume = 1.0f;
        bool loop = false;
        double end() const;
    };
    std::vector<Clip> clips;
    AudioTrack& AddClip(double start, AudioClipPtr clip, float volume = 1.0f, double duration = 0.0, bool loop = false);
    double end() const override;
};

// A timeline: output tracks in their order. Main thread only.
class Sequence {
public:
    std::string name;
    // Length of the sequence; unset: the end of its last clip.
    std::optional<double> fixedDuration;

    template <class T>
    T& AddTrack(std::string trackName) {
        auto track = std::make_shared<T>(std::move(trackName));
        T& result = *track;
        tracks_.push_back(std::move(track));
        return result;
    }
    size_t outputTrackCount() const { return tracks_.size(); }
    // The track at `index` in output order; null past the end. Valid as long as the sequence lives.
    TrackAsset* GetOutputTrack(size_t index) const { return index < tracks_.size() ? tracks_[index].get() : nullptr; }
    const std::vector<std::shared_ptr<TrackAsset>>& GetOutputTracks() const { return tracks_; }
    // The first track with that name (null when none).
    TrackAsset* FindTrack(std::string_view trackName) const;
    double duration() const;

private:
    std::vector<std::shared_ptr<TrackAsset>> tracks_;
};
using SequencePtr = std::shared_ptr<Sequence>;

}  // namespace orbisto::rt

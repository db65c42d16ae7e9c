// Track clips, their extents and the sequence's length.
#include "platform/runtime/sequence.h"

#include <algorithm>

namespace orbisto::rt {

// Assembles tracks and clips and works out how long they run. The Add and Animate methods append
// an entry and return their own object, so calls can be chained. Lengths are computed on request
// and not cached: a sequence without a fixed duration takes the latest end among its tracks, and
// each track the latest end among its clips, so edits to the clips show up in the next query.
std::vector<PlayableBinding> TrackAsset::outputs() const {
    return {PlayableBinding{std::const_pointer_cast<TrackAsset>(shared_from_this()), name_}};
}

ActivationTrack& ActivationTrack::AddClip(double start, double duration) {
    clips.push_back({start, std::max(0.0, duration)});
    return *this;
}

// The end is exclusive: a clip at 2 lasting 3 is active at 2 but not at 5, where an adjoining clip
// can take over without overlap. A clip of zero duration is never active.
bool ActivationTrack::ActiveAt(double time) const {
    return std::any_of(clips.begin(), clips.end(),
                       [time](const Clip& c) { return time >= c.start && time < c.start + c.duration; });
}

double ActivationTrack::end() const {
    double e = 0.0;
    for (const auto& c : clips) {
        e = std::max(e, c.start + c.duration);
    }
    return e;
}

AnimationClip& AnimationClip::Animate(std::string path, AnimatedProperty property, AnimationCurve curve) {
    curves.push_back({std::move(path), property, {}, std::move(curve)});
    return *this;
}

AnimationClip& AnimationClip::AnimateVector(const std::string& path, Vector vector,
                                            const std::vector<std::pair<float, Vec3>>& keys, bool smooth) {
    static constexpr AnimatedProperty kFirst[] = {AnimatedProperty::LocalPositionX, AnimatedProperty::LocalEulerX,
                                                  AnimatedProperty::LocalScaleX};
    // Relies on X, Y and Z being consecutive in AnimatedProperty. LocalEuler picks LocalEulerX,
    // value 3, and axis 2 then gives 5, LocalEulerZ. Reordering either enum would send the keys to
    // the wrong channels.
    const int first = static_cast<int>(kFirst[static_cast<int>(vector)]);
    for (int axis = 0; axis < 3; ++axis) {
        std::vector<std::pair<float, float>> channel;
        channel.reserve(keys.size());
        for (const auto& [t, v] : keys) {
            channel.emplace_back(t, v[axis]);
        }
        AnimationCurve curve;
        if (smooth) {
            for (const auto& [t, v] : channel) {
                curve.AddKey({t, v, 0.0f, 0.0f});
            }
        } else {
            curve = AnimationCurve::Polyline(channel);
        }
        Animate(path, static_cast<AnimatedProperty>(first + axis), std::move(curve));
    }
    return *this;
}

AnimationClip& AnimationClip::AnimateField(std::string path, std::string fieldName, AnimationCurve curve) {
    curves.push_back({std::move(path), AnimatedProperty::ComponentFloat, std::move(fieldName), std::move(curve)});
    return *this;
}

AnimationClip& AnimationClip::AddEvent(float time, std::string functionName, AnimationEventArgument argument) {
    events.push_back({time, std::move(functionName), std::move(argument)});
    return *this;
}

// A positive `length` wins even when keys or events lie beyond it. Otherwise the latest one
// counts: a curve of duration 1.5 and an event at 2.0 give 2.0.
float AnimationClip::Length() const {
    if (length > 0.0f) {
        return length;
    }
    float l = 0.0f;
    for (const auto& c : curves) {
        l = std::max(l, c.curve.duration());
    }
    for (const auto& e : events) {
        l = std::max(l, e.time);
    }
    return l;
}

double AnimationTrack::Clip::clipLength() const {
    return clip ? static_cast<double>(clip->Length()) : 0.0;
}

// With start 4 and a clip length of 2.5, a duration of 0 ends at 6.5 and a duration of 1 ends at
// 5. Without a clip, zero duration ends at the start.
double AnimationTrack::Clip::end() const {
    return start + (duration > 0.0 ? duration : clipLength());
}

AnimationTrack& AnimationTrack::AddClip(double start, AnimationClipPtr clip, double duration, bool loop) {
    // A negative duration becomes 0 and so also selects the clip's own length.
    clips.push_back({start, std::max(0.0, duration), std::move(clip), loop});
    return *this;
}

double AnimationTrack::end() const {
    double e = 0.0;
    for (const auto& c : clips) {
        e = std::max(e, c.end());
    }
    return e;
}

double AudioTrack::Clip::end() const {
    return start + (duration > 0.0 ? duration : (clip ? clip->length() : 0.0));
}

AudioTrack& AudioTrack::AddClip(double start, AudioClipPtr clip, float volume, double duration, bool loop) {
    clips.push_back({start, std::max(0.0, duration), std::move(clip), volume, loop});
    return *this;
}

double AudioTrack::end() const {
    double e = 0.0;
    for (const auto& c : clips) {
        e = std::max(e, c.end());
    }
    return e;
}

TrackAsset* Sequence::FindTrack(std::string_view trackName) const {
    for (const auto& t : tracks_) {
        if (t->name() == trackName) {
            return t.get();
        }
    }
    return nullptr;
}

double Sequence::duration() const {
    // A set value overrides the clips even when they run longer. Zero here is a real length of
    // zero, unlike the zero duration of an animation or audio clip.
    if (fixedDuration) {
        return std::max(0.0, *fixedDuration);
    }
    double e = 0.0;
    for (const auto& t : tracks_) {
        e = std::max(e, t->end());
    }
    return e;
}

}  // namespace orbisto::rt

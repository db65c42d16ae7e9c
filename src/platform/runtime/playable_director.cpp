// Play graph, time keeping and evaluation of activation, animation and audio tracks.
#include "platform/runtime/playable_director.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace orbisto::rt {
namespace {

// Walks one child level per '/'-separated part. An empty path gives `root` itself, and empty parts
// are skipped, so "/a//b" resolves like "a/b". Among children of the same name the first one not
// destroyed wins; a part with no match makes `current` null, which ends the loop and is returned.
GameObject* ResolvePath(GameObject& root, std::string_view path) {
    GameObject* current = &root;
    while (!path.empty() && current != nullptr) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty()) {
            continue;
        }
        GameObject* next = nullptr;
        for (const auto& child : current->children()) {
            if (!child->isDestroyed() && child->name() == part) {
                next = child.get();
                break;
            }
        }
        current = next;
    }
    return current;
}

// Clip-local time of a placed clip at track time `t`, or nullopt when the clip has not started.
std::optional<double> LocalTime(const AnimationTrack::Clip& c, double t) {
    if (t < c.start) {
        return std::nullopt;
    }
    const double length = c.clipLength();
    const double span = std::min(t, c.end()) - c.start;
    // With start 1, length 2 and end 5, time 4.5 gives span 3.5 and local time 1.5, and time 3
    // gives 0 as a new round begins. From time 5 on, span stays 4, whose remainder 0 would show
    // the first frame, hence the special case returning 2.
    if (c.loop && length > 0.0) {
        // At the very end of a looping placement the clip shows its last frame, not its first.
        if (span > 0.0 && t >= c.end() && std::fmod(span, length) == 0.0) {
            return length;
        }
        return std::fmod(span, length);
    }
    // A clip that does not loop holds its last frame once its length has passed, even if its
    // placement is longer.
    return std::min(span, length);
}

// The clip a track shows at `t`: the last one under the time, else the one that ended last before it.
const AnimationTrack::Clip* ChooseClip(const AnimationTrack& track, double t) {
    const AnimationTrack::Clip* inside = nullptr;
    const AnimationTrack::Clip* ended = nullptr;
    for (const auto& c : track.clips) {
        if (!c.clip) {
            continue;
        }
        // The end is exclusive, so of two clips placed back to back the second one owns the shared
        // instant. Where clips overlap, the one later in the list wins, as it does among ended
        // clips with equal ends. Null is returned only while no clip has started.
        if (t >= c.start && t < c.end()) {
            inside = &c;
        } else if (t >= c.end() && (ended == nullptr || c.end() >= ended->end())) {
            ended = &c;
        }
    }
    return inside != nullptr ? inside : ended;
}

// Collects what one clip writes to one object, so that a curve for a single axis can be merged
// with the object's current values. An empty optional means the clip has no curve for that
// channel.
struct ObjectChannels {
    GameObject* object = nullptr;
    std::array<std::optional<float>, 9> transform;  // position xyz, euler xyz, scale xyz
    std::optional<bool> active;
};

void ApplyAnimation(const AnimationClip& clip, GameObject& bound, float localTime) {
    std::vector<ObjectChannels> touched;
    // Finds or adds the entry for an object. The returned reference points into `touched` and may
    // dangle after the next call that adds an entry, so it is used at once and not kept.
    auto channelsOf = [&touched](GameObject* o) -> ObjectChannels& {
        for (auto& t : touched) {
            if (t.object == o) {
                return t;
            }
        }
        touched.push_back({o, {}, {}});
        return touched.back();
    };
    for (const auto& curve : clip.curves) {
        GameObject* target = ResolvePath(bound, curve.path);
        if (target == nullptr) {
            continue;
        }
        const float value = curve.curve.Evaluate(localTime);
        // Component floats are written immediately to every live animation target on the object;
        // transform and activation values are held back until all curves have been read.
        if (curve.property == AnimatedProperty::ComponentFloat) {
            const auto components = target->components();
            for (const auto& c : components) {
                if (const auto* animated = dynamic_cast<const AnimationTarget*>(c.get());
                    animated != nullptr && !c->isDestroyed()) {
                    animated->SetAnimatedFloat(curve.fieldName, value);
                }
            }
        } else if (curve.property == AnimatedProperty::Active) {
            channelsOf(target).active = value > 0.5f;
        } else {
            // The enumerator's numeric value is the array index, so the transform properties must
            // keep the order position, euler, scale, each as x, y, z; the groups of three below
            // rely on it.
            channelsOf(target).transform[static_cast<size_t>(curve.property)] = value;
        }
    }
    for (auto& t : touched) {
        auto& ch = t.transform;
        // Each group is written only if the clip animates at least one of its axes, and axes
        // without a curve keep the value the object has now.
        if (ch[0] || ch[1] || ch[2]) {
            Vec3 p = t.object->localPosition();
            for (int i = 0; i < 3; ++i) p[i] = ch[i].value_or(p[i]);
            t.object->SetLocalPosition(p);
        }
        if (ch[3] || ch[4] || ch[5]) {
            Vec3 e = t.object->localEulerAngles();
            for (int i = 0; i < 3; ++i) e[i] = ch[3 + i].value_or(e[i]);
            t.object->SetLocalEulerAngles(e);
        }
        if (ch[6] || ch[7] || ch[8]) {
            Vec3 s = t.object->localScale();
            for (int i = 0; i < 3; ++i) s[i] = ch[6 + i].value_or(s[i]);
            t.object->SetLocalScale(s);
        }
    }
    // Activation last: deactivating an object must not stop its own channels from being written.
    for (auto& t : touched) {
        if (t.active) {
            t.object->SetActive(*t.active);
        }
    }
}

}  // namespace

void PlayableDirector::Awake() {
    if (playOnAwake) {
        Play();
    }
}

void PlayableDirector::Update() {
    if (playing_) {
        Advance(scene().deltaTime());
    }
}

// Rebuilds on first use or when another sequence has been assigned. A changed muted flag alone
// does not trigger it.
void PlayableDirector::EnsureGraph() {
    if (!graphBuilt_ || graphSequence_.lock() != playableAsset) {
        RebuildGraph();
    }
}

void PlayableDirector::RebuildGraph() {
    graph_.clear();
    graphSequence_ = playableAsset;
    graphBuilt_ = true;
    if (!playableAsset) {
        return;
    }
    for (const auto& track : playableAsset->GetOutputTracks()) {
        // The muted flag is copied here, which is why later changes wait for the next rebuild. The
        // track is held weakly, so the graph does not keep it alive.
        graph_.push_back({track, track->muted});
    }
    if (playing_) {
        Apply(time_);
    }
}

void PlayableDirector::Play() {
    if (!playableAsset) {
        Log::Error("PlayableDirector::Play(): no sequence to play on " + gameObject().name());
        return;
    }
    // Comes before the `playing_` test so that calling Play on a playing director still picks up a
    // replaced sequence; RebuildGraph then applies it itself.
    EnsureGraph();
    if (playing_) {
        return;
    }
    playing_ = true;
    Apply(time_);
    // From a fresh start the cursor is -1, so events at time 0 fire here. After a pause the cursor
    // already equals the time, and nothing fires twice.
    FireUpTo(time_);
}

void PlayableDirector::Pause() {
    playing_ = false;
}

// Only the time and the event cursor are reset. Bound objects keep the state last applied to them
// until the next Apply.
void PlayableDirector::Stop() {
    playing_ = false;
    time_ = 0.0;
    eventCursor_ = -1.0;
}

void PlayableDirector::SetTime(double seconds) {
    // NaN and infinities become 0, and the inner max keeps the upper bound from falling below the
    // lower one, which clamp requires.
    time_ = std::clamp(std::isfinite(seconds) ? seconds : 0.0, 0.0, std::max(0.0, duration()));
    // Seeking to 3 counts events up to and including 3 as fired, so they are skipped; seeking to 0
    // lets events at time 0 fire again.
    eventCursor_ = time_ > 0.0 ? time_ : -1.0;
}

void PlayableDirector::Evaluate() {
    EnsureGraph();
    Apply(time_);
}

bool PlayableDirector::IsMutedInGraph(const TrackAsset& track) const {
    for (const auto& out : graph_) {
        if (out.track.lock().get() == &track) {
            return out.muted;
        }
    }
    return true;
}

void PlayableDirector::Advance(double delta) {
    // Written as a negation so that a NaN delta is rejected together with zero and negative ones.
    if (!(delta > 0.0)) {
        return;
    }
    const double length = duration();
    double to = time_ + delta;
    switch (wrapMode) {
        case WrapMode::Hold:
            // At the end the director stays in the playing state and reapplies the last moment
            // each frame; the cursor has reached the end, so events do not repeat.
            time_ = std::min(to, length);
            Apply(time_);
            FireUpTo(time_);
            break;
        case WrapMode::Loop:
            // Without a length there is nothing to wrap, and fmod by zero would turn the time into
            // NaN.
            if (length <= 0.0) {
                time_ = 0.0;
                Apply(time_);
                break;
            }
            if (to < length) {
                time_ = to;
                Apply(time_);
                FireUpTo(time_);
                break;
            }
            // With length 2, time 1.5 and delta 3, `to` is 4.5 and the new time 0.5. Events fire
            // for the rest of the first pass up to 2, then for floor(2.25) - 1 = 1 whole pass,
            // then from the start up to 0.5. Resetting the cursor to -1 before each pass includes
            // its events at time 0.
            time_ = std::fmod(to, length);
            Apply(time_);
            // The rest of this pass, then every pass the frame covered (a long frame may cover several).
            FireUpTo(length);
            for (double passes = std::floor(to / length) - 1.0; passes > 0.0 && passes < 4.0; passes -= 1.0) {
                eventCursor_ = -1.0;
                FireUpTo(length);
            }
            eventCursor_ = -1.0;
            FireUpTo(time_);
            break;
        case WrapMode::None:
            if (to < length) {
                time_ = to;
                Apply(time_);
                FireUpTo(time_);
            } else {
                time_ = length;
                Apply(time_);
                FireUpTo(time_);
                // Must come last: it zeroes the time and cursor that the two calls above work
                // with.
                Stop();
            }
            break;
    }
}

// Tracks are applied in graph order, so a later track overrides an earlier one that drives the
// same value. The muted flag comes from the graph, but the binding is read from the track each
// time, so rebinding needs no rebuild.
void PlayableDirector::Apply(double time) {
    for (const auto& out : graph_) {
        auto track = out.track.lock();
        if (!track || out.muted) {
            continue;
        }
        GameObject* bound = track->binding.get();
        if (bound == nullptr) {
            continue;
        }
        if (track->kind() == TrackKind::Activation) {
            bound->SetActive(static_cast<const ActivationTrack&>(*track).ActiveAt(time));
        } else if (track->kind() == TrackKind::Animation) {
            const auto& animation = static_cast<const AnimationTrack&>(*track);
            if (const auto* clip = ChooseClip(animation, time)) {
                if (const auto local = LocalTime(*clip, time)) {
                    ApplyAnimation(*clip->clip, *bound, static_cast<float>(*local));
                }
            }
        }
    }
}

// Does nothing unless the time has moved past the cursor, so repeated calls with the same time are
// harmless.
void PlayableDirector::FireUpTo(double to) {
    if (to > eventCursor_) {
        FireEvents(eventCursor_, to);
        eventCursor_ = to;
    }
}

void PlayableDirector::FireEvents(double from, double to) {
    struct Due {
        double time;
        Ref<GameObject> bound;
        AnimationEvent event;  // a copy: a receiver may change the sequence
    };
    // Events are gathered first and sent afterwards, because a receiver may rebuild the graph or
    // edit clips, which would invalidate the loops over them.
    std::vector<Due> due;
    for (const auto& out : graph_) {
        auto track = out.track.lock();
        if (!track || out.muted || track->kind() != TrackKind::Animation || !track->binding.exists()) {
            continue;
        }
        for (const auto& c : static_cast<const AnimationTrack&>(*track).clips) {
            if (!c.clip) {
                continue;
            }
            const double length = c.clipLength();
            for (const auto& e : c.clip->events) {
                const double first = c.start + e.time;
                if (c.loop && length > 0.0) {
                    // Starts at the last repetition not after `from` instead of stepping through
                    // all earlier ones. With first 1.5, length 2 and window (4, 6], k is 1: 3.5 is
                    // filtered out, 5.5 is due and 7.5 ends the loop.
                    double k = std::max(0.0, std::floor((from - first) / length));
                    for (double t = first + k * length; t <= to && t <= c.end(); t = first + (++k) * length) {
                        if (t > from) {
                            due.push_back({t, track->binding, e});
                        }
                    }
                } else if (first > from && first <= to && first <= c.end()) {
                    due.push_back({first, track->binding, e});
                }
            }
        }
    }
    std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.time < b.time; });
    for (const auto& d : due) {
        // Looked up again for each event, since a receiver called earlier in this loop may have
        // destroyed the object.
        GameObject* bound = d.bound.get();
        if (bound == nullptr) {
            continue;
        }
        AnimationEventArgument argument = d.event.argument;
        if (!argument.objectPath.empty()) {
            // A bare name is looked for anywhere below the bound object: events may move the part they name.
            GameObject* part = argument.objectPath.find('/') == std::string::npos
                                   ? bound->FindInChildren(argument.objectPath, true)
                                   : ResolvePath(*bound, argument.objectPath);
            // A part that cannot be found leaves an empty reference, and the event is still
            // delivered.
            argument.object = part != nullptr ? part->ref() : Ref<GameObject>();
        }
        bool received = false;
        const auto components = bound->components();
        for (const auto& c : components) {
            const auto* receiver = dynamic_cast<const AnimationTarget*>(c.get());
            // Every component that knows the event receives it, not just the first.
            if (receiver != nullptr && !c->isDestroyed() && receiver->HasAnimationEvent(d.event.functionName)) {
                receiver->InvokeAnimationEvent(d.event.functionName, argument);
                received = true;
            }
        }
        if (!received) {
            Log::Error("Animation event '" + d.event.functionName + "' has no receiver on " + bound->name());
        }
    }
}

std::vector<PlayableDirector::AudibleClip> PlayableDirector::AudibleNow() const {
    std::vector<AudibleClip> out;
    if (!playing_) {
        return out;
    }
    for (const auto& o : graph_) {
        auto track = o.track.lock();
        if (!track || o.muted || track->kind() != TrackKind::Audio) {
            continue;
        }
        for (const auto& c : static_cast<const AudioTrack&>(*track).clips) {
            if (!c.clip || time_ < c.start || time_ >= c.end()) {
                continue;
            }
            double position = time_ - c.start;
            const double length = c.clip->length();
            // A looping sound of length 2 placed at 1 is at position 1 when the time is 6. One
            // that does not loop falls silent after its own length, unlike an animation clip,
            // which holds its last frame.
            if (c.loop && length > 0.0) {
                position = std::fmod(position, length);
            } else if (position >= length) {
                continue;
            }
            out.push_back({track->name(), c.clip, position, c.volume});
        }
    }
    return out;
}

}  // namespace orbisto::rt

// Variant selection, one-at-a-time playback, the appear phase and the glide to the placement point.
#include "scenario/kesta_scenario_controller.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/log.h"
#include "platform/runtime/scene.h"

#include <charconv>
#include <cmath>
#include <map>

namespace orbisto::scenario {
namespace {

// Seven significant digits without trailing zeros ("60", "91.49285"): the platform's default for floats, which
// also hides the last-bit noise of the angle arithmetic.
std::string FormatFloat(float value) {
    // Seven significant digits with sign, point and exponent fit well within 32 characters.
    // std::to_chars writes no terminator, so the string is built from the returned end pointer.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 7);
    return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string("?");
}

// Logs a failed lookup and returns an empty reference, so callers can carry on and test exists()
// later.
rt::Ref<rt::GameObject> FindActive(rt::Scene& scene, std::string_view name) {
    rt::GameObject* found = scene.Find(name);
    if (found == nullptr) {
        rt::Log::Error("KestaScenarioController: no active scene object named " + std::string(name));
        return {};
    }
    return found->ref();
}

}  // namespace

void KestaScenarioController::Awake() {
    rt::GameObject& self = gameObject();
    // The holder takes the controller's old place under the same parent. Its pose must be complete
    // before the controller moves below it, because that move keeps the world pose and derives the
    // local one from the holder.
    rt::GameObject& holder = scene().CreateObject("KestaDummy", self.parent());
    holder.SetPosition(self.position());
    // The world rotation is written as the holder's local one, as the placement under the marker expects.
    holder.SetLocalRotation(self.rotation());
    holder.SetLocalScale(rt::Vec3(1.0f));
    self.SetParent(&holder, true);
    // The holder already carries the rotation, so the controller's own is cleared to keep it from
    // counting twice.
    self.SetLocalRotation(rt::Quat(1.0f, 0.0f, 0.0f, 0.0f));
    holder_ = holder.ref();
}

void KestaScenarioController::Start() {
    rt::Component::StartRoutine(RunStart());
}

void KestaScenarioController::OnDestroy() {
    // The notifier outlives this controller; a handler left behind would call into a destroyed component.
    if (orientationToken_) {
        scene().screen().orientationChanged.Unsubscribe(*orientationToken_);
        orientationToken_.reset();
    }
}

rt::Routine KestaScenarioController::RunStart() {
    // The handler captures a checked reference instead of a bare pointer, so an event that arrives
    // after destruction does nothing.
    const auto self = rt::RefOf(*this);
    orientationToken_ = scene().screen().orientationChanged.Subscribe([self](rt::ScreenOrientation orientation) {
        if (self.exists()) {
            self->OnOrientationChanged(orientation);
        }
    });
    _boxCollider = gameObject().GetComponentRef<rt::BoxCollider>();
    // Replaces whatever the template assigned to the two points. If either is not found,
    // LateUpdate returns before moving the holder.
    kestaPointPortrait = FindActive(scene(), "KestaPointPortrait");
    kestaPointLandscape = FindActive(scene(), "KestaPointLandscape");

    _kestaInteractivnoeVzaimodeistvie.clear();
    for (auto* gestures : scene().FindObjectsOfType<KestaInteractivnoeVzaimodeistvie>()) {
        _kestaInteractivnoeVzaimodeistvie.push_back(rt::RefOf(*gestures));
    }
    for (const auto& gestures : _kestaInteractivnoeVzaimodeistvie) {
        if (gestures.exists()) {
            gestures->ResetValues();
        }
    }

    // The holder waits at zero scale; LateUpdate brings it up to finalScale once appeared is set.
    finalScale = rt::Vec3(1.0f);
    if (holder_.exists()) {
        holder_->SetLocalScale(rt::Vec3(0.0f));
    }
    co_await rt::WaitForSeconds{0.1};

    float t = 0.0f;
    // The curve is sampled at elapsed time over animScaleTime: with 1 s and frames of 0.25 s, at
    // 0, 0.25, 0.5 and 0.75. A duration of zero or less skips the loop, so the division never sees
    // zero.
    while (t < animScaleTime) {
        gameObject().SetLocalScale(glm::mix(rt::Vec3(0.0f), finalScale, animScaleCurve.Evaluate(t / animScaleTime)));
        co_await rt::NextFrame{};
        t += scene().deltaTime();
    }

    // Detaching comes before appeared is set, so the glide in LateUpdate starts on a holder that
    // no longer follows the marker.
    if (holder_.exists()) {
        holder_->SetParent(nullptr, true);
    }
    appeared = true;
    RecalculatePointsDistances();

    if (scene().name() != "KestaScene") {
        co_return;
    }
    for (;;) {
        // Keys count from one and indices from zero, so key "1" selects scenarios[0]. The size is
        // read again each frame, so a changed list is picked up.
        for (int i = 1; i <= static_cast<int>(scenarios.size()); ++i) {
            if (scene().input().GetKeyDown(std::to_string(i))) {
                SelectScenario(i - 1);
            }
        }
        co_await rt::NextFrame{};
    }
}

// The event comes in the input stage, before the AR step refreshes the camera's projection for the new
// screen: the distances wait for the late step of the same frame, which sees the new view angles.
void KestaScenarioController::OnOrientationChanged(rt::ScreenOrientation) {
    distancesPending_ = true;
}

void KestaScenarioController::RecalculatePointsDistances() {
    const rt::Camera* camera = rt::Camera::Main(scene());
    if (camera == nullptr) {
        rt::Log::Error("KestaScenarioController.RecalculatePointsDistances: there is no main camera");
        return;
    }
    const rt::Mat4 p = camera->projectionMatrix();
    // For a symmetric perspective projection, the first diagonal element is 1 / tan(half the
    // horizontal angle) and the second is the same for the vertical. A value of 1 gives atan(1) =
    // 45 degrees, hence a full angle of 90.
    const float fovH = 2.0f * std::atan(1.0f / p[0][0]) * 57.29578f;
    const float fovV = 2.0f * std::atan(1.0f / p[1][1]) * 57.29578f;
    if (!_boxCollider.exists()) {
        rt::Log::Error("KestaScenarioController.RecalculatePointsDistances: the scenario has no box collider");
        return;
    }
    const float w = _boxCollider->size.x;
    const float tH = std::tan(fovH * 0.5f * 0.017453292f);
    const float tV = std::tan(fovV * 0.5f * 0.017453292f);
    // The narrower view angle decides, so the collider's width fits across the tighter screen
    // direction. With a width of 2 and a narrower angle of 90 degrees, the distance is 1 / tan(45)
    // = 1. The width is the collider's own size, without any object scale.
    const float d = fovH > fovV ? (w * 0.5f) / tV : (w * 0.5f) / tH;
    for (const auto* point : {&kestaPointLandscape, &kestaPointPortrait}) {
        if (point->exists()) {
            rt::Vec3 local = (*point)->localPosition();
            local.z = d;
            (*point)->SetLocalPosition(local);
        }
    }
    rt::Log::Info("Recalculating points distances, fovH: " + FormatFloat(fovH) + " fovV: " + FormatFloat(fovV));
}

void KestaScenarioController::LateUpdate() {
    // Runs before the target is chosen, so this frame's glide already uses the new distances. The
    // flag is cleared first, so a failed recalculation is logged once and not repeated every
    // frame.
    if (distancesPending_) {
        distancesPending_ = false;
        RecalculatePointsDistances();
    }
    // Until the start routine has finished the appear phase, the holder still hangs under the
    // marker and must not be moved here.
    if (!appeared || !kestaPointPortrait.exists() || !kestaPointLandscape.exists() || !holder_.exists()) {
        return;
    }
    rt::GameObject* chosen = nullptr;
    switch (scene().screen().orientation()) {
        case rt::ScreenOrientation::Portrait:
        case rt::ScreenOrientation::PortraitUpsideDown:
            chosen = kestaPointPortrait->child(0);
            break;
        case rt::ScreenOrientation::LandscapeLeft:
        case rt::ScreenOrientation::LandscapeRight:
            chosen = kestaPointLandscape->child(0);
            break;
        default:
            break;  // no placement point for this orientation: keep gliding to the last target
    }
    // The last target is kept in a member, so the glide continues through frames that choose none.
    if (chosen != nullptr) {
        followTarget_ = chosen->ref();
    }
    if (!followTarget_.exists()) {
        return;
    }
    rt::GameObject& holder = *holder_;
    const rt::GameObject& target = *followTarget_;
    // Each frame covers a share k of the remaining gap: at the default factor 2 and 0.02 s per
    // frame, k is 0.04, or 4 percent. The motion therefore slows as it nears the target, and the
    // clamped blends stop a long frame from overshooting.
    const float k = scene().deltaTime() * moveToPointLerpFactor;
    holder.SetPosition(rt::LerpClamped(holder.position(), target.position(), k));
    holder.SetRotation(rt::NlerpClamped(holder.rotation(), target.rotation(), k));
    holder.SetLocalScale(rt::LerpClamped(holder.localScale(), finalScale, k));
}

// Finds the shared pointer that already owns the record, so its address, which serves as its
// identity, is preserved. An outside record is copied to a new address; it matches no entry in the
// list, which is why its selection mutes every listed track.
KestaScenarioPtr KestaScenarioController::Share(const KestaScenario& scenario) const {
    if (curScenario.get() == &scenario) {
        return curScenario;
    }
    for (const auto& s : scenarios) {
        if (s.get() == &scenario) {
            return s;
        }
    }
    return std::make_shared<const KestaScenario>(scenario);
}

void KestaScenarioController::SelectScenario(int i) {
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // one. An empty slot counts as missing, and with three scenarios index 3 is already out of
    // range.
    if (i < 0 || static_cast<size_t>(i) >= scenarios.size() || !scenarios[static_cast<size_t>(i)]) {
        rt::Log::Error("KestaScenarioController.SelectScenario: no scenario at index " + std::to_string(i) +
                       " (there are " + std::to_string(scenarios.size()) + ")");
        // Nothing new is selected, but the sounds of the variants that are not selected stay silent.
        ApplySoundTracks(curScenario.get());
        return;
    }
    SelectScenario(*scenarios[static_cast<size_t>(i)]);
}

void KestaScenarioController::SelectScenario(const KestaScenario& scenario) {
    if (curScenario.get() == &scenario) {
        // Already applied: applying again would only re-create the girl (each pause does this every frame).
        return;
    }
    // Held for the whole selection: `scenario` may be the record curScenario is about to let go.
    const KestaScenarioPtr chosen = Share(scenario);
    rt::Log::Info("Selected scenario " + chosen->name);
    curScenario = chosen;
    SetParticlesColor(flourParticles, chosen->flourColor);
    SetParticlesColor(mixParticles, chosen->mixColor);
    if (packRenderer.exists()) {
        packRenderer->SetMaterial(chosen->packMat);
    }
    // Only the end points of the blend are set here; MaterialColorLerp notices the change in its
    // own Update and writes the material.
    if (bowlFlourColors.exists()) {
        bowlFlourColors->startColor = chosen->flourColor;
        bowlFlourColors->endColor = chosen->mixColor;
    }
    if (cakeTinMixRenderer.exists()) {
        cakeTinMixRenderer->material().color = chosen->mixColor;
    }
    if (cakeMeshFilter.exists()) {
        cakeMeshFilter->mesh = chosen->cakeMesh;
    }
    // The old girl must be marked for destruction before the new one is created, because
    // DestroyChildren takes every child present and would take the new copy too.
    DestroyChildren(girlRoot);
    if (girlRoot.exists() && chosen->girlPrefab) {
        rt::GameObject& copy = scene().Instantiate(*chosen->girlPrefab, girlRoot.get());
        // The track must be pointed at the new copy, as the girl it was bound to before is being
        // destroyed.
        ChangeTrackBinding("GirlAnim", copy.ref());
    }
    // Comes last because it ends by rebuilding the director's graph, which then happens after the
    // new binding is in place.
    SelectSoundTrack(*chosen);
}

void KestaScenarioController::SetParticlesColor(const rt::Ref<rt::ParticleSystem>& ps, const rt::Color& col) {
    if (ps.exists()) {
        ps->main().SetStartColor(col);
    }
}

// Matches on the source object of a track's first output and skips tracks without outputs. The
// search does not stop at a match, so every track with this name receives the binding.
void KestaScenarioController::ChangeTrackBinding(const std::string& trackName, const rt::Ref<rt::GameObject>& binding) {
    if (!playableDirector.exists() || !playableDirector->playableAsset) {
        return;
    }
    const rt::Sequence& sequence = *playableDirector->playableAsset;
    for (size_t i = 0; i < sequence.outputTrackCount(); ++i) {
        const auto outputs = sequence.GetOutputTrack(i)->outputs();
        if (outputs.empty()) {
            continue;
        }
        if (const auto source = outputs.front().sourceObject.lock(); source && source->name() == trackName) {
            playableDirector->SetGenericBinding(*source, binding);
        }
    }
}

void KestaScenarioController::SelectSoundTrack(const KestaScenario& target_scenario) {
    ApplySoundTracks(&target_scenario);
}

void KestaScenarioController::ApplySoundTracks(const KestaScenario* selected) {
    if (!playableDirector.exists() || !playableDirector->playableAsset) {
        rt::Log::Error("KestaScenarioController.SelectSoundTrack: there is no director with a sequence");
        return;
    }
    const rt::Sequence& sequence = *playableDirector->playableAsset;
    // Indexing the tracks once lets each variant find its own by name. A failed emplace leaves the
    // earlier entry in place, so the first of several equal names wins.
    std::map<std::string, std::shared_ptr<rt::TrackAsset>, std::less<>> tracksByName;
    for (size_t i = 0; i < sequence.outputTrackCount(); ++i) {
        const auto outputs = sequence.GetOutputTrack(i)->outputs();
        const auto source = outputs.empty() ? nullptr : outputs.front().sourceObject.lock();
        if (!source) {
            continue;
        }
        if (!tracksByName.emplace(source->name(), source).second) {
            rt::Log::Error("KestaScenarioController.SelectSoundTrack: more than one track is named \"" +
                           source->name() + "\"; the first one is used");
        }
    }
    for (const auto& s : scenarios) {
        if (!s) {
            continue;
        }
        const auto it = tracksByName.find(s->soundTrackName);
        if (it == tracksByName.end()) {
            rt::Log::Error("KestaScenarioController.SelectSoundTrack: no track named \"" + s->soundTrackName +
                           "\" for scenario " + s->name);
            continue;
        }
        // The comparison is by address, so a null selection mutes the track of every variant.
        it->second->muted = s.get() != selected;
    }
    // One rebuild after the loop covers all the mute changes together.
    playableDirector->RebuildGraph();
}

void KestaScenarioController::DestroyChildren(const rt::Ref<rt::GameObject>& target) {
    if (!target.exists()) {
        return;
    }
    // Destruction waits for the end of the frame, so the count holds steady and every child goes.
    for (size_t i = 0; i < target->childCount(); ++i) {
        scene().Destroy(*target->child(i));
    }
}

void KestaScenarioController::PlayClip() {
    // A paused scenario stays blocked until 3 s after its last pause. The stamp starts at 0, so
    // nothing plays in the first 3 s of scene time either.
    if (scene().time() - pausedAtTime < 3.0) {
        return;
    }
    // With two markers tracked, the one that plays renews the other's pause stamp on every call,
    // so the other cannot take over until 3 s after those calls end.
    for (KestaScenarioController* other : scene().FindObjectsOfType<KestaScenarioController>()) {
        if (other != this) {
            other->PauseClip();
        }
    }
    // The scene objects are switched on before playback starts, and PauseClip switches them off
    // only after the director has paused.
    ControlMeshes(true);
    if (playableDirector.exists()) {
        playableDirector->Play();
    }
}

void KestaScenarioController::PauseClip() {
    pausedAtTime = scene().time();
    if (curScenario) {
        SelectScenario(*curScenario);
    } else {
        rt::Log::Error("KestaScenarioController.PauseClip: no scenario has been selected yet");
    }
    if (playableDirector.exists()) {
        playableDirector->Pause();
    }
    ControlMeshes(false);
}

void KestaScenarioController::ControlMeshes(bool state) {
    for (const auto& object : objectsInScenes) {
        if (object.exists()) {
            object->SetActive(state);
        }
    }
}

}  // namespace orbisto::scenario

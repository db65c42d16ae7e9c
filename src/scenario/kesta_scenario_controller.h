// The branded scenario's controller: variant selection, play/pause across scenarios, appear phase and placement.
#pragma once

#include "platform/runtime/component.h"
#include "platform/runtime/curve.h"
#include "platform/runtime/event.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/input.h"
#include "platform/runtime/math.h"
#include "platform/runtime/particle_system.h"
#include "platform/runtime/playable_director.h"
#include "platform/runtime/ref.h"
#include "platform/runtime/routine.h"
#include "scenario/kesta_interactivnoe_vzaimodeistvie.h"
#include "scenario/kesta_scenario.h"
#include "scenario/material_color_lerp.h"

#include <optional>
#include <string>
#include <vector>

namespace orbisto::scenario {

// Lives on the root of a scenario template; the template sets the public fields before Awake.
//
// Life: Awake (while the template is instantiated) puts a "KestaDummy" holder between the controller and its
// parent; the caller then selects a variant (SelectScenario) and calls PlayClip on every tracked frame.
// Start runs the start routine: orientation subscription, collider and placement points, gesture reset,
// holder at zero scale, 0.1 s pause, the appear phase on the controller's own scale, then the holder is
// detached from the marker and the late step glides it to the placement point of the screen orientation.
// After an orientation change the placement distances are recomputed in the late step of that frame, from
// the projection of the new orientation. The detached holder is the owner's to destroy (the content object
// of the marker destroys it with itself).
// In the scene named "KestaScene" the keys "1".."n" then select variants.
//
// Misuse of the scene content (an index outside `scenarios`, duplicate track names, a sound track name with
// no track, missing references) is logged as an error; the controller and its director stay usable.
// The holder, the girl copies and the template's objects belong to the scene; the controller holds
// references only. Main thread only.
class KestaScenarioController : public rt::Component {
public:
    // Set in the template.
    std::vector<rt::Ref<rt::GameObject>> objectsInScenes;
    rt::Ref<rt::GameObject> kestaPointPortrait;
    rt::Ref<rt::GameObject> kestaPointLandscape;
    float moveToPointLerpFactor = 2.0f;
    rt::Ref<rt::GameObject> girlRoot;
    rt::Ref<rt::MeshRenderer> packRenderer;
    rt::Ref<rt::PlayableDirector> playableDirector;
    rt::Ref<rt::ParticleSystem> flourParticles;
    rt::Ref<rt::ParticleSystem> mixParticles;
    rt::Ref<MaterialColorLerp> bowlFlourColors;
    rt::Ref<rt::MeshRenderer> cakeTinMixRenderer;
    rt::Ref<rt::MeshFilter> cakeMeshFilter;
    std::vector<KestaScenarioPtr> scenarios;
    rt::AnimationCurve animScaleCurve = rt::AnimationCurve::EaseInOut(0.0f, 0.0f, 1.0f, 1.0f);
    float animScaleTime = 1.0f;

    // Set at run time.
    std::vector<rt::Ref<KestaInteractivnoeVzaimodeistvie>> _kestaInteractivnoeVzaimodeistvie;
    bool appeared = false;
    rt::Vec3 finalScale{1.0f};
    rt::Ref<rt::BoxCollider> _boxCollider;
    KestaScenarioPtr curScenario;
    double pausedAtTime = 0.0;

    // Selects scenarios[i]; an index outside the array is logged and keeps the current selection, with the
    // sound tracks of every other variant muted (all of them when nothing is selected yet).
    void SelectScenario(int i);
    // Applies a variant; the variant already applied (curScenario) is left as it is. A record that is not
    // one of `scenarios` is applied too, with every sound track muted.
    void SelectScenario(const KestaScenario& scenario);
    void PlayClip();
    void PauseClip();
    void RecalculatePointsDistances();
    void SetParticlesColor(const rt::Ref<rt::ParticleSystem>& ps, const rt::Color& col);
    void ChangeTrackBinding(const std::string& trackName, const rt::Ref<rt::GameObject>& binding);
    void SelectSoundTrack(const KestaScenario& target_scenario);
    void DestroyChildren(const rt::Ref<rt::GameObject>& target);
    void ControlMeshes(bool state);

    // The holder inserted at creation (absent once destroyed).
    const rt::Ref<rt::GameObject>& holder() const { return holder_; }
    // The object the follow glides to (the last one chosen).
    const rt::Ref<rt::GameObject>& followTarget() const { return followTarget_; }

protected:
    void Awake() override;
    void Start() override;
    void LateUpdate() override;
    void OnDestroy() override;

private:
    rt::Routine RunStart();
    void OnOrientationChanged(rt::ScreenOrientation orientation);
    KestaScenarioPtr Share(const KestaScenario& scenario) const;
    // Unmutes the sound track of `selected` (when it is one of `scenarios`) and mutes every other variant's.
    void ApplySoundTracks(const KestaScenario* selected);

    rt::Ref<rt::GameObject> holder_;
    rt::Ref<rt::GameObject> followTarget_;
    std::optional<rt::Event<rt::ScreenOrientation>::Token> orientationToken_;
    bool distancesPending_ = false;  // an orientation change waits for this frame's projection
};

}  // namespace orbisto::scenario

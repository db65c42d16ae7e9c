// The bowl's colour blend.
#include "scenario/material_color_lerp.h"

#include "platform/runtime/game_object.h"

#include <cmath>

namespace orbisto::scenario {

// Blends a material's colour between two end colours by an animated weight. Awake obtains the
// material, and Update compares the inputs with those last applied to avoid needless writes.
MaterialColorLerp::MaterialColorLerp() {
    BindAnimatedFloat("lerp", lerp);
}

void MaterialColorLerp::Awake() {
    if (auto* renderer = gameObject().GetComponent<rt::MeshRenderer>()) {
        // Called for its effect: it gives the renderer its own material instance, which
        // drawnMaterial then returns.
        renderer->material();
        mat = renderer->drawnMaterial();
    }
}

void MaterialColorLerp::Update() {
    if (std::abs(_lerp - lerp) > 0.0001f || _startColor != startColor || _endColor != endColor) {
        if (mat) {
            mat->color = rt::Lerp(startColor, endColor, lerp);
            ++writeCount_;
        }
        _lerp = lerp;
        _startColor = startColor;
        _endColor = endColor;
    }
}

}  // namespace orbisto::scenario

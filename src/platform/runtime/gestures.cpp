// Finger filtering, screen delta and pinch scale.
#include "platform/runtime/gestures.h"

namespace orbisto::rt {

// Filters the frame's fingers and reduces them to a movement and a zoom factor, without keeping
// state between calls. The movement and pinch functions count only fingers down both now and in
// the previous frame, so a finger landing or lifting causes no jump.
std::vector<Finger> GetFingers(const Input& input, bool ignoreStartedOverGui, bool ignoreIsOverGui) {
    std::vector<Finger> out;
    for (const auto& f : input.fingers()) {
        if ((ignoreStartedOverGui && f.startedOverGui) || (ignoreIsOverGui && f.isOverGui)) {
            continue;
        }
        out.push_back(f);
    }
    return out;
}

Vec2 GetScreenDelta(const std::vector<Finger>& fingers) {
    Vec2 sum(0.0f);
    int count = 0;
    for (const auto& f : fingers) {
        if (f.down && f.wasDown) {
            sum += f.screenPosition - f.lastScreenPosition;
            ++count;
        }
    }
    // One finger moving 10 pixels while another rests gives 5.
    return count > 0 ? sum / static_cast<float>(count) : Vec2(0.0f);
}

float GetPinchScale(const std::vector<Finger>& fingers, const Input* input, float wheelSensitivity) {
    float scale = 1.0f;
    std::vector<const Finger*> held;
    for (const auto& f : fingers) {
        if (f.down && f.wasDown) {
            held.push_back(&f);
        }
    }
    if (held.size() >= 2) {
        Vec2 now(0.0f), before(0.0f);
        for (const auto* f : held) {
            now += f->screenPosition;
            before += f->lastScreenPosition;
        }
        now /= static_cast<float>(held.size());
        before /= static_cast<float>(held.size());
        float spreadNow = 0.0f, spreadBefore = 0.0f;
        for (const auto* f : held) {
            // Spread is the summed distance to the centroid, so moving all fingers together leaves
            // it unchanged. Two fingers going from 100 to 200 pixels apart give 200 / 100 = 2.
            spreadNow += glm::length(f->screenPosition - now);
            spreadBefore += glm::length(f->lastScreenPosition - before);
        }
        if (spreadBefore > 0.0f && spreadNow > 0.0f) {
            scale = spreadNow / spreadBefore;
        }
    }
    if (input != nullptr && wheelSensitivity > 0.0f && input->wheelDelta() != 0.0f) {
        // The wheel multiplies the finger scale: a delta of 1 at sensitivity 0.1 gives a factor of
        // 0.9.
        scale *= 1.0f - input->wheelDelta() * wheelSensitivity;
    }
    return scale;
}

}  // namespace orbisto::rt

// Particle systems: settings, emission and a simple simulation whose particles the renderer draws.
#pragma once

#include "platform/runtime/animation_target.h"
#include "platform/runtime/component.h"
#include "platform/runtime/math.h"

#include <cstdint>
#include <vector>

namespace orbisto::rt {

// Supports: a constant start colour, emission at a rate per second and bursts (`Emit`), a lifetime, start
// speed and size, a cone of directions around a local axis from a disc of start positions, a constant
// acceleration, an alpha fade over each particle's life, a cap on the particle count. Particles live in the
// object's local space (`particleToWorld` places them). Enabling the object restarts a `playOnAwake` system;
// disabling it clears its particles. The random sequence is seeded, so a run is reproducible.
// Animated fields (AnimationTarget): "emissionRate", "startSpeed", "startSize", "startLifetime".
// Main thread only; `particles()` stays valid until the next simulation step.
class ParticleSystem : public Component, public AnimationTarget {
public:
    struct Particle {
        Vec3 position{0.0f};  // local space
        Vec3 velocity{0.0f};
        Color color{1, 1, 1, 1};  // current colour (start colour, faded)
        float size = 0.0f;
        float age = 0.0f;
        float lifetime = 1.0f;
        Color startColor{1, 1, 1, 1};
    };

    // A handle to a system's main settings (start colour), as the component that animates them keeps it.
    class MainModule {
    public:
        MainModule() = default;
        explicit MainModule(Ref<ParticleSystem> system) : system_(std::move(system)) {}
        bool exists() const { return system_.exists(); }
        // Transparent black when the system is gone.
        Color startColor() const;
        void SetStartColor(const Color& color) const;

    private:
        Ref<ParticleSystem> system_;
    };

    ParticleSystem();

    // Settings.
    Color startColor{1, 1, 1, 1};
    float startLifetime = 1.0f;  // seconds
    float startSpeed = 1.0f;     // units per second
    float startSize = 0.05f;     // units
    float emissionRate = 10.0f;  // particles per second while playing
    int maxParticles = 1000;
    Vec3 emitDirection{0.0f, 1.0f, 0.0f};  // local axis of the cone
    float coneAngle = 15.0f;               // degrees from the axis
    float shapeRadius = 0.0f;              // start positions on a disc across the axis
    Vec3 acceleration{0.0f};               // local units per second squared
    bool fadeOut = true;                   // alpha falls linearly to 0 over a particle's life
    bool playOnAwake = true;
    uint32_t seed = 1;

    MainModule main() { return MainModule(RefOf(*this)); }

    void Play() { playing_ = true; }
    void Stop() { playing_ = false; }
    void Clear() {
        particles_.clear();
        emissionDebt_ = 0.0f;
    }
    bool isPlaying() const { return playing_; }
    // Emits `count` particles now (up to the cap).
    void Emit(int count);
    // One simulation step: ages and moves particles, drops dead ones, emits while playing.
    void Simulate(float deltaSeconds);

    const std::vector<Particle>& particles() const { return particles_; }
    size_t particleCount() const { return particles_.size(); }
    Mat4 particleToWorld() const;

protected:
    void OnEnable() override;
    void OnDisable() override;
    void Update() override;

private:
    float Random01();
    Vec3 RandomDirection();

    std::vector<Particle> particles_;
    float emissionDebt_ = 0.0f;
    uint32_t rng_ = 0;
    bool playing_ = false;
};

}  // namespace orbisto::rt

// Emission and simulation of particle systems.
#include "platform/runtime/particle_system.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/scene.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orbisto::rt {

// Simulates particles on the CPU. Update() hands the frame's delta time to Simulate(), which ages
// and moves the live particles, drops expired ones and then emits new ones at the set rate while
// playing. Particles live in the object's local space, and particleToWorld() gives the matrix out
// of it. Randomness comes from one small generator, restarted from the seed when the system plays
// on enable.
Color ParticleSystem::MainModule::startColor() const {
    return system_.exists() ? system_->startColor : Color{};
}

void ParticleSystem::MainModule::SetStartColor(const Color& color) const {
    if (system_.exists()) {
        system_->startColor = color;
    }
}

ParticleSystem::ParticleSystem() {
    BindAnimatedFloat("emissionRate", emissionRate);
    BindAnimatedFloat("startSpeed", startSpeed);
    BindAnimatedFloat("startSize", startSize);
    BindAnimatedFloat("startLifetime", startLifetime);
}

void ParticleSystem::OnEnable() {
    if (playOnAwake) {
        rng_ = seed != 0 ? seed : 1u;
        Clear();
        Play();
    }
}

void ParticleSystem::OnDisable() {
    Clear();
    Stop();
}

void ParticleSystem::Update() {
    Simulate(scene().deltaTime());
}

float ParticleSystem::Random01() {
    // Xorshift turns 0 into 0 forever, so the state must not be zero; a zero seed becomes 1.
    if (rng_ == 0) {
        rng_ = seed != 0 ? seed : 1u;
    }
    // xorshift32
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    // The top 24 bits fit a float exactly, so the result stays below 1.
    return static_cast<float>(rng_ >> 8) / static_cast<float>(1u << 24);
}

Vec3 ParticleSystem::RandomDirection() {
    const Vec3 axis = glm::length(emitDirection) > 1e-6f ? glm::normalize(emitDirection) : Vec3(0, 1, 0);
    const float maxAngle = glm::radians(std::clamp(coneAngle, 0.0f, 180.0f));
    // Drawing the cosine evenly spreads directions evenly over the cone's cap. With coneAngle 90,
    // a draw of 0.5 gives cosine 0.5, which is 60 degrees off the axis.
    const float cosTheta = 1.0f - Random01() * (1.0f - std::cos(maxAngle));
    const float sinTheta = std::sqrt(std::max(0.0f, 1.0f - cosTheta * cosTheta));
    const float phi = Random01() * 2.0f * std::numbers::pi_v<float>;
    // The helper must not be parallel to the axis, or the cross product is zero and can't be
    // normalised.
    const Vec3 helper = std::abs(axis.y) < 0.9f ? Vec3(0, 1, 0) : Vec3(1, 0, 0);
    const Vec3 u = glm::normalize(glm::cross(axis, helper));
    const Vec3 v = glm::cross(axis, u);
    return axis * cosTheta + (u * std::cos(phi) + v * std::sin(phi)) * sinTheta;
}

void ParticleSystem::Emit(int count) {
    const Vec3 axis = glm::length(emitDirection) > 1e-6f ? glm::normalize(emitDirection) : Vec3(0, 1, 0);
    const Vec3 helper = std::abs(axis.y) < 0.9f ? Vec3(0, 1, 0) : Vec3(1, 0, 0);
    const Vec3 u = glm::normalize(glm::cross(axis, helper));
    const Vec3 v = glm::cross(axis, u);
    // Particles beyond the maximum are dropped, not kept for later.
    for (int i = 0; i < count && static_cast<int>(particles_.size()) < std::max(0, maxParticles); ++i) {
        Particle p;
        if (shapeRadius > 0.0f) {
            // The square root keeps the density even over the disc: a draw of 0.25 gives half the
            // radius, which encloses a quarter of the area.
            const float r = shapeRadius * std::sqrt(Random01());
            const float a = Random01() * 2.0f * std::numbers::pi_v<float>;
            p.position = (u * std::cos(a) + v * std::sin(a)) * r;
        }
        p.velocity = RandomDirection() * startSpeed;
        p.startColor = p.color = startColor;
        p.size = startSize;
        // Kept above zero because the fade divides by it.
        p.lifetime = std::max(1e-3f, startLifetime);
        particles_.push_back(p);
    }
}

void ParticleSystem::Simulate(float deltaSeconds) {
    // Written as a negation so that NaN is turned away too.
    if (!(deltaSeconds > 0.0f)) {
        return;
    }
    for (auto& p : particles_) {
        p.age += deltaSeconds;
        p.velocity += acceleration * deltaSeconds;
        p.position += p.velocity * deltaSeconds;
    }
    std::erase_if(particles_, [](const Particle& p) { return p.age >= p.lifetime; });
    for (auto& p : particles_) {
        // Starts again from the first colour each step, so the fade doesn't compound: age 1 of
        // lifetime 4 gives 0.75 of the alpha.
        p.color = p.startColor;
        if (fadeOut) {
            p.color.a *= std::clamp(1.0f - p.age / p.lifetime, 0.0f, 1.0f);
        }
    }
    if (playing_ && emissionRate > 0.0f) {
        // Carries the fraction over: rate 10 over 0.25 s adds 2.5, so two are emitted and 0.5
        // waits.
        emissionDebt_ += emissionRate * deltaSeconds;
        const float whole = std::floor(emissionDebt_);
        emissionDebt_ -= whole;
        // Capped before the cast, since a float too large for int is undefined behaviour.
        Emit(static_cast<int>(std::min(whole, 1e6f)));
    }
}

Mat4 ParticleSystem::particleToWorld() const {
    return gameObject().localToWorld();
}

}  // namespace orbisto::rt

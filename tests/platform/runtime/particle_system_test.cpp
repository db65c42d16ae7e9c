// Particle systems: emission, lifetime, start settings, fade, cap, activation and the main-module handle.
#include "platform/runtime/particle_system.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/playable_director.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orbisto::rt {
namespace {

// Steps particle systems by known times and compares the living particles with what rate, lifetime
// and start settings predict. Make builds a system that plays at once; tests that need exact
// particles set its rate to zero and call Emit, the others let Step emit. The later tests change
// the system from outside, by deactivating its object, through the main-module handle and through
// a director's animation curve.
class ParticleSystemTest : public testing::SceneFixture {
protected:
    ParticleSystem& Make(float rate = 10.0f, float lifetime = 1.0f) {
        auto& object = scene.CreateObject("Particles");
        auto& ps = object.AddComponent<ParticleSystem>();
        ps.emissionRate = rate;
        ps.startLifetime = lifetime;
        return ps;
    }
};

TEST_F(ParticleSystemTest, EmitsAtItsRateAndParticlesDieAfterTheirLifetime) {
    auto& ps = Make(10.0f, 1.0f);
    EXPECT_TRUE(ps.isPlaying()) << "plays on awake";
    Step(15, 0.05);  // 0.75 s
    EXPECT_NEAR(static_cast<double>(ps.particleCount()), 7.5, 1.0);
    Step(60, 0.05);  // steady state: rate * lifetime
    // After 3.75 s births and deaths balance at 10 per second * 1 s = 10. The tolerance of one
    // allows for where a birth or death falls within a step.
    EXPECT_NEAR(static_cast<double>(ps.particleCount()), 10.0, 1.0);
    for (const auto& p : ps.particles()) {
        EXPECT_LT(p.age, p.lifetime);
    }
    ps.Stop();
    // 21 steps make 1.05 s, just over the lifetime, so even a particle born right before Stop is
    // gone.
    Step(21, 0.05);
    EXPECT_EQ(ps.particleCount(), 0u) << "stopped: the last ones die out";
}

TEST_F(ParticleSystemTest, NewParticlesTakeTheStartSettingsOfTheMomentTheyAreBorn) {
    auto& ps = Make(0.0f);
    ps.startColor = {1, 0, 0, 1};
    ps.startSpeed = 2.0f;
    ps.startSize = 0.1f;
    ps.coneAngle = 20.0f;
    // Without the fade the colours can be compared exactly after the step.
    ps.fadeOut = false;
    ps.Emit(20);
    ps.startColor = {0, 1, 0, 1};
    ps.Emit(1);
    Step(1, 0.1);
    ASSERT_EQ(ps.particleCount(), 21u);
    for (size_t i = 0; i < 21; ++i) {
        const auto& p = ps.particles()[i];
        // Particles stay in order of birth while none die, so the first 20 are the red ones.
        // Changing startColor later must not recolour them.
        EXPECT_EQ(p.color, (i < 20 ? Color{1, 0, 0, 1} : Color{0, 1, 0, 1}));
        EXPECT_EQ(p.size, 0.1f);
        EXPECT_NEAR(glm::length(p.velocity), 2.0f, 1e-4f);
        EXPECT_NEAR(glm::length(p.position), 0.2f, 1e-4f) << "moved speed * dt";
        // Rounding can take the dot product slightly past 1, where acos gives NaN, hence the
        // clamp. The angle is measured from the upward axis to the particle's direction.
        const float angle =
            glm::degrees(std::acos(std::clamp(glm::dot(glm::normalize(p.velocity), Vec3(0, 1, 0)), -1.0f, 1.0f)));
        EXPECT_LE(angle, 20.0f + 1e-3f) << "inside the cone";
    }
}

TEST_F(ParticleSystemTest, AlphaFadesOverEachParticlesLife) {
    auto& ps = Make(0.0f, 2.0f);
    ps.startColor = {1, 1, 1, 0.8f};
    ps.Emit(1);
    Step(1, 0.5);
    // Alpha is the start alpha times the share of life left: 0.8 * (1 - 0.5 / 2) = 0.6, and at 1.5
    // s 0.8 * 0.25 = 0.2. It is worked out from the start value; fading the already faded 0.6
    // again would give 0.15.
    EXPECT_NEAR(ps.particles()[0].color.a, 0.6f, 1e-5f);
    Step(1, 1.0);
    EXPECT_NEAR(ps.particles()[0].color.a, 0.2f, 1e-5f);
}

TEST_F(ParticleSystemTest, TheCapBoundsTheCountAndBadSettingsStayHarmless) {
    auto& ps = Make(1000.0f, 10.0f);
    ps.maxParticles = 50;
    Step(30);
    EXPECT_EQ(ps.particleCount(), 50u);
    ps.maxParticles = -5;
    // The 50 living particles have to go first, so that the count shows what Emit adds under a
    // negative cap, which acts as zero.
    ps.Clear();
    ps.Emit(3);
    EXPECT_EQ(ps.particleCount(), 0u);
    ps.maxParticles = 10;
    ps.emissionRate = 0.0f;
    ps.startLifetime = -1.0f;
    ps.emitDirection = Vec3(0.0f);
    ps.Emit(1);
    Step();
    EXPECT_EQ(ps.particleCount(), 0u) << "a non-positive lifetime dies at once, without dividing by zero";
}

TEST_F(ParticleSystemTest, DeactivationClearsAndReactivationRestarts) {
    auto& ps = Make(30.0f, 5.0f);
    Step(30);
    ASSERT_GT(ps.particleCount(), 0u);
    ps.gameObject().SetActive(false);
    // Checked without a Step: deactivation itself removes the particles.
    EXPECT_EQ(ps.particleCount(), 0u);
    Step(10);
    EXPECT_EQ(ps.particleCount(), 0u);
    ps.gameObject().SetActive(true);
    EXPECT_TRUE(ps.isPlaying());
    Step(30);
    EXPECT_GT(ps.particleCount(), 0u);
}

TEST_F(ParticleSystemTest, TheSameSeedGivesTheSameRun) {
    auto& a = Make(25.0f);
    auto& b = Make(25.0f);
    // A wide cone and a spawn radius make the positions depend on the random draws, so equal
    // positions mean equal random sequences.
    a.coneAngle = b.coneAngle = 60.0f;
    a.shapeRadius = b.shapeRadius = 0.2f;
    Step(20);
    ASSERT_EQ(a.particleCount(), b.particleCount());
    for (size_t i = 0; i < a.particleCount(); ++i) {
        EXPECT_EQ(a.particles()[i].position, b.particles()[i].position);
    }
}

TEST_F(ParticleSystemTest, TheMainModuleHandleReadsAndWritesTheStartColourWhileTheSystemExists) {
    auto& ps = Make();
    // The handle is const yet can set the colour, because it changes the system it refers to and
    // not itself.
    const ParticleSystem::MainModule main = ps.main();
    main.SetStartColor({0.1f, 0.2f, 0.3f, 0.4f});
    EXPECT_EQ(ps.startColor, (Color{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(main.startColor(), ps.startColor);
    scene.Destroy(ps.gameObject());
    // From here on ps refers to a destroyed component, so only the handle may be used.
    Step();
    EXPECT_FALSE(main.exists());
    EXPECT_EQ(main.startColor(), Color{});
    main.SetStartColor({1, 1, 1, 1});  // no effect, no crash
}

TEST_F(ParticleSystemTest, TheSequenceCanAnimateTheEmissionRate) {
    auto& ps = Make(0.0f, 10.0f);
    auto& root = scene.CreateObject("Director");
    auto& director = root.AddComponent<PlayableDirector>();
    auto clip = std::make_shared<AnimationClip>();
    // The curve steps from 0 to 20 at 1 s with no ramp, so the two halves of the run have clearly
    // different rates.
    clip->AnimateField("", "emissionRate", AnimationCurve::Steps({{0.0f, 0.0f}, {1.0f, 20.0f}}));
    clip->length = 2.0f;
    auto sequence = std::make_shared<Sequence>();
    sequence->AddTrack<AnimationTrack>("Rate").AddClip(0.0, clip).binding = ps.gameObject().ref();
    director.playableAsset = sequence;
    director.Play();
    Step(25, 0.04);  // up to 1.0 s
    // The 25th step lands on the jump at 1.0 s, so one early particle is allowed.
    EXPECT_LE(ps.particleCount(), 1u);
    Step(25, 0.04);  // one more second at 20 per second
    // The 10 s lifetime outlasts the run, so the count equals the number born: 20 per second for
    // one second.
    EXPECT_NEAR(static_cast<double>(ps.particleCount()), 20.0, 2.0);
}

}  // namespace
}  // namespace orbisto::rt

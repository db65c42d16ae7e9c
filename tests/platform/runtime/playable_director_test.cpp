// The sequence director: play/pause/resume, wrap modes, the play graph and mute flags, bindings, activation,
// animation and audio tracks, and animation events.
#include "platform/runtime/playable_director.h"

#include "platform/runtime/game_object.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbisto::rt {
namespace {

// Records the events it receives and exposes one animated field.
class Receiver : public Component, public AnimationTarget {
public:
    // The constructor ties the names used in clips to this object. A curve for the field "weight"
    // writes straight into the member, and a "Ping" event runs the lambda, which captures this, so
    // the component must stay at its address while bound.
    Receiver() {
        BindAnimatedFloat("weight", weight);
        BindAnimationEvent("Ping", [this](const AnimationEventArgument& a) {
            // Each entry reads "Ping:<text>:<object name>", with "-" when the event carries no
            // live object. Testing exists() first keeps the arrow from following an empty handle.
            // Text "c" with the object Item gives "Ping:c:Item".
            calls.push_back("Ping:" + a.stringValue + ":" + (a.object.exists() ? a.object->name() : std::string("-")));
        });
    }
    float weight = 0.0f;
    std::vector<std::string> calls;
};

// At 1000 samples a second, one sample stands for a millisecond, so positions convert to frames by
// eye: Sound(0.5) holds 500 samples, and 0.125 s is frame 125.
AudioClipPtr Sound(double seconds) {
    auto clip = std::make_shared<AudioClip>();
    clip->sampleRate = 1000;
    clip->samples.assign(static_cast<size_t>(seconds * 1000), 0.5f);
    return clip;
}

AnimationEventArgument Text(std::string s) {
    AnimationEventArgument a;
    a.stringValue = std::move(s);
    return a;
}

class PlayableDirectorTest : public testing::SceneFixture {
protected:
    // An eighth of a second is exact in binary, so summed frame times carry no rounding error and
    // can be compared with EXPECT_DOUBLE_EQ. Eight frames make one second.
    static constexpr double dt = 0.125;
    GameObject* root = nullptr;
    PlayableDirector* director = nullptr;
    std::shared_ptr<Sequence> sequence = std::make_shared<Sequence>();

    // The director and the fixture share one Sequence object, so tracks that a test adds later are
    // seen by the director without assigning the asset again. The fixed length of 2 s is 16
    // frames, whatever the tracks hold.
    void SetUp() override {
        root = &scene.CreateObject("Root");
        director = &root->AddComponent<PlayableDirector>();
        director->playableAsset = sequence;
        sequence->fixedDuration = 2.0;
    }
    void Frames(int n) { Step(n, dt); }
};

TEST_F(PlayableDirectorTest, PlayResumesFromTheCurrentTimeAndPauseHoldsIt) {
    director->Play();
    Frames(4);
    EXPECT_DOUBLE_EQ(director->time(), 0.5);
    director->Play();  // already playing: no restart
    Frames(1);
    EXPECT_DOUBLE_EQ(director->time(), 0.625);
    director->Pause();
    // Five frames would add 0.625 s if the paused director still advanced.
    Frames(5);
    EXPECT_DOUBLE_EQ(director->time(), 0.625);
    EXPECT_FALSE(director->isPlaying());
    director->Play();
    Frames(1);
    EXPECT_DOUBLE_EQ(director->time(), 0.75) << "resumed, not restarted";
    // Stop differs from Pause in that it also rewinds to 0, so a following Play begins from the
    // start.
    director->Stop();
    EXPECT_EQ(director->time(), 0.0);
    EXPECT_FALSE(director->isPlaying());
}

TEST_F(PlayableDirectorTest, WrapModesAtTheEnd) {
    // Each row runs 18 frames of 0.125 s, 0.25 s past the end. Loop carries the excess over (2.25
    // - 2 = 0.25), Hold clamps to 2.0 and still counts as playing, and None rewinds to 0 and
    // stops.
    struct Case {
        PlayableDirector::WrapMode mode;
        int frames;
        double time;
        bool playing;
    };
    for (const Case c :
         {Case{PlayableDirector::WrapMode::Loop, 18, 0.25, true}, Case{PlayableDirector::WrapMode::Hold, 18, 2.0, true},
          Case{PlayableDirector::WrapMode::None, 18, 0.0, false}}) {
        // Play continues from the current time, so without this Stop the Hold case would begin at
        // the 0.25 s left by the Loop case.
        director->Stop();
        director->wrapMode = c.mode;
        director->Play();
        Frames(c.frames);  // 2.25 s into a 2 s sequence
        EXPECT_DOUBLE_EQ(director->time(), c.time) << static_cast<int>(c.mode);
        EXPECT_EQ(director->isPlaying(), c.playing) << static_cast<int>(c.mode);
    }
}

TEST_F(PlayableDirectorTest, EveryTrackOutputsItselfByName) {
    auto& a = sequence->AddTrack<ActivationTrack>("Lamp");
    auto& b = sequence->AddTrack<AudioTrack>("Music");
    ASSERT_EQ(sequence->outputTrackCount(), 2u);
    EXPECT_EQ(sequence->GetOutputTrack(0), &a);
    EXPECT_EQ(sequence->GetOutputTrack(1), &b);
    // An index one past the last track yields null, so a caller can probe without checking the
    // count first.
    EXPECT_EQ(sequence->GetOutputTrack(2), nullptr);
    const auto outputs = b.outputs();
    ASSERT_FALSE(outputs.empty());
    // The output refers to its track through a weak pointer, which has to be locked before use. It
    // points back at the very track that produced it.
    EXPECT_EQ(outputs.front().sourceObject.lock().get(), &b);
    EXPECT_EQ(outputs.front().sourceObject.lock()->name(), "Music");
}

TEST_F(PlayableDirectorTest, MuteFlagsTakeEffectAtTheNextGraphRebuild) {
    auto& lamp = scene.CreateObject("Lamp");
    // The lamp's clip covers 0.5 s to 1.5 s, so it stays under the play position for the rest of
    // this test once it has been entered.
    auto& track = sequence->AddTrack<ActivationTrack>("LampOn").AddClip(0.5, 1.0);
    track.binding = lamp.ref();
    auto& music = sequence->AddTrack<AudioTrack>("Music").AddClip(0.0, Sound(2.0));
    director->Play();
    // At 0.25 s the track switches the lamp off: an activation track drives its object outside its
    // clips too.
    Frames(2);
    EXPECT_FALSE(lamp.activeSelf()) << "before the clip";
    // This lands exactly on 0.5 s, which shows that the start of a clip belongs to the clip.
    Frames(2);
    EXPECT_TRUE(lamp.activeSelf()) << "inside the clip";
    EXPECT_EQ(director->AudibleNow().size(), 1u);

    track.muted = true;
    music.muted = true;
    // The lamp is turned off by hand so that finding it on again after the next frame can only be
    // the track's doing.
    lamp.SetActive(false);
    Frames(1);
    EXPECT_TRUE(lamp.activeSelf()) << "the graph still holds the old flags";
    EXPECT_EQ(director->AudibleNow().size(), 1u);

    // The muted flags set above are read when the graph is built, so this call is what makes them
    // count. Play state and time must survive it.
    director->RebuildGraph();
    EXPECT_TRUE(director->isPlaying()) << "a rebuild keeps playing";
    EXPECT_DOUBLE_EQ(director->time(), 0.625) << "from the same time";
    lamp.SetActive(false);
    Frames(1);
    EXPECT_FALSE(lamp.activeSelf()) << "muted: the track no longer drives the lamp";
    EXPECT_TRUE(director->AudibleNow().empty());
    EXPECT_TRUE(director->IsMutedInGraph(music));
}

TEST_F(PlayableDirectorTest, ANewBindingTakesEffectWithoutARebuild) {
    auto& first = scene.CreateObject("First");
    auto& second = scene.CreateObject("Second");
    auto clip = std::make_shared<AnimationClip>();
    // The empty path means the bound object itself. The curve runs from 0 to 2 over 2 s, so x
    // equals the time in seconds.
    clip->Animate("", AnimatedProperty::LocalPositionX, AnimationCurve::Linear(0.0f, 0.0f, 2.0f, 2.0f));
    auto& track = sequence->AddTrack<AnimationTrack>("Move").AddClip(0.0, clip);
    track.binding = first.ref();
    director->Play();
    Frames(4);
    EXPECT_FLOAT_EQ(first.localPosition().x, 0.5f);
    // From here on the second object receives the values. The first keeps the 0.5 it was last
    // given, while the second reaches 1.0 at time 1.0.
    director->SetGenericBinding(track, second.ref());
    Frames(4);
    EXPECT_FLOAT_EQ(first.localPosition().x, 0.5f);
    EXPECT_FLOAT_EQ(second.localPosition().x, 1.0f);
    // Destruction waits for the end of the frame, so two frames are needed for the track to run
    // with a binding that is really gone.
    scene.Destroy(second);
    Frames(2);  // a destroyed binding is skipped
    EXPECT_TRUE(director->isPlaying());
}

TEST_F(PlayableDirectorTest, AnimationTracksDriveTransformsPathsFieldsAndActivation) {
    auto& bound = scene.CreateObject("Bound");
    bound.SetLocalPosition({5, 6, 7});
    auto& arm = scene.CreateObject("Arm", &bound);
    auto& hand = scene.CreateObject("Hand", &arm);
    auto& receiver = bound.AddComponent<Receiver>();
    auto clip = std::make_shared<AnimationClip>();
    clip->Animate("", AnimatedProperty::LocalPositionY, AnimationCurve::Linear(0.0f, 0.0f, 1.0f, 1.0f));
    // Paths go by object name from the bound object downwards, one name per level, so this one
    // reaches the grandchild Hand.
    clip->AnimateVector("Arm/Hand", AnimationClip::Vector::LocalEuler, {{0.0f, Vec3(0.0f)}, {1.0f, Vec3(0, 90, 0)}});
    clip->Animate("Arm", AnimatedProperty::LocalScaleZ, AnimationCurve::Linear(0.0f, 1.0f, 1.0f, 3.0f));
    // A step curve does not blend: it stays at 1 until 0.75 s and is 0 from there on, which suits
    // an on/off property.
    clip->Animate("Arm", AnimatedProperty::Active, AnimationCurve::Steps({{0.0f, 1.0f}, {0.75f, 0.0f}}));
    clip->AnimateField("", "weight", AnimationCurve::Linear(0.0f, 0.0f, 1.0f, 0.5f));
    // No object matches this path. The curve has to be passed over without disturbing the others
    // in the same clip.
    clip->Animate("Missing/Part", AnimatedProperty::LocalPositionX, AnimationCurve::Linear(0.0f, 0.0f, 1.0f, 1.0f));
    sequence->AddTrack<AnimationTrack>("Anim").AddClip(0.5, clip).binding = bound.ref();

    director->Play();
    Frames(2);  // 0.25: before the clip, nothing is written
    EXPECT_EQ(bound.localPosition(), Vec3(5, 6, 7));
    // At a quarter of the way, y is 0.25, the hand's angle 90 * 0.25 = 22.5, the arm's z scale 1 +
    // 2 * 0.25 = 1.5 and the weight 0.5 * 0.25 = 0.125.
    Frames(4);  // 0.75: clip time 0.25
    EXPECT_EQ(bound.localPosition(), Vec3(5, 0.25f, 7)) << "only the animated channel changes";
    EXPECT_NEAR(hand.localEulerAngles().y, 22.5f, 1e-3f);
    EXPECT_FLOAT_EQ(arm.localScale().z, 1.5f);
    EXPECT_FLOAT_EQ(arm.localScale().x, 1.0f);
    EXPECT_TRUE(arm.activeSelf());
    EXPECT_FLOAT_EQ(receiver.weight, 0.125f);
    Frames(4);  // 1.25: clip time 0.75, the arm switches off
    EXPECT_FALSE(arm.activeSelf());
    Frames(4);  // 1.75: past the clip's end: it holds its last frame
    EXPECT_FLOAT_EQ(bound.localPosition().y, 1.0f);
    EXPECT_FLOAT_EQ(receiver.weight, 0.5f);
}

TEST_F(PlayableDirectorTest, ALoopingClipRepeatsWithinItsPlacement) {
    auto& bound = scene.CreateObject("Bound");
    auto clip = std::make_shared<AnimationClip>();
    clip->Animate("", AnimatedProperty::LocalPositionX, AnimationCurve::Linear(0.0f, 0.0f, 0.5f, 1.0f));
    // The curve lasts 0.5 s but is placed for 2 s with looping on. At 0.625 s the clip time is
    // 0.625 - 0.5 = 0.125, a quarter of the curve, hence x = 0.25.
    sequence->AddTrack<AnimationTrack>("Loop").AddClip(0.0, clip, 2.0, true).binding = bound.ref();
    director->Play();
    Frames(5);  // 0.625: second pass, clip time 0.125
    EXPECT_FLOAT_EQ(bound.localPosition().x, 0.25f);
}

TEST_F(PlayableDirectorTest, EventsFireOncePerPassInTimeOrder) {
    auto& bound = scene.CreateObject("Bound");
    auto& item = scene.CreateObject("Item", &bound);
    auto& receiver = bound.AddComponent<Receiver>();
    auto clip = std::make_shared<AnimationClip>();
    AnimationEventArgument byPath = Text("c");
    byPath.objectPath = "Item";
    // The events are added out of order on purpose: they must still arrive as a, b, c.
    clip->AddEvent(0.3f, "Ping", Text("b")).AddEvent(0.0f, "Ping", Text("a")).AddEvent(1.0f, "Ping", byPath);
    clip->length = 2.0f;
    sequence->AddTrack<AnimationTrack>("Events").AddClip(0.0, clip).binding = bound.ref();
    director->wrapMode = PlayableDirector::WrapMode::Loop;

    director->Play();
    // The event at 0 arrives inside Play itself, before a frame has run.
    EXPECT_EQ(receiver.calls, (std::vector<std::string>{"Ping:a:-"})) << "an event at 0 fires on play";
    Frames(3);  // 0.375
    EXPECT_EQ(receiver.calls.size(), 2u);
    director->Pause();
    Frames(4);
    director->Play();
    EXPECT_EQ(receiver.calls.size(), 2u) << "resuming does not fire again";
    // The frame that lands exactly on 1.0 s already fires the event placed there.
    Frames(5);  // 1.0
    ASSERT_EQ(receiver.calls.size(), 3u);
    EXPECT_EQ(receiver.calls[2], "Ping:c:Item") << "the object named below the bound one";
    EXPECT_TRUE(item.parent() == &bound);
    // Ten frames lead from 1.0 to 2.25 s, which wraps to 0.25 s. That passes the event at 0 again
    // but not yet the one at 0.3, so exactly one call is added.
    Frames(10);  // 2.25: wrapped, the 0 event fires again
    EXPECT_EQ(receiver.calls.size(), 4u);
    EXPECT_EQ(receiver.calls[3], "Ping:a:-");
}

TEST_F(PlayableDirectorTest, EventsWithoutAReceiverAreLoggedAndMutedTracksFireNone) {
    auto& bound = scene.CreateObject("Bound");
    auto clip = std::make_shared<AnimationClip>();
    clip->AddEvent(0.2f, "Nobody");
    clip->length = 1.0f;
    auto& track = sequence->AddTrack<AnimationTrack>("Events").AddClip(0.0, clip);
    track.binding = bound.ref();
    director->Play();
    Frames(2);
    EXPECT_TRUE(log->Contains("Animation event 'Nobody' has no receiver on Bound"));

    // The line logged by the first half is removed, so the final check sees only what the muted
    // track causes.
    log.sink().Clear();
    track.muted = true;
    director->RebuildGraph();
    // Stop rewinds to 0, so the following four frames cross the event at 0.2 s once more and would
    // log again if the track still fired.
    director->Stop();
    director->Play();
    Frames(4);
    EXPECT_TRUE(log->texts().empty());
}

TEST_F(PlayableDirectorTest, AudibleNowListsTheClipsUnderThePlayPosition) {
    // The jingle is audible from 0.25 to 0.75 s. The other clip is 0.3 s of sound repeated over a
    // 2 s placement.
    sequence->AddTrack<AudioTrack>("Jingle").AddClip(0.25, Sound(0.5), 0.8f);
    sequence->AddTrack<AudioTrack>("Loop").AddClip(0.0, Sound(0.3), 1.0f, 2.0, true);
    EXPECT_TRUE(director->AudibleNow().empty()) << "not playing";
    director->Play();
    Frames(3);  // 0.375
    auto audible = director->AudibleNow();
    ASSERT_EQ(audible.size(), 2u);
    EXPECT_EQ(audible[0].trackName, "Jingle");
    EXPECT_DOUBLE_EQ(audible[0].position, 0.125);
    EXPECT_FLOAT_EQ(audible[0].volume, 0.8f);
    // The loop has wrapped once: 0.375 - 0.3 = 0.075. Since 0.3 has no exact binary form, this
    // needs a tolerance where the jingle's position does not.
    EXPECT_NEAR(audible[1].position, 0.075, 1e-9);
    EXPECT_EQ(audible[0].clip->FrameAt(audible[0].position), 125u);
    Frames(4);  // 0.875: past the jingle
    audible = director->AudibleNow();
    ASSERT_EQ(audible.size(), 1u);
    EXPECT_EQ(audible[0].trackName, "Loop");
    director->Pause();
    EXPECT_TRUE(director->AudibleNow().empty());
}

TEST_F(PlayableDirectorTest, PlayWithoutASequenceIsAnError) {
    director->playableAsset = nullptr;
    director->Play();
    EXPECT_TRUE(log->ContainsSubstring("no sequence to play"));
    EXPECT_FALSE(director->isPlaying());
    // Frames after the refused Play must pass without touching the null asset.
    Frames(2);
}

}  // namespace
}  // namespace orbisto::rt

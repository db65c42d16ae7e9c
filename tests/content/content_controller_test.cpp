// The content controller through found, lost and tracked frames: the one request, the notice and the dispatch.
#include "content_fixture.h"

#include "content/content_template.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/playable_director.h"
#include "platform/runtime/scene.h"
#include "scenario/kesta_scenario_controller.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace orbisto::content::testing {
namespace {

// Drives a content controller by hand through finds, losses and tracked frames and checks what it
// makes of the server's answer for its marker. A typical test sets an answer under a uid of its
// own, spawns a controller, delivers a find and runs frames until the answer shows in the log. It
// then compares the controller's fields, the label's trigger count, the log and the server's
// request list with what is expected. Holding the answer back on the server puts a loss, tracked
// frames or a destruction in the middle of a request.
class ContentControllerTest : public ContentFixture {};

// Spawn has already called Init, so these are the values between Init and the first find. A find
// is what turns initStarted on.
TEST_F(ContentControllerTest, StartsWithTheRecordsInitialValues) {
    auto& c = Spawn(TestId());
    EXPECT_FALSE(c.isTracking);
    EXPECT_TRUE(c.isFirstFound);
    EXPECT_FALSE(c.initStarted);
    EXPECT_EQ(c.foundFrames, 0);
    EXPECT_FALSE(c.showAnim);
    EXPECT_FALSE(c.fullscreen);
    EXPECT_FALSE(c.UserPaused());
    EXPECT_FALSE(c.markerContent.has_value());
    EXPECT_FALSE(c.model.exists());
    EXPECT_EQ(c.videoTexture, nullptr);
    // The template wires every reference the controller reads.
    EXPECT_TRUE(c.videoRawImage.exists());
    EXPECT_TRUE(c.aspectRatioFitter.exists());
    EXPECT_TRUE(c.videoPlayer.exists());
    EXPECT_TRUE(c.videoPlayerContainer.exists());
    EXPECT_TRUE(c.videoDownloader.exists());
    EXPECT_TRUE(c.videoObject.exists());
    auto& d = Downloader(c);
    EXPECT_TRUE(d.contentController.Is(&c));
    EXPECT_FALSE(d.downloading);
    EXPECT_FALSE(d.finished);
    EXPECT_EQ(d.progress, 0.0f);
    EXPECT_EQ(d.client, nullptr);
    EXPECT_FALSE(c.videoPlayerContainer->activeSelf()) << "the video container is shown only once the video plays";
}

TEST_F(ContentControllerTest, FoundLostFoundMakesOneRequest) {
    const std::string uid = TestId();
    SetMarkerAnswer(uid, TypedAnswer("nothing-to-show"));
    auto& c = Spawn(uid);
    FindAndAwaitAnswer(c);
    // Each turn adds one loss and one find to the find made above, which gives the 3 losses and 1
    // + 3 = 4 finds counted below.
    for (int i = 0; i < 3; ++i) {
        c.DeliverLost();
        Step();
        c.DeliverFound();
        TrackedFrames(c, 2);
    }
    // Leaves a wrongly repeated request some frames to reach the server before its list is
    // counted.
    Step(10);
    EXPECT_EQ(MarkerRequests(uid), 1u) << "the request is made once per controller, on its first find";
    EXPECT_TRUE(log->Contains("Making request to: " + Server().baseUrl() + "api/get_marker_data.php?id=" + uid));
    EXPECT_EQ(log->Count("++++++++++++++++++++ OnFound"), 4u);
    EXPECT_EQ(log->Count("++++++++++++++++++++ OnLost"), 3u);
}

TEST_F(ContentControllerTest, DisabledControllerIgnoresMarkerEvents) {
    auto& c = Spawn(TestId());
    c.SetEnabled(false);
    c.DeliverFound();
    EXPECT_FALSE(log->Contains("++++++++++++++++++++ OnFound"));
    EXPECT_FALSE(c.initStarted);
    c.SetEnabled(true);
    c.DeliverLost();
    c.DeliverFound();
    EXPECT_TRUE(log->Contains("++++++++++++++++++++ OnFound"));
    EXPECT_TRUE(c.initStarted);
    // No answer was set for this uid, so the server sends its unknown-marker reply. Waiting for it
    // lets the request end before the fixture is torn down.
    ASSERT_TRUE(AwaitLogPart("API Response"));
}

TEST_F(ContentControllerTest, FoundNoticeComesOnThe21stTrackedFrameOncePerTrackingPeriod) {
    const std::string uid = TestId();
    SetMarkerAnswer(uid, TypedAnswer("nothing-to-show"));
    auto& c = Spawn(uid, "Афиша");
    FindAndAwaitAnswer(c);
    ASSERT_TRUE(c.markerContent.has_value());

    // Stops one frame short of the notice, so the loss that follows has a nearly full count to
    // clear.
    TrackedFrames(c, 20);
    EXPECT_EQ(labelAnimator->TriggerCount("isFound"), 0);
    c.DeliverLost();
    Step();
    EXPECT_EQ(c.foundFrames, 0) << "a loss resets the count";

    c.DeliverFound();
    // Had the loss not cleared the count, it would run from 20 to 40 here and the notice would
    // come on the first of these frames.
    TrackedFrames(c, 20);
    EXPECT_EQ(labelAnimator->TriggerCount("isFound"), 0) << "20 tracked frames since the find are not enough";
    TrackedFrames(c, 1);
    EXPECT_EQ(labelAnimator->TriggerCount("isFound"), 1) << "the 21st tracked frame shows the notice";
    EXPECT_EQ(labelText->text, "Афиша был найден");
    TrackedFrames(c, 40);
    EXPECT_EQ(labelAnimator->TriggerCount("isFound"), 1) << "once per tracking period";

    c.DeliverLost();
    // No frame runs between the loss and this find, so the new tracking period has to start in the
    // event calls themselves and not in an update.
    c.DeliverFound();
    TrackedFrames(c, 21);
    EXPECT_EQ(labelAnimator->TriggerCount("isFound"), 2) << "the next period shows it again";
}

TEST_F(ContentControllerTest, TrackedFramesBeforeTheAnswerDoNotCountTowardsTheNotice) {
    const std::string uid = TestId();
    SetMarkerAnswer(uid, TypedAnswer("nothing-to-show"));
    // The hold must be in place before the find sends the request, or the answer could arrive
    // during the frames that are meant to run without content.
    Hold(kMarkerPath);
    auto& c = Spawn(uid);
    c.DeliverFound();
    TrackedFrames(c, 30);
    EXPECT_EQ(c.foundFrames, 0) << "without content the tracking call stops early";
    EXPECT_TRUE(c.isTracking);
    Release(kMarkerPath);
    ASSERT_TRUE(AwaitLogPart("API Response String: "));
    // Had the 30 earlier frames counted, the notice would come at once. It needs the full 20 + 1
    // frames after the answer instead.
    TrackedFrames(c, 20);
    EXPECT_EQ(labelAnimator->TriggerCount("isFound"), 0);
    TrackedFrames(c, 1);
    EXPECT_EQ(labelAnimator->TriggerCount("isFound"), 1);
}

TEST_F(ContentControllerTest, LostWhileTheRequestIsInFlightThenTheVideoPlaysOutOfView) {
    const std::string uid = TestId();
    const std::string videoPath = "/media/" + uid + "/clip.mp4";
    ServeVideo(videoPath);
    // The answer carries the address relative to the base URL, so substr(1) drops the leading
    // slash that the server's own paths have.
    SetMarkerAnswer(uid, VideoAnswer(videoPath.substr(1)));
    Hold(kMarkerPath);
    auto& c = Spawn(uid);

    c.DeliverFound();
    TrackedFrames(c, 3);
    c.DeliverLost();
    Step();
    EXPECT_FALSE(c.isTracking);
    Release(kMarkerPath);

    // This line comes only after the answer, the download and the preparation of the video, so the
    // checks below see the state after the whole chain has run without the marker.
    ASSERT_TRUE(AwaitLogPart("Video prepared "));
    EXPECT_TRUE(c.isTracking) << "the end of the request sets isTracking although the marker is out of view";
    EXPECT_TRUE(log->Contains("is trackign: True"));
    EXPECT_TRUE(c.videoPlayer->isPlaying()) << "the video starts while the marker is out of view";
    EXPECT_TRUE(c.videoPlayerContainer->activeSelf());

    // Found again: the first tracked frame keeps it playing; the next loss pauses it.
    c.DeliverFound();
    TrackedFrames(c, 1);
    EXPECT_TRUE(c.videoPlayer->isPlaying());
    // No step follows the loss, so the pause and the hiding of the container must happen inside
    // the call.
    c.DeliverLost();
    EXPECT_FALSE(c.videoPlayer->isPlaying());
    EXPECT_FALSE(c.videoPlayerContainer->activeSelf());
}

TEST_F(ContentControllerTest, ModelIsPlacedHiddenOnLossAndShownOnTheNextFind) {
    const std::string uid = TestId();
    SetMarkerAnswer(uid, ModelAnswer(TransformJson({0.1f, 0.2f, -0.3f}, {0, 90, 0}, {2, 2, 2})));
    auto& c = Spawn(uid);
    FindAndAwaitAnswer(c);
    ASSERT_TRUE(c.model.exists());
    rt::GameObject& model = *c.model;
    EXPECT_EQ(model.name(), "Dodge");
    EXPECT_EQ(model.parent(), &c.gameObject());
    EXPECT_NEAR(model.localPosition().x, 0.1f, 1e-6f);
    EXPECT_NEAR(model.localPosition().y, 0.2f, 1e-6f);
    EXPECT_NEAR(model.localPosition().z, -0.3f, 1e-6f);
    // Turns a vector instead of comparing quaternions, because q and -q stand for the same
    // rotation and would compare as different.
    const rt::Vec3 forward = model.localRotation() * rt::Vec3(0, 0, 1);
    EXPECT_NEAR(forward.x, 1.0f, 1e-5f) << "90 degrees about y turns +z into +x";
    EXPECT_EQ(model.localScale(), rt::Vec3(2.0f));
    auto* filter = model.GetComponent<rt::MeshFilter>();
    ASSERT_NE(filter, nullptr);
    ASSERT_NE(filter->mesh, nullptr);
    EXPECT_GT(filter->mesh->indices.size(), 100u);
    EXPECT_TRUE(log->Contains("Это Модель!!!"));
    EXPECT_TRUE(log->Contains("(0.10, 0.20, -0.30)"));

    // The first of these frames uses up the first-find step. The loss and find below therefore
    // test the ordinary path, in which a tracked frame shows the model again.
    TrackedFrames(c, 2);
    EXPECT_TRUE(model.activeSelf());
    c.DeliverLost();
    EXPECT_FALSE(model.activeSelf()) << "hidden on loss";
    Step();
    c.DeliverFound();
    EXPECT_FALSE(model.activeSelf()) << "the find alone does not show it";
    TrackedFrames(c, 1);
    EXPECT_TRUE(model.activeSelf()) << "the first tracked frame after the find shows it";
    EXPECT_FALSE(c.isFirstFound);
}

TEST_F(ContentControllerTest, ModelWithoutTransformKeepsItsOwnPlacement) {
    const std::string uid = TestId();
    auto answer = ModelAnswer(TransformJson({0, 0, 0}, {0, 0, 0}, {1, 1, 1}));
    // Removes the whole data object, not just the transform in it. The model must still be placed,
    // at its own scale of 1, with the gap noted in the log.
    answer["response"]["content"].erase("data");
    SetMarkerAnswer(uid, answer);
    auto& c = Spawn(uid);
    FindAndAwaitAnswer(c);
    ASSERT_TRUE(c.model.exists());
    EXPECT_EQ(c.model->localScale(), rt::Vec3(1.0f));
    EXPECT_TRUE(log->ContainsSubstring("the model answer has no \"transform\""));
    TrackedFrames(c, 2);
    c.DeliverLost();
    EXPECT_FALSE(c.model->activeSelf());
}

TEST_F(ContentControllerTest, TypesAreComparedExactly) {
    // These differ from the accepted \"video\", \"model\" and \"special\" only in case, or name no
    // type at all. Each still counts as content, but nothing may be downloaded, placed or loaded
    // for it.
    for (const std::string type : {"Video", "MODEL", "Special", ""}) {
        SCOPED_TRACE(type);
        const std::string uid = TestId() + "-" + type;
        SetMarkerAnswer(uid, TypedAnswer(type));
        auto& c = Spawn(uid);
        const size_t before = Server().RequestCount("/media/never.mp4");
        c.DeliverFound();
        // Waits on this controller's own content and not on the log. The log is not cleared
        // between turns, so the previous turn's answer line would end a log wait at once.
        ASSERT_TRUE(PumpUntil([&] { return c.markerContent.has_value(); }));
        // One frame more than the 21 the notice needs, so both the first-frame step and the notice
        // have run before the checks.
        TrackedFrames(c, 22);
        EXPECT_FALSE(c.model.exists());
        EXPECT_FALSE(c.videoPlayerContainer->activeSelf());
        EXPECT_FALSE(Downloader(c).downloading);
        EXPECT_FALSE(c.kestaScenarioControllerMain.exists());
        EXPECT_EQ(Server().RequestCount("/media/never.mp4"), before);
        EXPECT_FALSE(c.isFirstFound) << "the first-frame step only clears the flag";
        EXPECT_TRUE(c.showAnim) << "the notice is still shown";
        scene.Destroy(c.gameObject());
        Step();
    }
}

TEST_F(ContentControllerTest, FailedRequestsLeaveTheMarkerWithoutContentForGood) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* logged;
        // Whether the steps after the parse still run, seen by isTracking being true. An
        // unreadable body cuts them off, and the find alone leaves isTracking false.
        bool requestEndsNormally;
        // Whether the raw body reaches the log. It does for a readable answer that reports an
        // error or lacks content, but not for a failed status or an unreadable body.
        bool answerLogged;
    };
    // Only status 200 is taken as success, so 201 fails although its body is well formed. In
    // server-error the content is present and must still be refused because of the error text. In
    // wrong-kind the body is valid JSON, but error is an object where text is expected.
    const Case cases[] = {
        {"http-500", 500, "oops", "Meta data request failed:\n HTTP/1.1 500 Internal Server Error", true, false},
        {"http-201", 201, R"({"error":""})", "Meta data request failed:\n ", true, false},
        {"server-error", 200, R"({"error":"no such marker","response":{"content":{"type":"video"}}})",
         "API Response error: no such marker", true, true},
        {"no-content", 200, R"({"error":"","response":{}})", "API Response has no content", true, true},
        {"not-json", 200, "<html>oops</html>", "API Response could not be read", false, false},
        {"wrong-kind", 200, R"({"error":{"a":1}})", "API Response could not be read", false, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // FindAndAwaitAnswer and the checks below search the whole log, so lines left by the
        // previous case would end the wait too early and spoil the checks for absent lines.
        log.sink().Clear();
        const std::string uid = TestId() + "-" + tc.name;
        orbisto::testing::HttpTestServer::Response response;
        response.status = tc.status;
        response.body = tc.body;
        SetMarkerAnswer(uid, response);
        auto& c = Spawn(uid);
        FindAndAwaitAnswer(c);
        EXPECT_TRUE(log->ContainsSubstring(tc.logged));
        EXPECT_FALSE(c.markerContent.has_value());
        EXPECT_EQ(c.isTracking, tc.requestEndsNormally) << "steps after the parse run unless the body is unreadable";
        EXPECT_EQ(log->ContainsSubstring("API Response String: "), tc.answerLogged);
        c.DeliverLost();
        c.DeliverFound();
        // More than the 21 frames that would bring the notice if there were content. The label is
        // shared by all the cases, so its count has to stay 0 throughout.
        TrackedFrames(c, 25);
        Step(5);
        EXPECT_EQ(MarkerRequests(uid), 1u) << "not repeated while this controller lives";
        EXPECT_EQ(labelAnimator->TriggerCount("isFound"), 0) << "no content, no notice";
        scene.Destroy(c.gameObject());
        Step();
    }
}

TEST_F(ContentControllerTest, MissingMarkerUidStillSendsTheRequest) {
    auto& c = Spawn("unused");
    // This second Init replaces the uid and name given by Spawn with none, before any find has
    // used them.
    c.Init(std::nullopt, std::nullopt);
    SetMarkerAnswer("", TypedAnswer("nothing-to-show"));
    // The server keeps its request list for the whole run and this id does not belong to one test,
    // so only the increase is checked.
    const size_t before = MarkerRequests("");
    FindAndAwaitAnswer(c);
    EXPECT_TRUE(log->Contains("Marker UID is null!"));
    EXPECT_TRUE(log->Contains("Making request to: " + Server().baseUrl() + "api/get_marker_data.php?id="));
    EXPECT_EQ(MarkerRequests(""), before + 1);
    TrackedFrames(c, 21);
    // The notice is the name followed by a fixed ending, so without a name only the ending is
    // left.
    EXPECT_EQ(labelText->text, " был найден");
}

// A scenario template of the test's own: a KestaScenarioController with two variants, a director and one
// object it shows while playing. Its preparation reports progress and waits for the test.
struct ScenarioGate {
    // Set by the preparation and read by the test, while release goes the other way. Both are
    // atomic because the preparation blocks in its wait while the test goes on running frames, so
    // the two are on different threads.
    std::atomic<bool> reachedHalf{false};
    std::atomic<bool> release{false};
};

// Builds a template in two parts: prepare, which blocks until the gate opens, and build, which
// makes the objects. The lambda holds the gate by shared pointer, so the gate outlives a test that
// ends early.
rt::Template MakeTestScenario(const std::string& name, std::shared_ptr<ScenarioGate> gate) {
    rt::Template t;
    t.name = name;
    t.prepare = [gate](const std::function<void(float)>& progress) {
        progress(0.25f);
        progress(0.5f);
        gate->reachedHalf = true;
        // Bounds the wait, so a test that fails before opening the gate cannot leave the
        // preparation blocked for good. After 10 seconds it goes on as if released.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!gate->release && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    t.build = [](rt::GameObject& root) {
        root.SetLocalPosition({0.0f, 0.5f, 0.0f});
        root.AddComponent<rt::BoxCollider>().size = {0.5f, 0.5f, 0.5f};
        auto& director = root.AddComponent<rt::PlayableDirector>();
        auto sequence = std::make_shared<rt::Sequence>();
        sequence->fixedDuration = 10.0;
        sequence->AddTrack<rt::AudioTrack>("SoundFirst");
        sequence->AddTrack<rt::AudioTrack>("SoundSecond");
        director.playableAsset = sequence;
        auto& shown = root.scene().CreateObject("ShownWhilePlaying", &root);
        // Starts hidden, so finding it active later proves that the scenario was played.
        shown.SetActive(false);
        auto& controller = root.AddComponent<scenario::KestaScenarioController>();
        controller.playableDirector = rt::RefOf(director);
        controller.objectsInScenes.push_back(shown.ref());
        for (const char* variant : {"First", "Second"}) {
            auto s = std::make_shared<scenario::KestaScenario>();
            s->name = variant;
            // Has to match a track name added above: the variant \"First\" gives \"SoundFirst\".
            // Choosing a variant mutes the other variant's track by these names.
            s->soundTrackName = std::string("Sound") + variant;
            controller.scenarios.push_back(s);
        }
    };
    return t;
}

TEST_F(ContentControllerTest, SpecialLoadsTheScenarioWithProgressSelectsTheVariantAndPlaysItWhileTracked) {
    const std::string uid = TestId();
    const std::string templateName = "Scenario-" + uid;
    auto gate = std::make_shared<ScenarioGate>();
    scene.resources().Register(MakeTestScenario(templateName, gate));
    SetMarkerAnswer(uid, SpecialAnswer(templateName, 1));
    auto& c = Spawn(uid);
    // Hidden by hand first, so that finding it active after the answer shows that the controller
    // turned it on.
    c.videoObject->SetActive(false);

    FindAndAwaitAnswer(c);
    EXPECT_TRUE(c.videoObject->activeSelf()) << "videoObject is shown while the scenario loads";
    EXPECT_TRUE(log->Contains("Scenario Number1"));
    EXPECT_TRUE(log->ContainsSubstring("\"clipNumber\":1"));
    ASSERT_TRUE(PumpUntil([&] { return gate->reachedHalf.load(); }));
    // The reported progress reaches the bar through the scene's frames, so a few must run after
    // the gate reports 0.5.
    Step(2);
    auto& bar = *Downloader(c).progressBar;
    EXPECT_FLOAT_EQ(bar.value(), 0.5f) << "the bar follows the load progress";
    EXPECT_FALSE(c.kestaScenarioControllerMain.exists());

    gate->release = true;
    ASSERT_TRUE(PumpUntil([&] { return c.kestaScenarioControllerMain.exists(); }));
    EXPECT_FALSE(c.videoObject->activeSelf()) << "hidden once the scenario is in place";
    auto& scenario = *c.kestaScenarioControllerMain;
    EXPECT_TRUE(scenario.gameObject().IsChildOf(c.gameObject()));
    EXPECT_EQ(scenario.gameObject().position(), rt::Vec3(0.0f, 0.5f, 0.0f)) << "the template's own placement";
    ASSERT_NE(scenario.curScenario, nullptr);
    EXPECT_EQ(scenario.curScenario, scenario.scenarios[1]) << "the variant clipNumber is selected";
    const auto& sequence = *scenario.playableDirector->playableAsset;
    EXPECT_TRUE(sequence.FindTrack("SoundFirst")->muted);
    EXPECT_FALSE(sequence.FindTrack("SoundSecond")->muted) << "the selected variant's sound is heard";

    // PlayClip on every tracked frame (the scenario ignores it within 3 s of its last pause at time 0).
    clock.Advance(3.5);
    Step();
    auto& director = *scenario.playableDirector;
    // The scenario is in place, but no tracked frame has been delivered since, and placing it does
    // not start it.
    EXPECT_FALSE(director.isPlaying());
    TrackedFrames(c, 1);
    EXPECT_TRUE(director.isPlaying());
    EXPECT_TRUE(scenario.objectsInScenes[0]->activeSelf());
    director.Pause();
    TrackedFrames(c, 1);
    EXPECT_TRUE(director.isPlaying()) << "each tracked frame plays it again";
}

// The scenario leaves the marker once it has appeared; it must still go with the content object of its
// marker, or it would stay in front of every later marker's content.
TEST_F(ContentControllerTest, TheScenarioEndsWithItsContentObject) {
    const std::string uid = TestId();
    const std::string templateName = "Scenario-" + uid;
    auto gate = std::make_shared<ScenarioGate>();
    // Opened in advance, so the preparation passes its wait at the first check and only the
    // scenario's end is under test.
    gate->release = true;
    scene.resources().Register(MakeTestScenario(templateName, gate));
    SetMarkerAnswer(uid, SpecialAnswer(templateName, 0));
    auto& c = Spawn(uid);
    FindAndAwaitAnswer(c);
    ASSERT_TRUE(PumpUntil([&] { return c.kestaScenarioControllerMain.exists(); }));
    // A copied reference can still be asked whether its target exists once the content object is
    // gone. The controller's own member cannot be read after that.
    const rt::Ref<scenario::KestaScenarioController> scenario = c.kestaScenarioControllerMain;
    ASSERT_TRUE(StepUntil([&] { return scenario->appeared; }));
    const rt::Ref<rt::GameObject> holder = scenario->holder();
    ASSERT_TRUE(holder.exists());
    ASSERT_FALSE(holder->IsChildOf(c.gameObject())) << "the scenario has left the marker";

    // The holder is no longer a child of this object, so destroying the object does not take it
    // along by parentage. The controller has to end the scenario itself.
    scene.Destroy(c.gameObject());
    Step();
    EXPECT_FALSE(scenario.exists());
    EXPECT_FALSE(holder.exists());
    EXPECT_TRUE(scene.FindObjectsOfType<scenario::KestaScenarioController>().empty());
}

TEST_F(ContentControllerTest, SpecialWithAnUnknownTemplateHidesVideoObjectAndPlacesNothing) {
    const std::string uid = TestId();
    SetMarkerAnswer(uid, SpecialAnswer("No-Such-Scenario", 0));
    auto& c = Spawn(uid);
    FindAndAwaitAnswer(c);
    ASSERT_TRUE(PumpUntil([&] { return log->ContainsSubstring("Scenario template \"No-Such-Scenario\""); }));
    EXPECT_FALSE(c.videoObject->activeSelf());
    EXPECT_FALSE(c.kestaScenarioControllerMain.exists());
    // Nothing is checked afterwards: the test passes if tracked frames cope with having no
    // scenario to play.
    TrackedFrames(c, 3);
}

TEST_F(ContentControllerTest, SpecialWithUnreadableScenarioDataStartsNoLoad) {
    const std::string uid = TestId();
    auto answer = SpecialAnswer("x", 0);
    // The inner record is readable JSON, but clipNumber is text instead of a number, so reading it
    // as a scenario record fails.
    answer["response"]["content"]["data"]["data"] = "{\"clipNumber\":\"one\"}";
    SetMarkerAnswer(uid, answer);
    auto& c = Spawn(uid);
    FindAndAwaitAnswer(c);
    EXPECT_TRUE(log->ContainsSubstring("Scenario data could not be read"));
    EXPECT_FALSE(log->ContainsSubstring("Scenario Number"));
    Step(3);
    // The request's routine has ended and no routine for loading a scenario has taken its place.
    EXPECT_EQ(scene.routineCount(), 0u);
}

TEST_F(ContentControllerTest, DestroyingTheContentObjectEndsItsRoutines) {
    const std::string uid = TestId();
    SetMarkerAnswer(uid, TypedAnswer("nothing-to-show"));
    // Keeps the request open, so its routine is the 1 counted below and is still waiting when the
    // object is destroyed.
    Hold(kMarkerPath);
    auto& c = Spawn(uid);
    c.DeliverFound();
    Step(2);
    EXPECT_EQ(scene.routineCount(), 1u);
    scene.Destroy(c.gameObject());
    Step();
    EXPECT_EQ(scene.routineCount(), 0u);
    // The late answer now arrives with its controller gone. The frames after it give a leftover
    // callback the chance to run and fail the test.
    Release(kMarkerPath);
    Step(5);
}

}  // namespace
}  // namespace orbisto::content::testing

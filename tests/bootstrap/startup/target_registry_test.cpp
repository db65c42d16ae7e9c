// The target registry: one private copy per uid, exactly one live content controller for the last target.
#include "bootstrap/startup/ar_pre_init.h"

#include "content/content_controller.h"
#include "platform/ar/image_tracker.h"
#include "platform/ar/procedural_pictures.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

namespace orbisto::bootstrap {
namespace {

// Feeds recognition results straight into OnCloudRecognition() and checks which targets ArPreInit
// stores by uid and which content controller is live. A new uid stores a copy and spawns content,
// a repeated uid with a live entry changes nothing, and a different uid replaces the current
// content. Destroying a controller disposes its target, so the same marker seen later gets a new
// copy and new content. The host object is inactive, so no start-up request runs alongside.
class TargetRegistryTest : public testing::SceneFixture {
protected:
    ArPreInit* registry = nullptr;
    ar::ImageTracker* tracker = nullptr;
    int spawned = 0;

    void SetUp() override {
        auto& arObject = scene.CreateObject("AR");
        tracker = &arObject.AddComponent<ar::ImageTracker>();
        auto& host = scene.CreateObject("ArPreInit");
        host.SetActive(false);  // start-up is not under test here
        registry = &host.AddComponent<ArPreInit>();
        registry->imageTracker = rt::RefOf(*tracker);
        // Ties the tracker to the scene's frames, so Step() and PumpUntil() in the tests advance
        // the tracker too.
        scene.AddStageHook(rt::Scene::Stage::AfterUpdate, [this] { tracker->Step(); });
        registry->contentTemplate =
            std::make_shared<rt::Template>(rt::Template{"Content",
                                                        [this](rt::GameObject& root) {
                                                            // Counts each time the template is built, including
                                                            // content destroyed later, so it can exceed the
                                                            // number of live controllers.
                                                            ++spawned;
                                                            root.AddComponent<content::ContentController>();
                                                        },
                                                        {}});
    }
    // Each call makes a new object, even for the same uid, so a repeated marker can be matched by
    // its uid but not by its pointer.
    static ar::ImageTargetPtr Reported(const std::string& uid, const std::string& name, uint64_t seed) {
        return std::make_shared<ar::ImageTarget>(uid, name, ar::MakeMarkerPicture(320, 240, seed));
    }
    // Gives null once the controller has been destroyed, so call it again after each step that may
    // replace the content.
    content::ContentController* Live() { return registry->contentController.get(); }
    void Report(std::vector<ar::ImageTargetPtr> targets, ar::CloudStatus status = ar::CloudStatus::FoundTargets) {
        registry->OnCloudRecognition(status, targets);
    }
};

TEST_F(TargetRegistryTest, SameMarkerInEveryResultSpawnsOnce) {
    const auto a = Reported("uid-a", "Marker A", 1);
    Report({a});
    ASSERT_NE(Live(), nullptr);
    auto* first = Live();
    const auto stored = registry->loadedCloudTargetUids.at("uid-a");
    EXPECT_NE(stored, a) << "the registry keeps its own copy";
    EXPECT_EQ(first->targetSource(), stored);
    EXPECT_EQ(first->markerUID, "uid-a");
    EXPECT_EQ(first->markerName, "Marker A");
    // Each pass reports a different object with the known uid. After six reports in all, the spawn
    // count must still be 1.
    for (int i = 0; i < 5; ++i) {
        Report({Reported("uid-a", "Marker A", 1)});
        Step();
    }
    EXPECT_EQ(spawned, 1);
    EXPECT_EQ(Live(), first);
    EXPECT_EQ(registry->loadedCloudTargetUids.at("uid-a"), stored) << "no new copy while the entry lives";
    EXPECT_TRUE(PumpUntil([&] { return log->Contains("<color=\"#00ffff\">TargetLoad</color> True uid-a"); }))
        << "the shared logger reports the load of the stored copy";
}

TEST_F(TargetRegistryTest, EmptyResultsAndOtherStatusesChangeNothing) {
    // Both calls combine an empty list with a status other than FoundTargets, and neither may
    // store a target or spawn content.
    Report({}, ar::CloudStatus::NoTargetsFound);
    Report({}, ar::CloudStatus::Reconnecting);
    EXPECT_EQ(spawned, 0);
    EXPECT_TRUE(registry->loadedCloudTargetUids.empty());
}

TEST_F(TargetRegistryTest, AThenBInOneResultLeavesOnlyB) {
    // The targets are handled in list order: A is stored and spawned, then B replaces it within
    // the same call, which is why two spawns are counted below.
    Report({Reported("uid-a", "A", 1), Reported("uid-b", "B", 2)});
    ASSERT_NE(Live(), nullptr);
    EXPECT_EQ(Live()->markerUID, "uid-b");
    // The destroyed content leaves the scene with the frame, so one step has to pass before the
    // controllers are counted.
    Step();
    EXPECT_EQ(scene.FindObjectsOfType<content::ContentController>().size(), 1u) << "A's content object is gone";
    EXPECT_EQ(spawned, 2);
}

TEST_F(TargetRegistryTest, MarkerBackAfterAnotherLogsDisposedAndRespawns) {
    Report({Reported("uid-a", "A", 1)});
    // Holding the pointer keeps the first copy readable after the registry replaces its entry,
    // both for the disposed check and for the comparison below.
    const auto firstCopy = registry->loadedCloudTargetUids.at("uid-a");
    Step();
    Report({Reported("uid-b", "B", 2)});
    Step();
    EXPECT_TRUE(firstCopy->isDisposed()) << "destroying a controller disposes its target";
    Report({Reported("uid-a", "A", 1)});
    // The whole sequence of A, B and A again must leave exactly one such line.
    EXPECT_EQ(log->Count("<color=\"#ff0000\">DISPOSED</color>"), 1u);
    EXPECT_NE(registry->loadedCloudTargetUids.at("uid-a"), firstCopy);
    ASSERT_NE(Live(), nullptr);
    EXPECT_EQ(Live()->markerUID, "uid-a");
    // One spawn each for A, for B and for A's return.
    EXPECT_EQ(spawned, 3);
}

TEST_F(TargetRegistryTest, SameUidTwiceInOneResultChangesNothing) {
    // The first object stores the uid and spawns; the second finds a live entry with that uid and
    // is ignored.
    Report({Reported("uid-a", "A", 1), Reported("uid-a", "A", 1)});
    EXPECT_EQ(spawned, 1);
    EXPECT_EQ(registry->loadedCloudTargetUids.size(), 1u);
}

TEST_F(TargetRegistryTest, ControllerDestroyedFromOutsideIsSpawnedAgain) {
    Report({Reported("uid-a", "A", 1)});
    // The content is removed without the registry being told. Its entry for uid-a remains but
    // holds a disposed target, so the next report must replace the copy as well as the controller.
    scene.Destroy(Live()->gameObject());
    Step();
    EXPECT_EQ(Live(), nullptr) << "a destroyed controller counts as none";
    Report({Reported("uid-a", "A", 1)});
    EXPECT_TRUE(log->Contains("<color=\"#ff0000\">DISPOSED</color>"));
    ASSERT_NE(Live(), nullptr);
    EXPECT_EQ(spawned, 2);
}

TEST_F(TargetRegistryTest, DisposedTargetDetection) {
    // This target is never reported, so the check has to work without a registry entry for it.
    auto t = Reported("uid-a", "A", 1);
    EXPECT_FALSE(registry->TargetIsDisposed(t));
    t->Dispose();
    EXPECT_TRUE(registry->TargetIsDisposed(t));
    EXPECT_TRUE(log->Contains("<color=\"#ff0000\">DISPOSED</color>"));
}

}  // namespace
}  // namespace orbisto::bootstrap

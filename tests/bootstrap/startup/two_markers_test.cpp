// Two markers on one page: the registry and the real tracker on a still camera showing both.
#include "bootstrap/startup/ar_pre_init.h"

#include "content/content_controller.h"
#include "platform/ar/ar_session.h"
#include "platform/ar/image_tracker.h"
#include "platform/ar/procedural_pictures.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace orbisto::bootstrap {
namespace {

constexpr int kMarkerW = 240, kMarkerH = 180;

ar::Image MarkerPicture(int index) {
    return ar::MakeMarkerPicture(kMarkerW, kMarkerH, 11 + static_cast<uint64_t>(index));
}

// A still camera: the same frame forever, the chosen markers pasted upright side by side on a background.
class StillPage final : public ar::CameraSource {
public:
    explicit StillPage(const std::vector<int>& markers) : frame_(ar::MakeBackgroundPicture(640, 480, 5)) {
        for (size_t i = 0; i < markers.size(); ++i) {
            const ar::Image picture = MarkerPicture(markers[i]);
            const int left = 40 + static_cast<int>(i) * (kMarkerW + 80);
            for (int y = 0; y < kMarkerH; ++y) {
                std::memcpy(frame_.Row(150 + y) + left * 3, picture.Row(y), static_cast<size_t>(picture.Stride()));
            }
        }
    }
    bool Open(std::string&) override { return open_ = true; }
    bool IsOpen() const override { return open_; }
    std::optional<ar::CameraFrame> NextFrame() override {
        ar::CameraFrame frame;
        frame.image = frame_;
        frame.index = next_++;
        return frame;
    }
    ar::FrameSize Size() const override { return {frame_.width, frame_.height}; }
    bool IsDevice() const override { return false; }
    std::string Describe() const override { return "still page"; }

private:
    ar::Image frame_;
    bool open_ = false;
    int64_t next_ = 0;
};

class TwoMarkersTest : public testing::SceneFixture {
protected:
    ArPreInit* registry = nullptr;
    ar::ImageTracker* tracker = nullptr;
    ar::ArSession* session = nullptr;
    int spawned = 0;

    void SetUp() override {
        auto& arObject = scene.CreateObject("AR");
        session = &arObject.AddComponent<ar::ArSession>();
        tracker = &arObject.AddComponent<ar::ImageTracker>();
        tracker->session = rt::RefOf(*session);
        tracker->settings.synchronous = true;
        auto& host = scene.CreateObject("ArPreInit");
        host.SetActive(false);  // start-up is not under test here
        registry = &host.AddComponent<ArPreInit>();
        registry->imageTracker = rt::RefOf(*tracker);
        scene.AddStageHook(rt::Scene::Stage::AfterUpdate, [this] {
            session->AdvanceFrame();
            tracker->Step();
        });
        registry->contentTemplate =
            std::make_shared<rt::Template>(rt::Template{"Content",
                                                        [this](rt::GameObject& root) {
                                                            ++spawned;
                                                            root.AddComponent<content::ContentController>();
                                                        },
                                                        {}});
    }
    void Show(const std::vector<int>& markers) { session->SetCameraSource(std::make_unique<StillPage>(markers)); }
    static ar::ImageTargetPtr Reported(int index) {
        const std::string name(1, static_cast<char>('A' + index));
        return std::make_shared<ar::ImageTarget>("uid-" + name, name, MarkerPicture(index));
    }
    void Report(const std::vector<int>& markers) {
        std::vector<ar::ImageTargetPtr> targets;
        for (int m : markers) targets.push_back(Reported(m));
        registry->OnCloudRecognition(ar::CloudStatus::FoundTargets, targets);
    }
    // Frames of the given length with one result per second (the recogniser's pace), as the camera sees.
    void Run(int frames, const std::vector<int>& reported) {
        for (int i = 0; i < frames; ++i) {
            if (i % 30 == 0) Report(reported);
            Step();
        }
    }
    // Feature extraction runs on a worker in real time: waits (frames running) until the live controller's
    // target has loaded.
    void AwaitLoaded() {
        ASSERT_NE(Live(), nullptr);
        const std::string line = "<color=\"#00ffff\">TargetLoad</color> True " + Live()->markerUID.value_or("");
        ASSERT_TRUE(PumpUntil([&] { return log->Contains(line); })) << line;
    }
    // The content requests made (each logs its address first).
    size_t Requests() const {
        const auto texts = log->texts();
        return static_cast<size_t>(std::count_if(
            texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("Making request to: "); }));
    }
    content::ContentController* Live() { return registry->contentController.get(); }
};

TEST_F(TwoMarkersTest, BothAlwaysInViewKeepOneContentObject) {
    Show({0, 1});
    Report({0, 1});
    AwaitLoaded();
    Run(300, {0, 1});
    ASSERT_NE(Live(), nullptr);
    EXPECT_EQ(scene.FindObjectsOfType<content::ContentController>().size(), 1u);
    EXPECT_EQ(spawned, 2) << "the first result spawns A and at once replaces it by B; later results change nothing";
    EXPECT_EQ(Live()->markerUID, "uid-B");
    EXPECT_TRUE(Live()->isTracked()) << "the live controller was found and stays found";
    EXPECT_FALSE(Live()->targetSource()->isDisposed());
    EXPECT_EQ(log->Count("<color=\"#ff0000\">DISPOSED</color>"), 0u);
    EXPECT_EQ(Requests(), 1u) << "one content request for the one content object";
}

TEST_F(TwoMarkersTest, SecondMarkerForASecondLeavesTheFirstAlone) {
    Show({0});
    Report({0});
    AwaitLoaded();
    Run(60, {0});
    auto* a = Live();
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->isTracked());
    Show({0, 1});
    Run(30, {0, 1});
    Show({0});
    Run(60, {0});
    EXPECT_EQ(Live(), a) << "A's content object lives on";
    EXPECT_EQ(spawned, 1);
    EXPECT_TRUE(a->isTracked());
    EXPECT_EQ(Requests(), 1u);
}

// While A is followed the recogniser blanks it out of its pictures, so the results name only B: A keeps its
// content for as long as it is followed, and B takes over once A has left the view.
TEST_F(TwoMarkersTest, AFollowedMarkerLeftOutOfTheResultsKeepsItsContent) {
    Show({0, 1});
    Report({0});
    AwaitLoaded();
    Run(60, {0});
    auto* a = Live();
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->isTracked());
    Run(300, {1});
    EXPECT_EQ(Live(), a) << "a result without the followed marker says nothing about it";
    EXPECT_EQ(spawned, 1);
    EXPECT_EQ(Requests(), 1u);

    Show({1});
    ASSERT_TRUE(PumpUntil([&] { return !a->isTracked(); }));
    Run(60, {1});
    ASSERT_NE(Live(), nullptr);
    EXPECT_EQ(Live()->markerUID, "uid-B") << "once A is lost, the next result names what is in view";
}

// The result order of the first result can leave A's doomed controller sharing a frame with a new one for A:
// the new one must not get a target that the end-of-frame disposal of the old one kills.
TEST_F(TwoMarkersTest, ReplacedControllerNeverDisposesTheEntryOfTheLiveOne) {
    Show({0, 1});
    Report({0, 1, 0});
    Step();
    ASSERT_NE(Live(), nullptr);
    EXPECT_EQ(Live()->markerUID, "uid-A");
    EXPECT_FALSE(Live()->targetSource()->isDisposed());
    EXPECT_EQ(registry->loadedCloudTargetUids.at("uid-A"), Live()->targetSource());
    AwaitLoaded();
    Run(60, {0});
    EXPECT_TRUE(Live()->isTracked());
    EXPECT_EQ(Requests(), 1u);
}

// A controller spawned while the tracker already follows its marker (for a controller on the way out) gets
// its find on its first tracked frame.
TEST_F(TwoMarkersTest, ControllerForAnAlreadyTrackedMarkerIsFound) {
    Show({0});
    auto& first = scene.CreateObject("first").AddComponent<ar::ImageTargetController>();
    first.SetTargetSource(Reported(0));
    first.SetTracker(rt::RefOf(*tracker));
    ASSERT_TRUE(PumpUntil([&] { return first.isTracked(); }));

    auto& second = scene.CreateObject("second").AddComponent<ar::ImageTargetController>();
    int found = 0;
    second.TargetFound.Subscribe([&] { ++found; });
    second.SetTargetSource(Reported(0));
    second.SetTracker(rt::RefOf(*tracker));
    scene.Destroy(first.gameObject());
    Step(10);
    EXPECT_TRUE(second.isTracked());
    EXPECT_EQ(found, 1);
}

TEST_F(TwoMarkersTest, TargetLoadLineNamesTheUidEvenWhenTheTargetWasDisposed) {
    Report({0});
    Live()->targetSource()->Dispose();  // what a replacement in the same frame does to it
    ASSERT_TRUE(PumpUntil([&] { return log->ContainsSubstring("<color=\"#00ffff\">TargetLoad</color>"); }));
    EXPECT_TRUE(log->Contains("<color=\"#00ffff\">TargetLoad</color> False uid-A") ||
                log->Contains("<color=\"#00ffff\">TargetLoad</color> True uid-A"))
        << "the uid the load was for, never an empty one";
}

}  // namespace
}  // namespace orbisto::bootstrap

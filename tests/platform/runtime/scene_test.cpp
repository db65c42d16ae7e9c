// The runtime's lifecycle order, weak handles, destruction at the end of the frame and templates.
#include "platform/runtime/scene.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbisto::rt {
namespace {

// Points at the running test's list. The scene belongs to the base fixture and so outlives that
// list, which is why TearDown resets this to null: a callback arriving after that is dropped by
// Record instead of writing to a dead vector.
std::vector<std::string>* gCalls = nullptr;

void Record(const std::string& call) {
    if (gCalls != nullptr) {
        gCalls->push_back(call);
    }
}

// Turns each lifecycle callback into an entry "<tag>.<callback>", so a test can compare the order
// of calls as a plain list.
class Recorder : public Component {
public:
    explicit Recorder(std::string tag) : tag_(std::move(tag)) {}
    std::string tag_;

protected:
    void Awake() override { Record(tag_ + ".Awake"); }
    void OnEnable() override { Record(tag_ + ".OnEnable"); }
    void Start() override { Record(tag_ + ".Start"); }
    void Update() override { Record(tag_ + ".Update"); }
    void LateUpdate() override { Record(tag_ + ".LateUpdate"); }
    void OnDisable() override { Record(tag_ + ".OnDisable"); }
    void OnDestroy() override { Record(tag_ + ".OnDestroy"); }
};

class SceneTest : public testing::SceneFixture {
protected:
    std::vector<std::string> calls;
    void SetUp() override { gCalls = &calls; }
    void TearDown() override { gCalls = nullptr; }
};

TEST_F(SceneTest, LifecycleRunsInFrameLoopOrder) {
    auto& object = scene.CreateObject("a");
    object.AddComponent<Recorder>("a");
    // The hook's "AR" entry marks where the AfterUpdate stage falls: after the components' Update
    // and before their LateUpdate.
    scene.AddStageHook(Scene::Stage::AfterUpdate, [this] { calls.push_back("AR"); });
    // Awake and OnEnable run inside AddComponent, while Start waits for the first frame.
    EXPECT_EQ(calls, (std::vector<std::string>{"a.Awake", "a.OnEnable"}));
    calls.clear();
    Step();
    EXPECT_EQ(calls, (std::vector<std::string>{"a.Start", "a.Update", "AR", "a.LateUpdate"}));
    calls.clear();
    scene.Destroy(object);
    EXPECT_TRUE(calls.empty()) << "destruction waits for the end of the frame";
    // A destroyed object still gets its full last frame, Update and LateUpdate included, and is
    // then disabled before it is destroyed. Start does not come a second time.
    Step();
    EXPECT_EQ(calls, (std::vector<std::string>{"a.Update", "AR", "a.LateUpdate", "a.OnDisable", "a.OnDestroy"}));
}

TEST_F(SceneTest, RefExistsUntilTheEndOfTheFrameOfDestroy) {
    auto& object = scene.CreateObject("a");
    auto& child = scene.CreateObject("child", &object);
    auto& recorder = child.AddComponent<Recorder>("c");
    // After the Step below, the plain references to the object, child and recorder dangle. Only
    // these handles may be asked then.
    Ref<GameObject> objectRef = object.ref();
    Ref<Recorder> componentRef = RefOf(recorder);
    scene.Destroy(object);
    EXPECT_TRUE(objectRef.exists()) << "still exists within the frame of Destroy";
    EXPECT_TRUE(componentRef.exists());
    Step();
    EXPECT_FALSE(objectRef.exists());
    EXPECT_FALSE(componentRef.exists()) << "children's components go with their parent";
    EXPECT_EQ(componentRef.get(), nullptr);
}

TEST_F(SceneTest, DelayedDestroyWaitsItsSeconds) {
    auto& object = scene.CreateObject("window");
    Ref<GameObject> ref = object.ref();
    scene.Destroy(object, 2.0);
    // 59 frames of 1/30 s are about 1.97 s, still inside the delay. The two that follow bring it
    // to about 2.03 s, past the limit even if the sum at frame 60 falls slightly short of 2.
    Step(59, 1.0 / 30.0);
    EXPECT_TRUE(ref.exists());
    Step(2, 1.0 / 30.0);
    EXPECT_FALSE(ref.exists());
}

TEST_F(SceneTest, InactiveObjectDefersAwakeUntilActivated) {
    auto& object = scene.CreateObject("a");
    // This has to come before AddComponent, which would otherwise run Awake at once.
    object.SetActive(false);
    object.AddComponent<Recorder>("a");
    Step();
    EXPECT_TRUE(calls.empty());
    object.SetActive(true);
    EXPECT_EQ(calls, (std::vector<std::string>{"a.Awake", "a.OnEnable"}));
    calls.clear();
    object.SetActive(false);
    EXPECT_EQ(calls, (std::vector<std::string>{"a.OnDisable"}));
}

TEST_F(SceneTest, TemplateAwakesAfterTheTreeIsBuiltAndPlaced) {
    auto& parent = scene.CreateObject("parent");
    GameObject* seenParent = nullptr;
    class ParentProbe : public Component {
    public:
        GameObject** out = nullptr;
        void Awake() override { *out = gameObject().parent(); }
    };
    Template tmpl{"T",
                  [&](GameObject& root) {
                      root.SetLocalPosition({1, 2, 3});
                      // The out pointer is set only after AddComponent has returned. Were Awake to
                      // run inside that call, as it does on an ordinary active object, it would
                      // write through a null pointer; the template relies on Awake being held back
                      // until the build is done.
                      root.AddComponent<ParentProbe>().out = &seenParent;
                      scene.CreateObject("inner", &root).AddComponent<Recorder>("inner");
                  },
                  {}};
    // The order is build, attach to the parent, then awake. That is why the probe already sees the
    // final parent in its Awake.
    GameObject& instance = scene.Instantiate(tmpl, &parent);
    EXPECT_EQ(seenParent, &parent);
    EXPECT_EQ(instance.parent(), &parent);
    EXPECT_EQ(instance.localPosition(), Vec3(1, 2, 3)) << "the template's local placement is kept";
    EXPECT_EQ(calls, (std::vector<std::string>{"inner.Awake", "inner.OnEnable"}));
}

TEST_F(SceneTest, SetParentKeepsTheWorldPose) {
    auto& a = scene.CreateObject("a");
    a.SetLocalPosition({10, 0, 0});
    a.SetLocalScale({2, 2, 2});
    a.SetLocalEulerAngles({0, 90, 0});
    auto& b = scene.CreateObject("b");
    b.SetLocalPosition({1, 1, 1});
    // With true, the local values are recalculated so that the object stays put in the world.
    // Under a parent scaled by 2, the local scale must become 0.5 for the overall scale to remain
    // 1.
    b.SetParent(&a, true);
    const Vec3 world = b.position();
    EXPECT_NEAR(world.x, 1, 1e-4);
    EXPECT_NEAR(world.y, 1, 1e-4);
    EXPECT_NEAR(world.z, 1, 1e-4);
    EXPECT_NEAR(b.lossyScale().x, 1, 1e-5);
    // Without a parent, local and world position are the same, so x has to come back as 1.
    b.SetParent(nullptr, true);
    EXPECT_NEAR(b.localPosition().x, 1, 1e-4);
}

TEST_F(SceneTest, FindSkipsInactiveObjects) {
    auto& a = scene.CreateObject("KestaPointPortrait");
    EXPECT_EQ(scene.Find("KestaPointPortrait"), &a);
    a.SetActive(false);
    EXPECT_EQ(scene.Find("KestaPointPortrait"), nullptr);
}

TEST(EulerTest, AppliesZThenXThenY) {
    // A point on x turned 90 about z lands on y, then 90 about x lands on z.
    const Quat q = EulerDegrees({90, 0, 90});
    const Vec3 p = q * Vec3(1, 0, 0);
    EXPECT_NEAR(p.x, 0, 1e-5);
    EXPECT_NEAR(p.y, 0, 1e-5);
    EXPECT_NEAR(p.z, 1, 1e-5);
    // The round trip must return the same three angles, with 200 not turned into -160. An x of 10
    // is well away from 90, where y and z could no longer be told apart.
    const Vec3 back = ToEulerDegrees(EulerDegrees({10, 200, 30}));
    EXPECT_NEAR(back.x, 10, 1e-3);
    EXPECT_NEAR(back.y, 200, 1e-3);
    EXPECT_NEAR(back.z, 30, 1e-3);
}

}  // namespace
}  // namespace orbisto::rt

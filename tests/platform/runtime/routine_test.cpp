// Routines: first step inside the starting call, waits, nesting, and release when the owner goes.
#include "platform/runtime/scene.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orbisto::rt {
namespace {

// Adds no behaviour: routines need a component as their owner, and this is the plainest one.
class Host : public Component {};

// Placed as a local in a routine, it lives in the coroutine frame. Its destructor therefore
// reports when that frame is destroyed, even if the routine is still suspended and never reaches
// its end.
struct Guard {
    bool* released;
    ~Guard() { *released = true; }
};

class RoutineTest : public testing::SceneFixture {
protected:
    Host& host = scene.CreateObject("host").AddComponent<Host>();
    std::vector<std::string> trace;
};

TEST_F(RoutineTest, FirstStepRunsInsideTheStartingCall) {
    // A lambda coroutine reads its captures from the closure object, not from its own frame. The
    // closure must therefore be kept in a named variable that outlives the routine, as all tests
    // here do.
    auto routine = [this]() -> Routine {
        trace.push_back("first");
        co_await NextFrame();
        trace.push_back("second");
    };
    host.StartRoutine(routine());
    EXPECT_EQ(trace, (std::vector<std::string>{"first"}));
    Step();
    EXPECT_EQ(trace, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(scene.routineCount(), 0u);
}

TEST_F(RoutineTest, WaitForSecondsUsesFrameTime) {
    int resumedAtFrame = -1;
    auto routine = [&]() -> Routine {
        co_await WaitForSeconds{1.0};
        resumedAtFrame = static_cast<int>(scene.frameCount());
    };
    host.StartRoutine(routine());
    // Nine frames make 0.9 s, just short of the wait. Adding 0.1 ten times in doubles gives
    // slightly less than 1.0, so the tenth frame counts only if the wait allows for rounding.
    Step(9, 0.1);
    EXPECT_EQ(resumedAtFrame, -1);
    Step(1, 0.1);
    EXPECT_EQ(resumedAtFrame, 10) << "ten frames of 0.1 s make one second";
}

TEST_F(RoutineTest, WaitUntilIsTestedAtOnceThenEachFrame) {
    bool flag = true;
    int steps = 0;
    auto routine = [&]() -> Routine {
        co_await WaitUntil{[&] { return flag; }};
        ++steps;
        // Clearing the flag makes the second wait really suspend, whereas the first one passes
        // straight through.
        flag = false;
        co_await WaitUntil{[&] { return flag; }};
        ++steps;
    };
    host.StartRoutine(routine());
    EXPECT_EQ(steps, 1) << "a condition that already holds does not wait a frame";
    Step(3);
    EXPECT_EQ(steps, 1);
    flag = true;
    Step();
    EXPECT_EQ(steps, 2);
}

TEST_F(RoutineTest, NestedRoutineRunsToItsEndBeforeTheParentGoesOn) {
    auto child = [&]() -> Routine {
        trace.push_back("child start");
        co_await WaitForSeconds{0.5};
        trace.push_back("child end");
    };
    auto parent = [&]() -> Routine {
        trace.push_back("parent start");
        co_await child();
        trace.push_back("parent end");
    };
    host.StartRoutine(parent());
    EXPECT_EQ(trace, (std::vector<std::string>{"parent start", "child start"}));
    // Twenty frames of 0.05 s cover 1 s, twice the child's wait, so the exact frame of resumption
    // does not matter here.
    Step(20, 0.05);
    EXPECT_EQ(trace, (std::vector<std::string>{"parent start", "child start", "child end", "parent end"}));
}

TEST_F(RoutineTest, NestedRoutineThatEndsAtOnceDoesNotSuspendTheParent) {
    auto child = [&]() -> Routine {
        trace.push_back("child");
        // The co_return is what makes this lambda a coroutine, as it has nothing to wait for.
        co_return;
    };
    auto parent = [&]() -> Routine {
        co_await child();
        trace.push_back("parent end");
    };
    host.StartRoutine(parent());
    // No Step has run: both entries come from the starting call alone.
    EXPECT_EQ(trace, (std::vector<std::string>{"child", "parent end"}));
}

TEST_F(RoutineTest, DestroyingTheOwnerEndsTheRoutineAndReleasesWhatItHolds) {
    bool released = false;
    bool ranOn = false;
    auto routine = [&]() -> Routine {
        Guard guard{&released};
        co_await WaitForSeconds{10.0};
        ranOn = true;
    };
    host.StartRoutine(routine());
    scene.Destroy(host.gameObject());
    // Destroy takes effect at the end of a frame, so one frame has to pass before the guard can
    // have been released.
    Step();
    EXPECT_TRUE(released);
    // This is 40 s of frames, far beyond the 10 s wait, so a routine that had survived would have
    // set the flag by now.
    Step(400, 0.1);
    EXPECT_FALSE(ranOn);
}

TEST_F(RoutineTest, DeactivatingTheOwnerEndsItsRoutines) {
    bool released = false;
    auto routine = [&]() -> Routine {
        Guard guard{&released};
        co_await NextFrame();
        co_await NextFrame();
    };
    host.StartRoutine(routine());
    host.gameObject().SetActive(false);
    // Unlike Destroy, deactivation drops the routine within the call itself, with no frame in
    // between.
    EXPECT_TRUE(released);
    EXPECT_EQ(scene.routineCount(), 0u);
}

TEST_F(RoutineTest, AnExceptionEndsOnlyThatRoutine) {
    auto routine = [&]() -> Routine {
        co_await NextFrame();
        // Thrown after a wait, the exception surfaces inside Step. It must be logged there and the
        // routine dropped, without reaching the test.
        throw std::runtime_error("boom");
    };
    host.StartRoutine(routine());
    Step();
    EXPECT_TRUE(log->ContainsSubstring("boom"));
    EXPECT_EQ(scene.routineCount(), 0u);
}

}  // namespace
}  // namespace orbisto::rt

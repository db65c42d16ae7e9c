// The connectivity probe against a real loopback server: timing, outcomes, the dialog and its button.
#include "modal_scene.h"
#include "shell_test_support.h"

#include "shell/check_internet.h"

#include "platform/runtime/scene.h"
#include "support/http_test_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orbisto::shell::testing {
namespace {

using orbisto::testing::HttpTestServer;
using namespace std::chrono_literals;

// Drives CheckInternet through simulated frames while real HTTP requests go to a loopback server.
// SetUp points the base address at that server, AddChecker starts the one-second wait, and
// ProbeFinished runs frames until the routine is gone, after which the dialog, log and quit flag
// can be judged. Two clocks are involved: Step advances scene time by exact amounts, whereas
// WaitForRequests waits in real time for traffic to arrive.
class CheckInternetTest : public ModalSceneFixture {
protected:
    void SetUp() override {
        ModalSceneFixture::SetUp();
        // The server is a member and so already exists here, which is why its address can be asked
        // for.
        baseUrl = std::make_unique<ScopedBaseUrl>(server.baseUrl());
    }

    rt::GameObject& AddChecker() {
        rt::GameObject& object = scene.CreateObject("CheckInternet");
        object.AddComponent<CheckInternet>();
        Step(1, 0.25);  // Start runs: the one-second wait begins now
        return object;
    }

    // Runs frames until the probe's routine has ended.
    bool ProbeFinished() {
        // The count covers the whole scene, so this works because the probe is the one routine the
        // tests start. AddChecker has to come first: before Start has run there is no routine to
        // wait for.
        return PumpUntil([&] { return scene.routineCount() == 0; });
    }

    // A failed ASSERT in here leaves this helper but not the calling test, which goes on with its
    // next line.
    void ExpectDialog() {
        const auto windows = OpenWindows();
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(windows[0]->headerText->text, "Проверьте соединение с Интернетом");
        EXPECT_EQ(windows[0]->bodyText->text, "Проблемы с подключением");
        ASSERT_EQ(ButtonCount(*windows[0]), 1u);
        EXPECT_EQ(CaptionOf(*windows[0], 0), "Сейчас проверю");
        EXPECT_TRUE(LayerVisible());
    }

    // Declared before baseUrl, so it is destroyed after it and outlives the override that carries
    // its address.
    HttpTestServer server;
    std::unique_ptr<ScopedBaseUrl> baseUrl;
};

TEST_F(CheckInternetTest, ProbesTheBaseAddressItselfOneSecondAfterStart) {
    server.Respond("/", 200, "ok");
    AddChecker();
    // The frame inside AddChecker does not count towards the wait: 3 x 0.25 = 0.75 s is still too
    // early, and the fourth step reaches exactly 1.0 s.
    Step(3, 0.25);  // 0.75 s
    EXPECT_FALSE(server.WaitForRequests("/", 1, 200ms)) << "no request before one second has passed";
    Step(1, 0.25);  // 1.0 s
    ASSERT_TRUE(server.WaitForRequests("/", 1));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/") << "nothing is appended to the base address";
}

struct ProbeCase {
    std::string name;
    int status;  // answer of the base address; 0: nothing listens
    bool dialog;
};

class CheckInternetOutcomeTest : public CheckInternetTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(CheckInternetOutcomeTest, ShowsTheDialogExactlyWhenTheProbeFails) {
    const ProbeCase& c = GetParam();
    // Declared outside the branch so that the refused address stays in force, on top of the
    // fixture's own, until the test ends.
    std::unique_ptr<ScopedBaseUrl> refused;
    if (c.status == 0) {
        refused = std::make_unique<ScopedBaseUrl>("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/");
    } else {
        server.Respond("/", c.status, "body");
    }
    AddChecker();
    ASSERT_TRUE(ProbeFinished());

    if (c.dialog) {
        ExpectDialog();
    } else {
        EXPECT_TRUE(OpenWindows().empty());
        EXPECT_FALSE(LayerVisible());
    }
    // Checked for failures as well as success: the dialog is the sole sign of a failed probe.
    EXPECT_TRUE(log->texts().empty()) << "the probe neither logs its outcome nor its cause";
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CheckInternetOutcomeTest,
                         ::testing::Values(ProbeCase{"Ok200", 200, false}, ProbeCase{"NotFound404", 404, true},
                                           ProbeCase{"ServerError500", 500, true}, ProbeCase{"Created201", 201, true},
                                           ProbeCase{"ConnectionRefused", 0, true}),
                         [](const auto& param) { return param.param.name; });

TEST_F(CheckInternetTest, TheDialogButtonQuitsAndThereIsNoSecondCheck) {
    server.Respond("/", 500, "down");
    AddChecker();
    ASSERT_TRUE(ProbeFinished());
    ExpectDialog();
    // The checked at() throws on an empty list, which matters because ExpectDialog cannot stop
    // this test when no window opened.
    ModalWindow* window = OpenWindows().at(0);
    EXPECT_FALSE(scene.quitRequested());

    ButtonOf(*window, 0).Click();
    EXPECT_TRUE(scene.quitRequested());
    EXPECT_FALSE(window->Visible());
    EXPECT_TRUE(OpenWindows().empty());
    EXPECT_FALSE(LayerVisible());

    // Twenty steps are 5 s, five times the initial wait, so a repeating check would have sent its
    // second request by now.
    Step(20, 0.25);
    EXPECT_FALSE(server.WaitForRequests("/", 2, 200ms)) << "the check runs once per start";
}

TEST_F(CheckInternetTest, DestroyedWithinTheFirstSecondMakesNoRequest) {
    server.Respond("/", 500, "down");
    rt::GameObject& object = AddChecker();
    Step(2, 0.25);  // 0.5 s
    scene.Destroy(object);
    // Together with the earlier 0.5 s this makes 2.5 s, so a wait that survived its object would
    // have ended.
    Step(8, 0.25);  // well past the second
    EXPECT_FALSE(server.WaitForRequests("/", 1, 300ms));
    EXPECT_EQ(scene.routineCount(), 0u);
    EXPECT_TRUE(OpenWindows().empty());
}

TEST_F(CheckInternetTest, DestroyedWhileTheProbeIsInFlightReleasesTheRequestAndShowsNothing) {
    server.Respond("/", 500, "down");
    // Holding the answer keeps the request open, so the object is certain to be destroyed in
    // mid-transfer.
    server.HoldResponses("/");
    rt::GameObject& object = AddChecker();
    Step(4, 0.25);
    ASSERT_TRUE(server.WaitForRequests("/", 1));
    scene.Destroy(object);
    Step();
    EXPECT_TRUE(NoTransfersLeft()) << "ending the routine cancels its request";
    // The late answer is a 500, which would open the dialog if anything were still listening for
    // it.
    server.ReleaseResponses("/");
    Step(10);
    EXPECT_TRUE(OpenWindows().empty());
}

}  // namespace
}  // namespace orbisto::shell::testing

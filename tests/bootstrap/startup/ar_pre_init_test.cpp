// Start-up: the configuration request with its retries and failures, then SDK initialisation and activation.
#include "bootstrap/startup/ar_pre_init.h"

#include "bootstrap/api/orbisto_api.h"
#include "bootstrap/api/service_config.h"
#include "platform/ar/ar_sdk.h"
#include "platform/ar/cloud_recognizer.h"
#include "raw_http_listener.h"
#include "support/scene_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orbisto::bootstrap {
namespace {

// Runs ArPreInit frame by frame against a loopback listener and watches two scene objects: the
// connecting panel and the AR object, which starts inactive. A dropped connection leads to another
// request, while an HTTP error or an undecodable body ends the attempts with the panel still
// shown. A good answer hides the panel, configures the recogniser and, once the SDK is
// initialised, activates the AR object. The SDK state and the base address outlive a single test,
// so SetUp() resets both before the component is created.
const std::string kConfigJson =
    R"({"cloud_server":"http://127.0.0.1:5050/recognize/","crs_app_id":"app-1","api_key":"key-1","api_secret":"secret-XYZ","extra":{"a":1}})";

// The listener is a member, so it is already bound to its port when SetUp() asks for its address.
// The AR object and the panel are created before SetUp() as well, and ArPreInit is added last and
// then given its references.
class ArPreInitTest : public testing::SceneFixture {
protected:
    testing::RawHttpListener server;
    rt::GameObject& ar = scene.CreateObject("AR");
    rt::GameObject& panel = scene.CreateObject("ConnectingPanel");
    ArPreInit* preInit = nullptr;
    ar::CloudRecognizer* recognizer = nullptr;
    rt::Text* panelText = nullptr;

    void SetUp() override {
        // Without the reset, an address used by an earlier test would make SetBaseUrl() refuse
        // this listener's address.
        OrbistoAPI::ResetBaseUrlForTests();
        ASSERT_TRUE(OrbistoAPI::SetBaseUrl(server.baseUrl()));
        ar::ArSdk::ResetForTesting();
        // Deactivated before the recogniser is added, so that the recogniser can start only when
        // ArPreInit activates the object with the configuration in place.
        ar.SetActive(false);
        recognizer = &ar.AddComponent<ar::CloudRecognizer>();
        panel.SetActive(false);
        panelText = &panel.AddComponent<rt::Text>();
        panelText->text = "Подключение...";
        auto& host = scene.CreateObject("ArPreInit");
        preInit = &host.AddComponent<ArPreInit>();
        preInit->arController = ar.ref();
        preInit->cloudRecognizer = rt::RefOf(*recognizer);
        preInit->connectingInProgressInfoPanel = panel.ref();
        preInit->connectingInProgressInfoText = rt::RefOf(*panelText);
    }
    void TearDown() override { ar::ArSdk::ResetForTesting(); }
    // Frames keep running while the background request is in flight.
    void Run(double sceneSeconds) {
        // Scene time and real time differ here: 3.5 scene seconds give 105 frames, which sleep
        // about 315 ms in total. The sleep gives the background request real time to finish
        // between frames.
        const int frames = static_cast<int>(sceneSeconds * 30.0);
        for (int i = 0; i < frames; ++i) {
            Step(1, 1.0 / 30.0);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }
};

TEST_F(ArPreInitTest, RetriesAboutEverySecondWhileUnreachableThenStartsOnTheFirstGoodAnswer) {
    // No answer is set yet, so the listener closes each connection. With a request about every
    // second, 3.5 seconds give around four, and the bounds of 3 and 5 leave room for timing.
    Run(3.5);
    EXPECT_TRUE(panel.activeSelf()) << "the panel shows throughout the retries";
    EXPECT_EQ(panelText->text, "Подключение...") << "retries do not change the panel text";
    EXPECT_GE(server.connections(), 3);
    EXPECT_LE(server.connections(), 5) << "one new request about every second";
    EXPECT_FALSE(ar.activeSelf());
    EXPECT_TRUE(log->texts().empty()) << "network errors are not logged";

    // The component is not restarted: its next retry picks up this answer.
    server.Answer(200, "OK", EncodeServiceConfigBody(kConfigJson));
    ASSERT_TRUE(PumpUntil([&] { return ar.activeSelf(); }, 10.0));
    EXPECT_FALSE(panel.activeSelf());
    EXPECT_TRUE(recognizer->hasServiceConfig());
    EXPECT_TRUE(recognizer->isStarted()) << "the recogniser starts with the activation, configured and initialised";
    for (const auto& line : log->texts()) {
        EXPECT_EQ(line.find("secret-XYZ"), std::string::npos) << "credentials never reach the log: " << line;
    }
}

TEST_F(ArPreInitTest, ServerErrorShowsItsTextAndStopsForGood) {
    server.Answer(500, "Internal Server Error", "this body is not decoded");
    Run(0.1);
    ASSERT_TRUE(PumpUntil([&] { return log->ContainsSubstring("webRequest.error: "); }, 10.0));
    // Searching backwards from position 0 can match only at the start of the text, so this is a
    // prefix check.
    EXPECT_EQ(panelText->text.rfind("Ошибка на сервере!\n", 0), 0u) << panelText->text;
    EXPECT_NE(panelText->text.find("500"), std::string::npos) << panelText->text;
    // The panel shows a heading line followed by the error text; with the heading cut off, the
    // rest must equal what was logged.
    EXPECT_TRUE(
        log->Contains("webRequest.error: " + panelText->text.substr(std::string("Ошибка на сервере!\n").size())));
    // The count is taken after the error was handled, so a retry within the next three scene
    // seconds would raise it.
    const int requests = server.connections();
    Run(3.0);
    EXPECT_EQ(server.connections(), requests) << "no retry after an HTTP error";
    EXPECT_TRUE(panel.activeSelf());
    EXPECT_FALSE(ar.activeSelf());
}

TEST_F(ArPreInitTest, BodyThatDecodesToNonJsonStopsWithThePanelShown) {
    server.Answer(200, "OK", "jJWY");  // reversed and decoded: "abc"
    Run(0.1);
    ASSERT_TRUE(PumpUntil([&] { return !log->texts().empty(); }, 10.0));
    Run(2.0);
    EXPECT_TRUE(panel.activeSelf());
    EXPECT_FALSE(ar.activeSelf());
    EXPECT_EQ(server.connections(), 1) << "a bad body is not retried";
    EXPECT_EQ(log->lines().front().level, rt::LogLevel::Error);
}

TEST_F(ArPreInitTest, AlreadyInitialisedSdkActivatesInTheFrameOfTheAnswer) {
    // Initialising before the answer arrives means that the wait for the SDK is already satisfied
    // when the configuration is accepted.
    ar::ArSdk::Initialize();
    server.Answer(200, "OK", EncodeServiceConfigBody(kConfigJson));
    Run(0.1);
    // The pump stops as soon as the panel is seen hidden, so the next check finds the AR object
    // active only if both changes fell in the same frame.
    ASSERT_TRUE(PumpUntil([&] { return !panel.activeSelf(); }, 10.0));
    EXPECT_TRUE(ar.activeSelf()) << "no frame is waited when the SDK is already initialised";
}

TEST_F(ArPreInitTest, FailingSdkInitialisationKeepsWaitingWithThePanelHidden) {
    ar::ArSdk::ResetForTesting(/*failing=*/true);
    server.Answer(200, "OK", EncodeServiceConfigBody(kConfigJson));
    Run(0.1);
    // The panel is hidden once the configuration is accepted, before the SDK is ready, so a hidden
    // panel alone does not mean that start-up succeeded.
    ASSERT_TRUE(PumpUntil([&] { return !panel.activeSelf(); }, 10.0));
    Run(1.0);
    EXPECT_FALSE(ar.activeSelf());
    EXPECT_EQ(scene.routineCount(), 1u) << "the routine keeps testing the flag once per frame";
}

TEST(ArPreInitReverseTest, ReversesCharacters) {
    EXPECT_EQ(ArPreInit::Reverse("jJWY"), "YWJj");
    EXPECT_EQ(ArPreInit::Reverse(""), "");
}

}  // namespace
}  // namespace orbisto::bootstrap

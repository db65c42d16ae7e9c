// Start-up against a configuration server that stalls or sends an endless answer: a network error each
// time, so the retry runs and the app starts once a good answer comes.
#include "bootstrap/startup/ar_pre_init.h"

#include "bootstrap/api/orbisto_api.h"
#include "bootstrap/api/service_config.h"
#include "platform/ar/ar_sdk.h"
#include "platform/ar/cloud_recognizer.h"
#include "platform/net/transfer_limits.h"
#include "support/scene_fixture.h"
#include "support/scripted_http_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace orbisto::bootstrap {
namespace {

using testing::ScriptedHttpPeer;

// Runs ArPreInit against a scripted peer that misbehaves at the HTTP level, with transfer limits
// shortened for the test. One peer accepts a request and stays silent, the other announces a huge
// body. In both cases the request has to end as a network error, so that the retry follows. Each
// test builds its own peer and passes its address to Start(), which resets the shared address and
// SDK state and then creates the component.
const std::string kConfigJson =
    R"({"cloud_server":"http://127.0.0.1:5050/recognize/","crs_app_id":"app-1","api_key":"key-1","api_secret":"s"})";

// The body uses the encoding that ArPreInit decodes, and Content-Length counts the encoded bytes,
// not those of the JSON.
ScriptedHttpPeer::Reply GoodAnswer() {
    const std::string body = EncodeServiceConfigBody(kConfigJson);
    return {
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
        false};
}

class HostileConfigServerTest : public testing::SceneFixture {
protected:
    // A quiet second ends a request (the app's own limit is longer; the behaviour is the same).
    net::ScopedTransferLimits limits{{2.0, 1.0}};
    rt::GameObject& ar = scene.CreateObject("AR");
    rt::GameObject& panel = scene.CreateObject("ConnectingPanel");

    // Called from the test body because the peer and its address exist only there. The panel's
    // text reference stays unset; these tests look only at whether the panel is shown.
    void Start(const std::string& baseUrl) {
        OrbistoAPI::ResetBaseUrlForTests();
        ASSERT_TRUE(OrbistoAPI::SetBaseUrl(baseUrl));
        ar::ArSdk::ResetForTesting();
        ar.SetActive(false);
        auto& recognizer = ar.AddComponent<ar::CloudRecognizer>();
        panel.SetActive(false);
        auto& preInit = scene.CreateObject("ArPreInit").AddComponent<ArPreInit>();
        preInit.arController = ar.ref();
        preInit.cloudRecognizer = rt::RefOf(recognizer);
        preInit.connectingInProgressInfoPanel = panel.ref();
    }
    void TearDown() override { ar::ArSdk::ResetForTesting(); }
};

TEST_F(HostileConfigServerTest, AStalledConfigurationRequestIsRetriedAndTheNextAnswerStartsTheApp) {
    // Declared before the server, so it is destroyed after the server whose handler refers to it.
    // The first request reads 0 and gets silence, the second reads 1 and gets the good answer.
    std::atomic<int> seen{0};
    ScriptedHttpPeer server([&seen](const std::string&) {
        // The first connection is accepted and never answered.
        return seen++ == 0 ? ScriptedHttpPeer::Silent() : GoodAnswer();
    });
    Start(server.baseUrl());
    ASSERT_TRUE(PumpUntil([&] { return ar.activeSelf(); }, 15.0))
        << "a stalled request must not hold start-up for ever";
    EXPECT_EQ(server.requestCount(), 2u) << "one stalled request, one retry";
    EXPECT_FALSE(panel.activeSelf());
    // Only lines at Error level fail the test; other levels may appear.
    for (const auto& line : log->lines()) {
        EXPECT_NE(line.level, rt::LogLevel::Error) << "a stall is a network error, which is not logged: " << line.text;
    }
}

TEST_F(HostileConfigServerTest, AnEndlessConfigurationAnswerIsRefusedUnreadAndRetried) {
    ScriptedHttpPeer server([](const std::string&) -> ScriptedHttpPeer::Reply {
        // The header announces 2,000,000,000 bytes, but the scripted text carries just 65,536, so
        // a client waiting for the full body would not finish.
        return {"HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\n" + std::string(64 * 1024, 'A'), true};
    });
    Start(server.baseUrl());
    // A second request shows that the first was given up. The check uses >= because further
    // retries may arrive before the condition is tested.
    ASSERT_TRUE(PumpUntil([&] { return server.requestCount() >= 2; }, 10.0)) << "refused at once, then retried";
    EXPECT_FALSE(ar.activeSelf());
    EXPECT_TRUE(panel.activeSelf());
}

}  // namespace
}  // namespace orbisto::bootstrap

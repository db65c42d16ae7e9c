// The connectivity probe when the base address answers with a redirect: judged by where it leads.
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

class CheckInternetRedirectTest : public ModalSceneFixture {
protected:
    void SetUp() override {
        ModalSceneFixture::SetUp();
        baseUrl = std::make_unique<ScopedBaseUrl>(server.baseUrl());
    }

    void Redirect(const std::string& from, const std::string& to, int status = 302) {
        HttpTestServer::Response moved;
        moved.status = status;
        moved.headers = {{"Location", to}};
        server.Respond(from, moved);
    }

    // Starts the probe and runs frames until its routine has ended; true when the dialog opened.
    bool Probe() {
        scene.CreateObject("CheckInternet").AddComponent<CheckInternet>();
        Step(1, 0.25);
        EXPECT_TRUE(PumpUntil([&] { return scene.routineCount() == 0; }));
        return !OpenWindows().empty();
    }

    HttpTestServer server;
    std::unique_ptr<ScopedBaseUrl> baseUrl;
};

TEST_F(CheckInternetRedirectTest, ARedirectToAWorkingPageIsNoConnectionProblem) {
    Redirect("/", server.Url("index.html"), 301);
    server.Respond("/index.html", 200, "welcome");
    EXPECT_FALSE(Probe());
    EXPECT_EQ(server.RequestCount("/index.html"), 1u);
}

struct ChainCase {
    std::string name;
    int hops;  // redirects before the final answer
    int finalStatus;
    bool dialog;
};

class CheckInternetChainTest : public CheckInternetRedirectTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(CheckInternetChainTest, TheFinalAnswerDecides) {
    const ChainCase& c = GetParam();
    // The base address itself is the chain's first hop: /hop0/ -> /hop1/ -> ... -> /hopN/.
    auto hop = [](int i) { return "/hop" + std::to_string(i) + "/"; };
    server.Respond(hop(c.hops), c.finalStatus, "end");
    for (int i = 0; i < c.hops; ++i) Redirect(hop(i), server.Url(hop(i + 1).substr(1)));
    ScopedBaseUrl base(server.Url(hop(0).substr(1)));
    EXPECT_EQ(Probe(), c.dialog);
}

INSTANTIATE_TEST_SUITE_P(Chains, CheckInternetChainTest,
                         ::testing::Values(ChainCase{"FiveHopsTo200", 5, 200, false},
                                           ChainCase{"OneHopTo404", 1, 404, true},
                                           ChainCase{"OneHopTo201", 1, 201, true}, ChainCase{"SixHops", 6, 200, true}),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace orbisto::shell::testing

// The success rule and the endpoint addresses against a real HTTP server on loopback.
#include "bootstrap/api/network_utils.h"
#include "bootstrap/api/orbisto_api.h"

#include "platform/net/web_request.h"
#include "support/http_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace {

using orbisto::net::WebRequest;
using orbisto::testing::HttpTestServer;

// Sends a GET and waits (bounded) for it to finish; the request polls itself, no frame loop needed.
WebRequest Fetch(const std::string& url) {
    WebRequest request(url);
    request.Send();
    // The steady clock keeps the ten-second limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!request.isDone() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A timeout is recorded without ending the test, so the unfinished request still goes back to
    // the caller, whose own checks then run on it.
    EXPECT_TRUE(request.isDone()) << url;
    return request;
}

TEST(NetworkUtilsLoopback, IsSuccessOnRealAnswers) {
    HttpTestServer server;
    struct Case {
        int status;
        bool success;
    };
    // Success means 200 alone: 201 and 204 count as failures although HTTP puts them in the
    // success class.
    const Case cases[] = {{200, true}, {201, false}, {204, false}, {404, false}, {500, false}};
    for (const Case& c : cases) {
        const std::string path = "/status" + std::to_string(c.status);
        server.Respond(path, c.status, "body");
        WebRequest request = Fetch(server.Url(path));
        // Confirms that the status really arrived, so that a false from the success rule is not
        // due to a failed transfer.
        EXPECT_EQ(request.responseCode(), c.status);
        EXPECT_EQ(NetworkUtils::IsSuccess(request), c.success) << c.status;
    }
}

TEST(NetworkUtilsLoopback, RefusedConnectionIsNotSuccess) {
    std::string url;
    {
        HttpTestServer gone;
        // The address is copied out before the server goes, which leaves a loopback port that was
        // valid a moment ago and now has no listener.
        url = gone.Url("x");
    }  // the port is closed now
    WebRequest request = Fetch(url);
    EXPECT_TRUE(request.isNetworkError());
    EXPECT_FALSE(NetworkUtils::IsSuccess(request));
}

TEST(NetworkUtilsLoopback, MarkerUidArrivesWholeAsOneParameter) {
    HttpTestServer server;
    server.Respond("/api/get_marker_data.php", 200, R"({"error":""})", "application/json");
    // The base address is shared by the whole process, so it is reset before use and again at the
    // end, to keep this server's address out of other tests.
    OrbistoAPI::ResetBaseUrlForTests();
    ASSERT_TRUE(OrbistoAPI::SetBaseUrl(server.baseUrl()));
    struct Case {
        const char* uid;
    };
    // These need escaping in a query: a bare & would begin a second id parameter, and a bare #
    // would cut the rest off as a fragment.
    const Case cases[] = {{"3f2a-uid_01"}, {"a&id=evil"}, {"with space#frag"}, {"имя"}, {""}};
    for (const Case& c : cases) {
        WebRequest request = Fetch(OrbistoAPI::MarkerDataUrl(c.uid));
        EXPECT_TRUE(NetworkUtils::IsSuccess(request)) << c.uid << ": " << request.error();
    }
    const auto requests = server.Requests();
    // Stops here on a mismatch, because the loop uses one index for both lists. They line up since
    // each fetch is waited for before the next is sent.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].path, "/api/get_marker_data.php");
        EXPECT_EQ(requests[i].params.count("id"), 1U) << cases[i].uid;
        EXPECT_EQ(requests[i].Param("id"), cases[i].uid);
        EXPECT_EQ(requests[i].params.size(), 1U) << "no smuggled parameter for " << cases[i].uid;
    }
    OrbistoAPI::ResetBaseUrlForTests();
}

}  // namespace

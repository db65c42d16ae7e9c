// WebRequest against a real loopback server: outcomes, error texts, body handling, cancellation.
#include "platform/net/transfer_worker.h"
#include "platform/net/web_request.h"
#include "support/http_test_server.h"
#include "support/scripted_http_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace orbisto::net {
namespace {

using testing::HttpTestServer;

// Polls, because a request offers a state to read rather than a handler to call. The state is read
// again after the deadline, so a request that finishes during the last sleep still counts. Running
// out of time only returns false; the request itself goes on.
bool WaitDone(const WebRequest& request, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!request.isDone() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return request.isDone();
}

// The count belongs to the worker that the requests share, not to a single request. A transfer
// left running by any other request would therefore also make this time out.
bool WaitNoActiveTransfers(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (detail::TransferWorker::Shared()->activeCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return detail::TransferWorker::Shared()->activeCount() == 0;
}

// A port on which nothing listens: a server that bound it has gone.
int ClosedPort() {
    HttpTestServer gone;
    return gone.port();
}

// One server answer and the outcome expected for it. `error` is the complete text, and it is empty
// when the status is not an error.
struct StatusCase {
    int status;
    std::string body;
    bool httpError;
    std::string error;
};

class WebRequestStatusTest : public ::testing::TestWithParam<StatusCase> {};

// Any status that arrives is a valid outcome on the network level, so isNetworkError() stays false
// even for a 500. The body is kept for error statuses too, so a caller can read what the server
// said.
TEST_P(WebRequestStatusTest, ReportsCodeErrorFlagsAndBody) {
    const StatusCase& c = GetParam();
    HttpTestServer server;
    server.Respond("/answer", c.status, c.body);

    WebRequest request(server.Url("answer"));
    request.Send();
    ASSERT_TRUE(WaitDone(request));

    EXPECT_FALSE(request.isNetworkError());
    EXPECT_EQ(request.isHttpError(), c.httpError);
    EXPECT_EQ(request.responseCode(), c.status);
    EXPECT_EQ(request.error(), c.error);
    EXPECT_EQ(request.text(), c.body);
}

INSTANTIATE_TEST_SUITE_P(Statuses, WebRequestStatusTest,
                         ::testing::Values(StatusCase{200, "hello", false, ""}, StatusCase{201, "made", false, ""},
                                           StatusCase{204, "", false, ""},
                                           // A redirect is not followed: the answer itself is the outcome.
                                           StatusCase{302, "moved", false, ""},
                                           StatusCase{404, "missing", true, "HTTP/1.1 404 Not Found"},
                                           StatusCase{500, "boom", true, "HTTP/1.1 500 Internal Server Error"},
                                           StatusCase{503, "", true, "HTTP/1.1 503 Service Unavailable"}));

// Code 0 together with the network flag separates "no answer at all" from an error that the server
// reported.
TEST(WebRequestTest, RefusedConnectionIsANetworkErrorWithoutCode) {
    WebRequest request("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/");
    request.Send();
    ASSERT_TRUE(WaitDone(request));

    EXPECT_TRUE(request.isNetworkError());
    EXPECT_FALSE(request.isHttpError());
    EXPECT_EQ(request.responseCode(), 0) << "no HTTP status was received";
    EXPECT_NE(request.error(), "") << "the log needs a reason";
    EXPECT_EQ(request.text(), "");
}

// Unusable addresses do not fail at construction or in Send(); they finish like any other request,
// as network errors. The file address names a path that exists on many systems, so an empty text
// shows that it was not opened.
TEST(WebRequestTest, UnusableUrlsAreNetworkErrors) {
    for (const std::string url : {"", "not a url", "http://", "file:///etc/hostname", "ftp://127.0.0.1/x"}) {
        SCOPED_TRACE(url);
        WebRequest request(url);
        request.Send();
        ASSERT_TRUE(WaitDone(request));
        EXPECT_TRUE(request.isNetworkError());
        EXPECT_EQ(request.responseCode(), 0);
        EXPECT_NE(request.error(), "");
        EXPECT_EQ(request.text(), "") << "no other scheme may be read";
    }
}

// The status line and 5000 of 100000 bytes arrive before the connection breaks. The code therefore
// stays 200, and a caller that looked only at responseCode() would take this for a success;
// isNetworkError() has to be checked as well.
TEST(WebRequestTest, ConnectionLostMidBodyIsANetworkErrorThatKeepsTheStatus) {
    HttpTestServer server;
    HttpTestServer::Response response;
    response.body = std::string(100000, 'x');
    response.chunkBytes = 1000;
    response.breakAfterBytes = 5000;
    server.Respond("/broken", response);

    WebRequest request(server.Url("broken"));
    request.Send();
    ASSERT_TRUE(WaitDone(request));

    EXPECT_TRUE(request.isNetworkError());
    EXPECT_FALSE(request.isHttpError()) << "the two error kinds exclude each other";
    EXPECT_EQ(request.responseCode(), 200);
    EXPECT_NE(request.error(), "");
}

TEST(WebRequestTest, BodyCanBeDiscarded) {
    HttpTestServer server;
    server.Respond("/page", 200, std::string(200000, 'p'));

    WebRequest request(server.Url("page"));
    // Set before Send(), so the transfer starts out knowing that the body is not wanted. The
    // status is reported as usual and text() stays empty.
    request.SetKeepBody(false);
    request.Send();
    ASSERT_TRUE(WaitDone(request));

    EXPECT_FALSE(request.isNetworkError());
    EXPECT_EQ(request.responseCode(), 200);
    EXPECT_EQ(request.text(), "");
}

TEST(WebRequestTest, BinaryBodyArrivesUnchanged) {
    std::string body;
    for (int i = 0; i < 3 * 1024 * 1024; ++i) {
        body.push_back(static_cast<char>((i * 7919) & 0xFF));
    }
    HttpTestServer server;
    HttpTestServer::Response response;
    response.body = body;
    response.chunked = true;
    server.Respond("/blob", response);

    WebRequest request(server.Url("blob"));
    request.Send();
    ASSERT_TRUE(WaitDone(request));
    ASSERT_FALSE(request.isNetworkError()) << request.error();
    // Compared as a bool so that a failure prints the two sizes instead of megabytes of binary
    // data.
    EXPECT_TRUE(request.text() == body) << "sizes " << request.text().size() << " vs " << body.size();
}

TEST(WebRequestTest, QueryStringReachesTheServer) {
    HttpTestServer server;
    server.Respond("/api/get_marker_data.php", 200, "{}");

    WebRequest request(server.Url("api/get_marker_data.php?id=abc123"));
    request.Send();
    ASSERT_TRUE(WaitDone(request));

    // The server counts and matches by path alone, without the query, while the recorded target
    // keeps the full string that was sent.
    ASSERT_EQ(server.RequestCount("/api/get_marker_data.php"), 1u);
    EXPECT_EQ(server.Requests().front().target, "/api/get_marker_data.php?id=abc123");
    EXPECT_EQ(server.Requests().front().Param("id"), "abc123");
}

TEST(WebRequestTest, NotDoneBeforeTheAnswerArrives) {
    HttpTestServer server;
    server.Respond("/slow", 200, "late");
    server.HoldResponses("/slow");

    WebRequest request(server.Url("slow"));
    EXPECT_FALSE(request.isDone()) << "not sent yet";
    request.Send();
    // Once the server has seen the request, a false isDone() really means "waiting for the answer"
    // and not "not started yet".
    ASSERT_TRUE(server.WaitForRequests("/slow", 1));
    EXPECT_FALSE(request.isDone());
    EXPECT_EQ(request.responseCode(), 0) << "results read as empty until done";

    server.ReleaseResponses("/slow");
    ASSERT_TRUE(WaitDone(request));
    EXPECT_EQ(request.text(), "late");
}

// Unlike a DownloadClient, a WebRequest owns its transfer, and destroying it ends the transfer.
TEST(WebRequestTest, DestroyingAnUnfinishedRequestCancelsItsTransfer) {
    HttpTestServer server;
    server.Respond("/held", 200, "never read");
    server.HoldResponses("/held");
    {
        WebRequest request(server.Url("held"));
        request.Send();
        ASSERT_TRUE(server.WaitForRequests("/held", 1));
    }
    // Checked while the answer is still held, so the count can reach zero only through the
    // cancellation and not because the transfer finished normally.
    EXPECT_TRUE(WaitNoActiveTransfers()) << "the worker must drop the cancelled transfer";
    server.ReleaseResponses("/held");
}

// Dispose() cancels like the destructor does, but the object stays usable for reading: it is
// invalid, not done, and has no text. Since isDone() remains false, code that waits for a disposed
// request would wait until its own timeout.
TEST(WebRequestTest, DisposeReleasesAndLeavesAnEmptyRequest) {
    HttpTestServer server;
    server.Respond("/held", 200, "x");
    server.HoldResponses("/held");

    WebRequest request(server.Url("held"));
    request.Send();
    ASSERT_TRUE(server.WaitForRequests("/held", 1));
    request.Dispose();
    EXPECT_FALSE(request.isValid());
    EXPECT_FALSE(request.isDone());
    EXPECT_EQ(request.text(), "");
    EXPECT_TRUE(WaitNoActiveTransfers());
    server.ReleaseResponses("/held");
}

TEST(WebRequestTest, MovedRequestKeepsItsTransfer) {
    HttpTestServer server;
    server.Respond("/data", 200, "moved along");
    // The answer is held across the move, so the transfer is in flight while it changes hands and
    // must report to the new object.
    server.HoldResponses("/data");

    WebRequest first(server.Url("data"));
    first.Send();
    WebRequest second = std::move(first);
    EXPECT_FALSE(first.isValid());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    server.ReleaseResponses("/data");
    ASSERT_TRUE(WaitDone(second));
    EXPECT_EQ(second.text(), "moved along");
}

TEST(WebRequestTest, ManyRequestsRunAtOnceOnTheSharedWorker) {
    HttpTestServer server;
    server.GetPattern("/n/.*", [](const HttpTestServer::Request& r) {
        HttpTestServer::Response response;
        // Drops the three characters of "/n/", so "/n/17" is answered with "17" and each request
        // can be matched to its own answer.
        response.body = r.path.substr(3);
        response.delay = std::chrono::milliseconds(20);
        return response;
    });
    // No capacity is reserved, so growing the vector moves requests that have already been sent.
    // The test thus also relies on a move leaving a running transfer intact.
    std::vector<WebRequest> requests;
    for (int i = 0; i < 24; ++i) {
        requests.emplace_back(server.Url("n/" + std::to_string(i)));
        requests.back().Send();
    }
    for (int i = 0; i < 24; ++i) {
        ASSERT_TRUE(WaitDone(requests[static_cast<size_t>(i)]));
        EXPECT_EQ(requests[static_cast<size_t>(i)].text(), std::to_string(i));
    }
}

// The limit of 0.2 s ends the request long before the answer, which is delayed by 3 s. A timeout
// is a network error without a status code, the same outcome as a refused connection.
TEST(WebRequestTest, TimeoutWhenSetEndsASlowRequest) {
    HttpTestServer server;
    HttpTestServer::Response response;
    response.body = "too late";
    response.delay = std::chrono::seconds(3);
    server.Respond("/slow", response);

    WebRequest request(server.Url("slow"));
    request.SetTimeoutSeconds(0.2);
    request.Send();
    ASSERT_TRUE(WaitDone(request));
    EXPECT_TRUE(request.isNetworkError());
    EXPECT_EQ(request.responseCode(), 0);
}

// Both requests start at the same address and differ only in the setting. By default the 302 is
// itself the outcome; with following switched on, the code and text are those of the target.
TEST(WebRequestTest, FollowsRedirectsOnlyWhenAsked) {
    HttpTestServer server;
    server.Respond("/target", 200, "arrived");
    HttpTestServer::Response redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", server.Url("target")}};
    server.Respond("/start", redirect);

    WebRequest plain(server.Url("start"));
    plain.Send();
    WebRequest following(server.Url("start"));
    following.SetFollowRedirects(true);
    following.Send();
    ASSERT_TRUE(WaitDone(plain));
    ASSERT_TRUE(WaitDone(following));

    EXPECT_EQ(plain.responseCode(), 302);
    EXPECT_EQ(following.responseCode(), 200);
    EXPECT_EQ(following.text(), "arrived");
}

// Redirect chains: /hop0 -> /hop1 -> ... -> /hopN, which answers 200 "arrived".
void ServeRedirectChain(HttpTestServer& server, int hops, int status) {
    server.Respond("/hop" + std::to_string(hops), 200, "arrived");
    for (int i = 0; i < hops; ++i) {
        HttpTestServer::Response redirect;
        redirect.status = status;
        redirect.headers = {{"Location", server.Url("hop" + std::to_string(i + 1))}};
        server.Respond("/hop" + std::to_string(i), redirect);
    }
}

TEST(WebRequestRedirectTest, FollowsEveryRedirectStatusUpToFiveHops) {
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        HttpTestServer server;
        ServeRedirectChain(server, 5, status);
        WebRequest request(server.Url("hop0"));
        request.SetFollowRedirects(true);
        request.Send();
        ASSERT_TRUE(WaitDone(request));
        EXPECT_FALSE(request.isNetworkError()) << request.error();
        EXPECT_EQ(request.responseCode(), 200);
        EXPECT_EQ(request.text(), "arrived");
    }
}

// A chain is judged by where it ends. A missing target is an ordinary HTTP error with the target's
// own code, while a sixth hop or a target with another scheme is refused as a network error. The
// three requests are all sent before the first wait, so they run side by side.
TEST(WebRequestRedirectTest, TheFinalAnswerDecidesAndBadChainsAreNetworkErrors) {
    HttpTestServer server;
    ServeRedirectChain(server, 6, 302);
    HttpTestServer::Response toMissing;
    toMissing.status = 301;
    toMissing.headers = {{"Location", server.Url("missing")}};
    server.Respond("/to-missing", toMissing);
    HttpTestServer::Response toFile;
    toFile.status = 302;
    toFile.headers = {{"Location", "file:///etc/hostname"}};
    server.Respond("/to-file", toFile);

    WebRequest tooMany(server.Url("hop0"));
    WebRequest missing(server.Url("to-missing"));
    WebRequest file(server.Url("to-file"));
    for (WebRequest* request : {&tooMany, &missing, &file}) {
        request->SetFollowRedirects(true);
        request->Send();
    }
    for (WebRequest* request : {&tooMany, &missing, &file}) ASSERT_TRUE(WaitDone(*request));

    EXPECT_TRUE(tooMany.isNetworkError()) << "a sixth hop is not followed";
    EXPECT_EQ(server.RequestCount("/hop6"), 0u);
    EXPECT_TRUE(missing.isHttpError());
    EXPECT_EQ(missing.responseCode(), 404) << "the code is the final answer's";
    EXPECT_TRUE(file.isNetworkError()) << "redirects lead to http and https only";
    EXPECT_EQ(file.text(), "");
}

// Short limits so that a quiet peer is noticed within a second.
constexpr TransferLimits kQuickLimits{2.0, 1.0};

TEST(WebRequestLimitsTest, APeerThatGoesQuietEndsTheRequestAsANetworkError) {
    // In place before the first Send(), so that the transfers below run under the short limits.
    ScopedTransferLimits limits(kQuickLimits);
    // The three kinds of silence: nothing at all, headers without a body, and a body that stops
    // after 4 of its 10 announced bytes.
    testing::ScriptedHttpPeer peer([](const std::string& head) -> testing::ScriptedHttpPeer::Reply {
        if (head.starts_with("GET /silent ")) return testing::ScriptedHttpPeer::Silent();
        if (head.starts_with("GET /head-only ")) return {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true};
        return {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", true};
    });
    // All three at once: the test takes one stall time, not three. (A few bytes that did arrive keep the
    // measured rate up for a few seconds longer; the request still ends.)
    std::vector<WebRequest> requests;
    for (const char* path : {"silent", "head-only", "half-body"}) requests.emplace_back(peer.baseUrl() + path);
    const auto start = std::chrono::steady_clock::now();
    for (WebRequest& request : requests) request.Send();
    for (WebRequest& request : requests) {
        SCOPED_TRACE(request.url());
        ASSERT_TRUE(WaitDone(request, std::chrono::seconds(10))) << "a quiet peer must not hold a request for ever";
        EXPECT_TRUE(request.isNetworkError()) << "a network error, so that the caller's retry runs";
        EXPECT_FALSE(request.isHttpError());
    }
    // Guards against giving up too early. The bound is 900 ms, slightly under the allowed second,
    // to leave some slack for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900))
        << "a second of quiet is allowed";
}

// The cap is inclusive: 1000 bytes pass and 1001 are refused. An announced length can be refused
// from the headers alone; without one the bytes have to be counted as they arrive, so the chunked
// answer crosses the cap with its eleventh piece of 100.
TEST(WebRequestLimitsTest, KeptBodiesAreCappedWhetherTheLengthIsAnnouncedOrNot) {
    HttpTestServer server;
    server.Respond("/at-cap", 200, std::string(1000, 'a'));
    server.Respond("/announced", 200, std::string(1001, 'b'));
    HttpTestServer::Response chunked;
    chunked.body = std::string(5000, 'c');
    chunked.chunked = true;
    chunked.chunkBytes = 100;
    server.Respond("/chunked", chunked);
    // Announces 1 GB and then goes quiet: the refusal must not wait for any of it.
    testing::ScriptedHttpPeer huge([](const std::string& head) -> testing::ScriptedHttpPeer::Reply {
        if (head.starts_with("GET /close-delimited ")) {
            return testing::ScriptedHttpPeer::CloseDelimited(std::string(5000, 'd'));
        }
        // Since no body follows, a client that waited for data before judging the length would run
        // past the 5 s allowed below.
        return {"HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", true};
    });

    struct Case {
        std::string url;
        bool refused;
    };
    const std::vector<Case> cases = {{server.Url("at-cap"), false},
                                     {server.Url("announced"), true},
                                     {server.Url("chunked"), true},
                                     {huge.baseUrl() + "close-delimited", true},
                                     {huge.baseUrl() + "gigabyte", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        WebRequest request(c.url);
        request.SetMaxBodyBytes(1000);
        request.Send();
        ASSERT_TRUE(WaitDone(request, std::chrono::seconds(5)));
        EXPECT_EQ(request.isNetworkError(), c.refused);
        if (c.refused) {
            EXPECT_EQ(request.text(), "") << "nothing of a refused body is kept";
            EXPECT_EQ(request.error(), "The answer is larger than 1000 bytes");
        } else {
            EXPECT_EQ(request.text().size(), 1000u);
        }
    }
}

TEST(WebRequestLimitsTest, ADiscardedBodyIsNotWaitedFor) {
    // The second limit, the allowed quiet time, is 30 s here, well above the 5 s wait below. The
    // request can therefore pass only by ending on its own, not because a stall was noticed.
    ScopedTransferLimits limits({2.0, 30.0});
    testing::ScriptedHttpPeer peer([](const std::string&) -> testing::ScriptedHttpPeer::Reply {
        // Sends 7 bytes of an announced 1000000000 and then goes quiet.
        return {"HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\nendless", true};
    });
    WebRequest request(peer.baseUrl());
    request.SetKeepBody(false);
    request.Send();
    ASSERT_TRUE(WaitDone(request, std::chrono::seconds(5))) << "only the outcome is read; the body is not awaited";
    EXPECT_FALSE(request.isNetworkError()) << request.error();
    EXPECT_EQ(request.responseCode(), 200);
}

// The error text repeats the peer's status line, which here holds an escape character and a lone
// carriage return. Printed raw, they could control a terminal or make the rest of the text
// overwrite the start of the log line. They must come out as visible text instead: a backslash
// followed by x1b, and a backslash followed by r.
TEST(WebRequestTest, ControlCharactersFromThePeerAreEscapedInTheErrorText) {
    testing::ScriptedHttpPeer peer([](const std::string&) -> testing::ScriptedHttpPeer::Reply {
        return {"HTTP/1.1 500 Broken\x1b[2J\rDownload Completed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                false};
    });
    WebRequest request(peer.baseUrl());
    request.Send();
    ASSERT_TRUE(WaitDone(request));
    ASSERT_TRUE(request.isHttpError());
    EXPECT_EQ(request.error(), "HTTP/1.1 500 Broken\\x1b[2J\\rDownload Completed");
}

}  // namespace
}  // namespace orbisto::net

// The HTTP layer on its own route table: caps per path, spooled bodies, offloaded handlers, errors.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "raw_socket.h"
#include "server/http/http_server.h"
#include "server/common/log.h"
#include "support/temp_dir.h"

namespace orbisto::server {
namespace {

// Each test gets a fresh server with three kinds of route: a small body kept in memory, a large
// body spooled to a file, and a prefix route offloaded to the workers. The handlers put what they
// were given into their answers, so the tests can check it from the client's side.
class HttpLayer : public ::testing::Test {
protected:
    void SetUp() override {
        SetInfoLogEnabled(false);
        spool_ = temp_.path() / "spool";
        std::filesystem::create_directories(spool_);
        HttpRouter router;
        HttpRoute echo;
        echo.method = "POST";
        echo.path = "/echo";
        // Small on purpose: the cap tests need only 1000 and 1001 bytes to stand on either side of
        // it.
        echo.max_body_bytes = 1000;
        echo.handler = [](const HttpRequest& req) {
            // Body, header and query value are joined by bars, with a dash when q is absent, so
            // one string comparison checks all three.
            return HttpResponse::Text(
                200, req.body + "|" + std::string(req.Header("x-tag")) + "|" + req.Query("q").value_or("-"));
        };
        router.Add(echo);

        HttpRoute upload;
        upload.method = "POST";
        upload.path = "/upload";
        upload.max_body_bytes = 64ull * 1024 * 1024;
        upload.spool_body_to_file = true;
        upload.handler = [this](const HttpRequest& req) {
            // Keeps the path for the test, which reads it only after the answer has arrived, to
            // check where the file lay and that it is gone.
            seen_file_ = req.body_file;
            std::ifstream in(req.body_file, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Three things must hold: the file is as long as the reported body size, the in-memory
            // body stayed empty, and no byte differs from the 'u' the test sends. Otherwise the
            // answer is 500.
            const bool same =
                bytes.size() == req.body_size && req.body.empty() && bytes.find_first_not_of('u') == std::string::npos;
            return HttpResponse::Text(same ? 200 : 500, std::to_string(bytes.size()));
        };
        router.Add(upload);

        HttpRoute files;
        files.method = "GET";
        files.path = "/files/";
        files.prefix = true;
        files.offload = true;
        files.handler = [](const HttpRequest& req) {
            // The tail is what follows the prefix: /files/boom gives "boom", which stands in for a
            // handler that fails.
            if (req.path_tail == "boom") throw std::runtime_error("boom");
            return HttpResponse::Text(200, "file " + req.path_tail);
        };
        router.Add(files);
        // The handlers here answer with Text, so a JSON content type tells the tests that an
        // answer came from this page.
        router.SetErrorPage([](const HttpRequest&, int status, std::string_view reason) {
            return HttpResponse::Json(status, "{\"error\":\"" + std::string(reason) + "\"}");
        });

        HttpServerOptions options;
        options.worker_threads = 2;
        options.spool_dir = spool_;
        std::string error;
        // The router is moved into the server, so every route and the error page must be set
        // before this call.
        server_ = HttpServer::Create(options, std::move(router), &error);
        ASSERT_TRUE(server_) << error;
        ASSERT_TRUE(server_->Start(&error)) << error;
    }

    httplib::Client Client() const {
        httplib::Client client("127.0.0.1", server_->Port());
        client.set_read_timeout(10, 0);
        return client;
    }

    orbisto::testing::TempDir temp_;
    std::filesystem::path spool_;
    std::filesystem::path seen_file_;
    // Declared last and therefore destroyed first: the upload handler writes to seen_file_ through
    // this, and the spool folder lies inside temp_, so both must outlive the server.
    std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpLayer, HandlersSeeHeadersQueryAndBodyButNotTheLibrary) {
    auto client = Client();
    // The client sends X-Tag while the handler asks for x-tag, so the lookup has to ignore case.
    // The query value must arrive decoded, with %20 as a space.
    auto res = client.Post("/echo?q=a%20b", {{"X-Tag", "t1"}}, "hello", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hello|t1|a b");
}

TEST_F(HttpLayer, EveryPathHasItsOwnBodyCapAndLargeBodiesCanGoToAFile) {
    auto client = Client();
    auto over = client.Post("/echo", std::string(1001, 'e'), "text/plain");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);
    EXPECT_NE(over->body.find("too large"), std::string::npos) << over->body;

    // 20 MB is far above the cap of /echo and below the 64 MB of /upload, so it passes only if
    // each route keeps its own limit.
    const std::string big(20u * 1024 * 1024, 'u');
    auto uploaded = client.Post("/upload", big, "application/octet-stream");
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->status, 200);
    EXPECT_EQ(uploaded->body, std::to_string(big.size()));
    EXPECT_EQ(seen_file_.parent_path(), spool_);
    // Checked without waiting: the file has to be gone by the time the client holds the answer.
    EXPECT_FALSE(std::filesystem::exists(seen_file_)) << "the spooled body outlived its request";
}

// The cap is the largest body taken, whether the length is declared up front or the body comes chunked.
TEST_F(HttpLayer, ABodyOfExactlyTheCapIsTakenOneByteMoreIsNot) {
    for (const bool declared : {true, false}) {
        for (const std::size_t size : {std::size_t{1000}, std::size_t{1001}}) {
            SCOPED_TRACE(std::string(declared ? "Content-Length, " : "chunked, ") + std::to_string(size) + " bytes");
            const std::string body(size, 'e');
            // A new client for each case, so a connection closed after a refusal cannot disturb
            // the next one.
            auto client = Client();
            httplib::Result res =
                declared ? client.Post("/echo", body, "text/plain")
                         : client.Post(
                               "/echo",
                               [&](std::size_t, httplib::DataSink& sink) {
                                   // This form of Post takes a provider without a length, which
                                   // makes httplib send the body chunked; done() marks its end
                                   // after the single write.
                                   sink.write(body.data(), body.size());
                                   sink.done();
                                   return true;
                               },
                               "text/plain");
            // A chunked body over the cap is answered at once and the connection closed: the client may
            // still be sending and see only the close.
            if (!declared && size > 1000 && !res) continue;
            ASSERT_TRUE(res) << httplib::to_string(res.error());
            EXPECT_EQ(res->status, size <= 1000 ? 200 : 413) << res->body.substr(0, 200);
            if (size <= 1000) {
                // Only the front is compared, since the echo adds the bars, the empty tag and the
                // dash after the body.
                EXPECT_EQ(res->body.substr(0, size), body);
            }
        }
    }
}

TEST_F(HttpLayer, UnknownPathsMethodsAndFailingHandlersGetTheErrorPage) {
    struct Case {
        const char* label;
        std::function<httplib::Result(httplib::Client&)> send;
        int status;
    };
    // /echo exists but takes only POST, so a GET gives 405 and not 404. The malformed escape must
    // be refused although its path begins with a known prefix, and the exception must become a
    // 500.
    const std::vector<Case> cases = {
        {"no such path", [](httplib::Client& c) { return c.Get("/nothing"); }, 404},
        {"wrong method", [](httplib::Client& c) { return c.Get("/echo"); }, 405},
        {"malformed escape", [](httplib::Client& c) { return c.Get("/files/%zz"); }, 400},
        {"handler throws", [](httplib::Client& c) { return c.Get("/files/boom"); }, 500},
    };
    // One client sends all the cases and the requests after them, so the server has to go on
    // answering after each error, the thrown exception included.
    auto client = Client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto res = c.send(client);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    }
    // A prefix route, offloaded to the workers, and HEAD on a GET route.
    auto file = client.Get("/files/a%2Fb");
    ASSERT_TRUE(file);
    // The tail is decoded before the handler sees it: %2F arrives as a plain slash.
    EXPECT_EQ(file->body, "file a/b");
    auto head = client.Head("/files/x");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
}

}  // namespace
}  // namespace orbisto::server

namespace orbisto::server {
namespace {

// Behind a proxy of ours every request comes from the proxy: the client is the address it appended.
TEST(HttpLayerProxies, OnlyATrustedProxyNamesTheClient) {
    SetInfoLogEnabled(false);
    struct Case {
        const char* name;
        bool trusted;
        std::vector<const char*> forwarded;  // header lines in the order sent
        const char* client;
    };
    // From a trusted peer the last entry of the last header line counts, because whatever stands
    // before it may have come from the client. If that entry is no address, or there is no header,
    // the peer's own address is used, here 127.0.0.1.
    const Case cases[] = {
        {"trusted, the entry it appended", true, {"203.0.113.9"}, "203.0.113.9"},
        {"trusted, earlier entries are the client's own claims", true, {"10.0.0.1, 198.51.100.7"}, "198.51.100.7"},
        {"trusted, the client's own line first, the proxy's line last", true, {"198.51.100.7", "203.0.113.9"},
         "203.0.113.9"},
        {"trusted, the proxy appended to the last of two lines", true, {"1.1.1.1", "10.0.0.1, 203.0.113.9"},
         "203.0.113.9"},
        {"trusted, IPv6", true, {"2001:db8::5"}, "2001:db8::5"},
        {"trusted, not an address", true, {"nonsense"}, "127.0.0.1"},
        {"trusted, no header", true, {}, "127.0.0.1"},
        {"not trusted", false, {"203.0.113.9"}, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRouter router;
        HttpRoute who;
        who.method = "GET";
        who.path = "/who";
        // Sends the server's idea of the client back as the body, the only way for the test to see
        // it.
        who.handler = [](const HttpRequest& req) { return HttpResponse::Text(200, req.client_address); };
        router.Add(who);
        HttpServerOptions options;
        if (c.trusted) options.trusted_proxies = {"127.0.0.1"};
        std::string error;
        auto server = HttpServer::Create(options, std::move(router), &error);
        ASSERT_TRUE(server) << error;
        ASSERT_TRUE(server->Start(&error)) << error;
        httplib::Client client("127.0.0.1", server->Port());
        httplib::Headers headers;
        // httplib keeps headers in a multimap: a second insert under the same name adds another
        // line and does not replace the first.
        for (const char* line : c.forwarded) headers.insert({"X-Forwarded-For", line});
        auto res = client.Get("/who", headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, c.client);
    }
}

}  // namespace
}  // namespace orbisto::server

namespace orbisto::server {
namespace {

using testing::RawSocket;
using testing::StatusOf;
using namespace std::chrono_literals;

// is_empty returns false and sets ec when it fails, so a folder that was never created counts as
// empty. The fixture below relies on this, since it names a spool folder without creating it.
bool FolderEmpty(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::is_empty(folder, ec) || ec;
}

// Routes whose limits are checked before a body is read: an admission check on the headers, the spool
// quota, and an upload deadline that grows with what has arrived.
class HttpLayerGuards : public ::testing::Test {
protected:
    // Called by each test in place of SetUp, so that a test can choose its own limits first. The
    // spool folder is always the fixture's: whatever the caller set there is overwritten.
    void Serve(HttpServerOptions options) {
        SetInfoLogEnabled(false);
        spool_ = temp_.path() / "spool";
        HttpRouter router;
        // The same guarded route twice, differing only in offload, so that the admission check and
        // the handler are tried both on the workers and inline.
        for (const bool offload : {true, false}) {
            HttpRoute guarded;
            guarded.method = "POST";
            guarded.path = offload ? "/guarded" : "/guarded-inline";
            guarded.max_body_bytes = 512ull * 1024 * 1024;
            guarded.spool_body_to_file = true;
            guarded.offload = offload;
            // The grace time and the lowest rate together decide when an upload is cut. The rate
            // test stays far to either side of 256 KiB/s, with about 1 MB/s and about ten bytes a
            // second.
            guarded.body_timeout = 1s;
            guarded.min_body_bytes_per_second = 256 * 1024;
            // An empty optional lets the request go on to its body; a response refuses it and is
            // sent as the answer. The check has to decide from the headers, as the body has not
            // been read yet.
            guarded.admit = [](const HttpRequest& req) -> std::optional<HttpResponse> {
                if (req.Header("X-Key") == "open") return std::nullopt;
                return HttpResponse::Text(401, "no key\n");
            };
            // Reports the size and whether the check let the request on, so 100000 bytes with the
            // key give "100000 admitted".
            guarded.handler = [](const HttpRequest& req) {
                return HttpResponse::Text(200, std::to_string(req.body_size) + (req.admitted ? " admitted" : ""));
            };
            router.Add(guarded);
        }
        HttpRoute hello;
        hello.method = "GET";
        hello.path = "/";
        hello.handler = [](const HttpRequest&) { return HttpResponse::Text(200, "hello"); };
        router.Add(hello);
        options.spool_dir = spool_;
        std::string error;
        server_ = HttpServer::Create(options, std::move(router), &error);
        ASSERT_TRUE(server_) << error;
        ASSERT_TRUE(server_->Start(&error)) << error;
    }
    int Port() const { return server_->Port(); }

    orbisto::testing::TempDir temp_;
    std::filesystem::path spool_;
    std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpLayerGuards, ARefusedRequestIsAnsweredFromItsHeadersWithoutWaitingForItsBody) {
    Serve({});
    struct Case {
        const char* label;
        const char* path;
        const char* framing;
    };
    const Case cases[] = {
        {"offloaded check, 256 MB declared", "/guarded", "Content-Length: 268435456"},
        {"offloaded check, chunked", "/guarded", "Transfer-Encoding: chunked"},
        {"inline check, 256 MB declared", "/guarded-inline", "Content-Length: 268435456"},
        {"inline check, chunked", "/guarded-inline", "Transfer-Encoding: chunked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A raw socket can stop after the headers, whereas an HTTP client would go on to send the
        // body.
        RawSocket socket(Port());
        // Only the headers: a server that waited for the body would never answer.
        ASSERT_TRUE(socket.Send(std::string("POST ") + c.path + " HTTP/1.1\r\nHost: t\r\n" + c.framing + "\r\n\r\n"));
        const std::string answer = socket.ReadUntilClosed(10s);
        EXPECT_EQ(StatusOf(answer), 401) << answer.substr(0, 200);
        // Meaningful only after the read above, which runs until the server closes or the 10 s are
        // over.
        EXPECT_TRUE(socket.ClosedByServer()) << "the connection stayed open for a body no one will read";
    }
    EXPECT_TRUE(FolderEmpty(spool_)) << "a refused body reached the disk";
    // The same routes with the key take the body, and their handlers know the check let them on.
    httplib::Client client("127.0.0.1", Port());
    for (const char* path : {"/guarded", "/guarded-inline"}) {
        SCOPED_TRACE(path);
        auto res = client.Post(path, {{"X-Key", "open"}}, std::string(100000, 'b'), "application/octet-stream");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, "100000 admitted");
    }
}

TEST_F(HttpLayerGuards, SpooledBodiesStayWithinTheQuota) {
    HttpServerOptions options;
    // Far below the 512 MB the route itself allows, so a refusal here comes from the quota, with
    // 503, and not from the body cap.
    options.spool_quota_bytes = 4u * 1024 * 1024;
    Serve(options);
    {
        // Declared beyond the quota: refused before a byte is stored.
        RawSocket socket(Port());
        // 16777216 bytes is 16 MB, four times the quota.
        ASSERT_TRUE(socket.Send("POST /guarded HTTP/1.1\r\nHost: t\r\nX-Key: open\r\nContent-Length: 16777216\r\n\r\n"));
        EXPECT_EQ(StatusOf(socket.ReadUntilClosed(10s)), 503);
    }
    {
        // Chunked: cut once the quota is spent.
        RawSocket socket(Port());
        ASSERT_TRUE(socket.Send("POST /guarded HTTP/1.1\r\nHost: t\r\nX-Key: open\r\nTransfer-Encoding: chunked\r\n\r\n"));
        // The chunk size is written in hexadecimal: 10000 stands for 65536 bytes, the same number
        // as 0x10000.
        const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
        std::size_t sent = 0;
        while (sent < 64u * 1024 * 1024 && !socket.Readable(0ms) && socket.Send(chunk)) sent += chunk.size();
        // The count is of bytes handed to the socket, some of which may still sit in buffers, so
        // the bound is well above the 4 MB quota while far below the 64 MB the loop would send.
        EXPECT_LT(sent, 16u * 1024 * 1024);
        // The refusal may be lost to the reset of a connection closed with the client's bytes unread.
        const int status = StatusOf(socket.ReadUntilClosed(10s));
        EXPECT_TRUE(status == 503 || status == 0) << status;
    }
    // The quota is given back: a body within it is taken, and nothing is left behind.
    httplib::Client client("127.0.0.1", Port());
    // 3 MB fits into the 4 MB only if the cut upload no longer holds more than 1 MB of it.
    auto res = client.Post("/guarded", {{"X-Key", "open"}}, std::string(3u * 1024 * 1024, 'q'), "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The folder is polled for up to 5 s, so removal of the files may lag a little behind the
    // answers.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!FolderEmpty(spool_) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(FolderEmpty(spool_));
}

TEST_F(HttpLayerGuards, AnUploadKeepingTheMinimumRateIsNeverCutAndATrickleIsCutSoon) {
    Serve({});
    // 3 MB at about 1 MB/s: far longer than the route's 1 s grace, always above its 256 KiB/s.
    std::atomic<int> steady_status{0};
    std::thread steady([&] {
        RawSocket socket(Port());
        const std::size_t total = 3u * 1024 * 1024;
        if (!socket.Send("POST /guarded HTTP/1.1\r\nHost: t\r\nX-Key: open\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(total) + "\r\n\r\n")) {
            return;
        }
        const std::string slice(100 * 1024, 's');
        // 3 MB in slices of 100 KiB makes 31 rounds, the last one of 73728 bytes, and so at least
        // 3.1 s of sleeping.
        for (std::size_t sent = 0; sent < total; sent += slice.size()) {
            if (!socket.Send(std::string_view(slice).substr(0, std::min(slice.size(), total - sent)))) return;
            std::this_thread::sleep_for(100ms);
        }
        steady_status = StatusOf(socket.ReadUntilClosed(20s));
    });
    // One byte every 100 ms: cut after the grace time, not after the minutes its size would allow.
    RawSocket trickle(Port());
    ASSERT_TRUE(trickle.Send("POST /guarded HTTP/1.1\r\nHost: t\r\nX-Key: open\r\nContent-Length: 1000000\r\n\r\n"));
    bool cut = false;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!cut && std::chrono::steady_clock::now() < give_up) {
        // A write can still succeed just after the other side has closed, so the loop goes on
        // until one fails.
        cut = !trickle.Send("x");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(cut) << "a trickling upload held its connection";
    // Joined before the status is read, because the upload may still be running when the trickle
    // is cut.
    steady.join();
    EXPECT_EQ(steady_status.load(), 200);
}

TEST_F(HttpLayerGuards, OneClientHoldsOnlyItsShareAndItsIdleConnectionsGoFirstWhenTheTableIsFull) {
    HttpServerOptions options;
    options.max_connections = 40;
    options.max_connections_per_client = 30;
    // Long enough that no idle connection reaches its header deadline during the test: any that
    // close do so because of the limits.
    options.header_timeout = 60s;
    Serve(options);
    // The source address makes the sockets count as one client. They stay open for as long as the
    // caller keeps the returned vector.
    auto open_from = [&](const char* source, int count) {
        std::vector<std::unique_ptr<RawSocket>> held;
        for (int i = 0; i < count; ++i) held.push_back(std::make_unique<RawSocket>(Port(), source));
        std::this_thread::sleep_for(300ms);  // the server has seen them all
        return held;
    };
    auto still_open = [](std::vector<std::unique_ptr<RawSocket>>& held) {
        int open = 0;
        for (auto& socket : held) open += socket->SeenClosed() ? 0 : 1;
        return open;
    };
    // Of 50 connections 30 may stay. The ten from the second address then bring the table to
    // exactly 40.
    auto greedy = open_from("127.0.0.1", 50);
    EXPECT_EQ(still_open(greedy), 30) << "one client held more than its share";
    auto modest = open_from("127.0.0.3", 10);  // the table is full now
    EXPECT_EQ(still_open(modest), 10);
    // A newcomer is served: an idle connection of the client that holds most makes room, not the modest one's.
    RawSocket other(Port(), "127.0.0.2");
    ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(StatusOf(other.ReadUntilClosed(10s)), 200);
    // Gives the close of the evicted connection time to reach the client before the sockets are
    // counted again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(still_open(modest), 10);
    EXPECT_LT(still_open(greedy), 30);
}

TEST_F(HttpLayerGuards, BehindATrustedProxyTheShareIsPerForwardedClient) {
    HttpServerOptions options;
    options.max_connections_per_client = 5;
    options.trusted_proxies = {"127.0.0.1"};
    options.header_timeout = 60s;
    Serve(options);
    // The proxy holds many connections: each serves the client it forwards for.
    std::vector<std::unique_ptr<RawSocket>> held;
    int refused = 0;
    for (int i = 0; i < 12; ++i) {
        held.push_back(std::make_unique<RawSocket>(Port()));
        ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: 198.51.100.7\r\n\r\n"));
        // The requests do not ask for a close, so a served connection stays open and keeps
        // counting; the read then simply runs out its 300 ms.
        const std::string answer = held.back()->ReadUntilClosed(300ms);
        if (StatusOf(answer) == 503) ++refused;
    }
    EXPECT_EQ(refused, 12 - 5) << "one forwarded client held more than its share";
    // Same peer address, different forwarded client: it must be served although the first client's
    // share is used up.
    RawSocket other(Port());
    ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n"));
    EXPECT_EQ(StatusOf(other.ReadUntilClosed(10s)), 200);
}

}  // namespace
}  // namespace orbisto::server

// The HTTP layer on its own route table: caps per path, spooled bodies, offloaded handlers, errors.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "server/http/http_server.h"
#include "server/common/log.h"
#include "support/temp_dir.h"

namespace orbisto::server {
namespace {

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
        echo.max_body_bytes = 1000;
        echo.handler = [](const HttpRequest& req) {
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
            seen_file_ = req.body_file;
            std::ifstream in(req.body_file, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
            if (req.path_tail == "boom") throw std::runtime_error("boom");
            return HttpResponse::Text(200, "file " + req.path_tail);
        };
        router.Add(files);
        router.SetErrorPage([](const HttpRequest&, int status, std::string_view reason) {
            return HttpResponse::Json(status, "{\"error\":\"" + std::string(reason) + "\"}");
        });

        HttpServerOptions options;
        options.worker_threads = 2;
        options.spool_dir = spool_;
        std::string error;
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
    std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpLayer, HandlersSeeHeadersQueryAndBodyButNotTheLibrary) {
    auto client = Client();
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

    const std::string big(20u * 1024 * 1024, 'u');
    auto uploaded = client.Post("/upload", big, "application/octet-stream");
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->status, 200);
    EXPECT_EQ(uploaded->body, std::to_string(big.size()));
    EXPECT_EQ(seen_file_.parent_path(), spool_);
    EXPECT_FALSE(std::filesystem::exists(seen_file_)) << "the spooled body outlived its request";
}

// The cap is the largest body taken, whether the length is declared up front or the body comes chunked.
TEST_F(HttpLayer, ABodyOfExactlyTheCapIsTakenOneByteMoreIsNot) {
    for (const bool declared : {true, false}) {
        for (const std::size_t size : {std::size_t{1000}, std::size_t{1001}}) {
            SCOPED_TRACE(std::string(declared ? "Content-Length, " : "chunked, ") + std::to_string(size) + " bytes");
            const std::string body(size, 'e');
            auto client = Client();
            httplib::Result res =
                declared ? client.Post("/echo", body, "text/plain")
                         : client.Post(
                               "/echo",
                               [&](std::size_t, httplib::DataSink& sink) {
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
    const std::vector<Case> cases = {
        {"no such path", [](httplib::Client& c) { return c.Get("/nothing"); }, 404},
        {"wrong method", [](httplib::Client& c) { return c.Get("/echo"); }, 405},
        {"malformed escape", [](httplib::Client& c) { return c.Get("/files/%zz"); }, 400},
        {"handler throws", [](httplib::Client& c) { return c.Get("/files/boom"); }, 500},
    };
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
        const char* forwarded;  // nullptr: no header
        const char* client;
    };
    const Case cases[] = {
        {"trusted, the entry it appended", true, "203.0.113.9", "203.0.113.9"},
        {"trusted, earlier entries are the client's own claims", true, "10.0.0.1, 198.51.100.7", "198.51.100.7"},
        {"trusted, IPv6", true, "2001:db8::5", "2001:db8::5"},
        {"trusted, not an address", true, "nonsense", "127.0.0.1"},
        {"trusted, no header", true, nullptr, "127.0.0.1"},
        {"not trusted", false, "203.0.113.9", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRouter router;
        HttpRoute who;
        who.method = "GET";
        who.path = "/who";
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
        if (c.forwarded != nullptr) headers.insert({"X-Forwarded-For", c.forwarded});
        auto res = client.Get("/who", headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, c.client);
    }
}

}  // namespace
}  // namespace orbisto::server

// Clients that try to stop the server for others: idle and slow sockets, endless bodies and headers,
// query floods from one address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "wire/recognition_protocol.h"
#include "server/common/log.h"
#include "support/postgres_instance.h"
#include "raw_socket.h"
#include "server_fixture.h"
#include "server/demo_content/camera_view.h"

namespace orbisto::server::testing {
namespace {

namespace protocol = wire;
using namespace std::chrono_literals;

std::string QueryRequest(const QueryHeaders& h, const std::string& body) {
    return "POST " + std::string(protocol::kQueryPath) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" +
           "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           std::string(protocol::kHeaderAppId) + ": " + h.app_id + "\r\n" + std::string(protocol::kHeaderApiKey) +
           ": " + h.api_key + "\r\n" + std::string(protocol::kHeaderTimestamp) + ": " + h.timestamp + "\r\n" +
           std::string(protocol::kHeaderNonce) + ": " + h.nonce + "\r\n" + std::string(protocol::kHeaderSignature) +
           ": " + h.signature + "\r\n\r\n" + body;
}

// A query sent from another loopback address, as another client would; the answer's status.
int QueryFrom(const char* source, int port, const QueryHeaders& h, const std::string& body) {
    RawSocket socket(port, source);
    if (!socket.Connected() || !socket.Send(QueryRequest(h, body))) return 0;
    return StatusOf(socket.ReadUntilClosed(30s));
}

TEST(HostileClients, IdleAndSlowConnectionsLeaveOthersServedAndAreCutAtTheirDeadline) {
    DataDirFixture data;
    ServeOptions options = TestServeOptions(data.Dir());
    options.header_timeout_seconds = 1;
    RunningServer server(options);
    const int port = server.Server().Port();

    std::vector<std::unique_ptr<RawSocket>> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawSocket>(port));
    // Slow senders: a request line, then one header byte every 100 ms, for ever.
    std::vector<std::unique_ptr<RawSocket>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<RawSocket>(port));
        slow.back()->Send("GET / HTTP/1.1\r\nX-Slow: ");
    }
    std::atomic<bool> done{false};
    std::atomic<int> slow_cut{0};
    std::thread dripper([&] {
        std::vector<bool> cut(slow.size(), false);
        while (!done) {
            for (std::size_t i = 0; i < slow.size(); ++i) {
                if (!cut[i] && !slow[i]->Send("x")) {
                    cut[i] = true;
                    ++slow_cut;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
    });

    auto client = server.Client();
    client.set_read_timeout(2, 0);
    for (int i = 0; i < 20; ++i) {
        auto res = client.Get("/");
        ASSERT_TRUE(res) << "a normal request waited behind idle and slow connections";
        EXPECT_EQ(res->status, 200);
    }
    // Headers not complete within the deadline: the server closes the connection.
    std::this_thread::sleep_for(2s);
    int idle_open = 0;
    for (auto& socket : idle) {
        socket->ReadUntilClosed(200ms);
        if (!socket->ClosedByServer()) ++idle_open;
    }
    EXPECT_EQ(idle_open, 0) << "idle connections outlived the header deadline";
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (slow_cut < static_cast<int>(slow.size()) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(50ms);
    }
    done = true;
    dripper.join();
    EXPECT_EQ(slow_cut.load(), static_cast<int>(slow.size())) << "a slow sender kept its connection past the deadline";
}

TEST(HostileClients, EndlessBodiesAndHeadersAreRefusedWhileReading) {
    DataDirFixture data;
    RunningServer server(data.Dir());
    const int port = server.Server().Port();
    struct Case {
        const char* label;
        std::string head;
        std::string chunk;  // sent again and again
    };
    const std::string chunk_of_64k = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    const std::vector<Case> cases = {
        {"chunked query body",
         "POST " + std::string(protocol::kQueryPath) +
             " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Type: image/jpeg\r\n\r\n",
         chunk_of_64k},
        {"chunked body to a content path", "GET / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunk_of_64k},
        {"declared huge body",
         "POST " + std::string(protocol::kQueryPath) + " HTTP/1.1\r\nHost: t\r\nContent-Length: 268435456\r\n\r\n",
         std::string(0x10000, 'x')},
        {"endless headers", "GET / HTTP/1.1\r\nHost: t\r\n", "X-Filler: " + std::string(1000, 'y') + "\r\n"},
    };
    constexpr std::size_t kAttempt = 256u * 1024 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RawSocket socket(port);
        ASSERT_TRUE(socket.Send(c.head));
        std::size_t sent = 0;
        while (sent < kAttempt && !socket.Readable(0ms) && socket.Send(c.chunk)) sent += c.chunk.size();
        // The server stopped reading long before the attacker's 256 MB: the cap, plus a little
        // that is read and dropped so that the refusal can be seen.
        EXPECT_LT(sent, 24u * 1024 * 1024);
        const std::string answer = socket.ReadUntilClosed(5s);
        const int status = StatusOf(answer);
        EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << answer.substr(0, 200);
    }
    // And it still serves.
    auto client = server.Client();
    auto res = client.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST(HostileClients, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    DataDirFixture data;
    ServeOptions options = TestServeOptions(data.Dir());
    options.max_connections = 40;
    RunningServer server(options);
    const int port = server.Server().Port();
    {
        std::vector<std::unique_ptr<RawSocket>> held;
        for (int i = 0; i < 100; ++i) held.push_back(std::make_unique<RawSocket>(port));
        int closed = 0;
        for (auto& socket : held) {
            socket->ReadUntilClosed(20ms);
            if (socket->ClosedByServer()) ++closed;
        }
        EXPECT_GE(closed, 60);
    }
    // Once the holders are gone (and the server has seen them go), others are served again.
    auto client = server.Client();
    int status = 0;
    for (int attempt = 0; attempt < 40 && status == 0; ++attempt) {
        if (auto res = client.Get("/")) {
            status = res->status;
        } else {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(status, 200);
}

TEST(HostileClients, AccessLogLinesCannotBeForged) {
    DataDirFixture data;
    ServeOptions options = TestServeOptions(data.Dir());
    options.access_log = true;
    SetInfoLogEnabled(true);
    ::testing::internal::CaptureStderr();
    {
        RunningServer server(options);
        auto client = server.Client();
        auto res = client.Get("/media/a%0d%0aGET%20/forged%20200%1b[2J");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    SetInfoLogEnabled(false);
    EXPECT_EQ(log.find("\nGET /forged"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_NE(log.find("a\\x0d\\x0aGET /forged 200\\x1b[2J 404"), std::string::npos) << log;
}

// The connection table is shared out per client: thousands of idle sockets from one address, opened
// again as soon as they are closed, leave the server to everyone else.
TEST(HostileClients, ThousandsOfIdleConnectionsFromOneAddressDoNotShutOutAnother) {
    DataDirFixture data;
    RunningServer server(data.Dir());
    const int port = server.Server().Port();
    constexpr int kHeld = 4000;
    std::vector<std::unique_ptr<RawSocket>> held;
    for (int i = 0; i < kHeld; ++i) held.push_back(std::make_unique<RawSocket>(port, "127.0.0.1"));
    std::atomic<bool> done{false};
    std::thread reopener([&] {
        // Bounded: at most 20 rounds over the table, each closed socket opened again at once.
        for (int round = 0; round < 20 && !done; ++round) {
            for (auto& socket : held) {
                if (done) break;
                if (socket->SeenClosed()) socket = std::make_unique<RawSocket>(port, "127.0.0.1");
            }
        }
    });
    int served = 0;
    for (int i = 0; i < 40; ++i) {
        RawSocket other(port, "127.0.0.2");
        if (other.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n") &&
            StatusOf(other.ReadUntilClosed(10s)) == 200) {
            ++served;
        }
    }
    done = true;
    reopener.join();
    EXPECT_EQ(served, 40) << "another address was refused while one held the table";
}

// Nobody without the admin token gets a byte of an upload stored or a connection held for it: the
// refusal comes from the headers, whatever the body claims to be.
TEST(HostileClients, UnsignedUploadsAreRefusedFromTheirHeaders) {
    DataDirFixture data;
    const CliRun rotate = RunCommand({"rotate-admin-token", "--data-dir", data.Dir().root.string()});
    ASSERT_EQ(rotate.status, 0) << rotate.err;
    RunningServer server(data.Dir());
    const int port = server.Server().Port();
    struct Case {
        const char* label;
        const char* headers;
        int count;
    };
    const Case cases[] = {
        {"256 MB declared, no token", "Content-Length: 268435456\r\n", 200},
        {"256 MB declared, a wrong token", "Content-Length: 268435456\r\nAuthorization: Bearer nope\r\n", 50},
        {"chunked, no token", "Transfer-Encoding: chunked\r\n", 4},
        {"chunked, a wrong token", "Transfer-Encoding: chunked\r\nAuthorization: Bearer nope\r\n", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::unique_ptr<RawSocket>> uploads;
        for (int i = 0; i < c.count; ++i) {
            uploads.push_back(std::make_unique<RawSocket>(port));
            // Headers and one byte of body, then nothing: a trickle that waits for the server.
            ASSERT_TRUE(uploads.back()->Send(std::string("POST /admin/api/markers HTTP/1.1\r\nHost: t\r\n") +
                                             "Content-Type: multipart/form-data; boundary=x\r\n" + c.headers +
                                             "\r\n-"));
        }
        int refused = 0;
        int closed = 0;
        for (auto& upload : uploads) {
            // 401, or 429 when the address already has its share of checks waiting for the workers.
            const int status = StatusOf(upload->ReadUntilClosed(20s));
            if (status == 401 || status == 429) ++refused;
            if (upload->ClosedByServer()) ++closed;
        }
        EXPECT_EQ(refused, c.count);
        EXPECT_EQ(closed, c.count) << "a refused upload kept its connection";
    }
    for (const char* folder : {"spool", "uploads"}) {
        std::error_code ec;
        const auto where = data.Dir().root / folder;
        EXPECT_TRUE(!std::filesystem::exists(where) || std::filesystem::is_empty(where, ec)) << folder;
    }
    auto client = server.Client();
    auto res = client.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// While the database is away, what needs it is answered 503 at once and the rest is served as usual;
// once it is back, so is everything.
TEST(HostileClients, ADatabaseThatIsAwayCostsOnlyTheRequestsThatNeedIt) {
    orbisto::testing::PostgresInstance pg;
    ASSERT_TRUE(pg.ok()) << pg.error();
    DataDirFixture data(pg.Uri("away"));
    const std::string uid = data.AddModelMarker("Poster", 3);
    RunningServer server(data.Dir());
    const int port = server.Server().Port();
    ASSERT_TRUE(pg.Stop());

    constexpr int kNeedy = 10;
    std::vector<int> statuses(kNeedy, 0);
    std::vector<std::thread> needy;
    for (int i = 0; i < kNeedy; ++i) {
        needy.emplace_back([&, i] {
            RawSocket socket(port, "127.0.0.2");
            const std::string path = i % 2 == 0 ? "/api/get_marker_data.php?id=" + uid : "/scan_num.php?id=" + uid;
            if (socket.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")) {
                // Generous for a loaded machine; the server itself answers within about a second.
                statuses[static_cast<std::size_t>(i)] = StatusOf(socket.ReadUntilClosed(8s));
            }
        });
    }
    // Meanwhile the probe and media are served; a network thread never waits on the database.
    int probes = 0;
    for (int i = 0; i < 10; ++i) {
        RawSocket socket(port);
        if (socket.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n") &&
            StatusOf(socket.ReadUntilClosed(3s)) == 200) {
            ++probes;
        }
    }
    for (auto& t : needy) t.join();
    EXPECT_EQ(probes, 10) << "the probe waited on a database that is away";
    for (int i = 0; i < kNeedy; ++i) {
        EXPECT_EQ(statuses[static_cast<std::size_t>(i)], 503) << "request " << i << " (0: no answer within 8 s)";
    }

    ASSERT_TRUE(pg.Start());
    int status = 0;
    auto client = server.Client();
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
        auto res = client.Get("/api/get_marker_data.php?id=" + uid);
        status = res ? res->status : 0;
        if (status != 200) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200) << "the server did not come back with its database";
}

class QueryFloods : public ::testing::Test {
protected:
    void SetUp() override {
        data_.AddModelMarker("Flooded poster", 4);
        credentials_ = data_.LoadCredentials();
        demo::ViewParams view;
        auto made = demo::MakeCameraView(data_.Picture(4), view);
        ASSERT_TRUE(made);
        frame_.assign(made->encoded.begin(), made->encoded.end());
        cv::Mat tiny(24, 32, CV_8UC3, cv::Scalar(90, 120, 150));
        std::vector<uchar> bytes;
        cv::imencode(".jpg", tiny, bytes);
        tiny_.assign(bytes.begin(), bytes.end());
    }

    DataDirFixture data_;
    Credentials credentials_;
    std::string frame_;
    std::string tiny_;
};

TEST_F(QueryFloods, OneAddressCannotFillTheReplayMemoryForOthers) {
    ServeOptions options = TestServeOptions(data_.Dir());
    options.max_remembered_signatures = 64;  // each address holds at most 4
    RunningServer server(options);
    const int port = server.Server().Port();
    const std::int64_t now = NowSeconds();

    const QueryHeaders victims = SignQuery(credentials_, frame_, now);
    ASSERT_EQ(QueryFrom("127.0.0.2", port, victims, frame_), 200);
    auto client = server.Client();
    for (int i = 0; i < 200; ++i) {
        auto res = PostQuery(client, SignQuery(credentials_, tiny_, now), tiny_);
        ASSERT_TRUE(res);
        ASSERT_NE(res->status, 429) << "the flood made the service refuse queries";
        ASSERT_NE(res->status, 401) << res->body;
    }
    // The victim's nonce is still remembered (its replay is refused), and the victim is still served.
    auto replay = PostQuery(client, victims, frame_);
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->status, 401);
    EXPECT_EQ(QueryFrom("127.0.0.2", port, SignQuery(credentials_, frame_, now), frame_), 200);
}

TEST_F(QueryFloods, AClientWithTooManyQueriesWaitingGets429AndOthersAreServed) {
    ServeOptions options = TestServeOptions(data_.Dir());
    options.threads = 1;
    options.max_queries_per_client = 1;
    RunningServer server(options);
    const int port = server.Server().Port();
    constexpr int kFlood = 12;
    std::vector<int> statuses(kFlood, 0);
    std::atomic<bool> go{false};
    std::vector<std::thread> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.emplace_back([&, i] {
            const QueryHeaders h = SignQuery(credentials_, frame_, NowSeconds());
            while (!go) std::this_thread::yield();
            statuses[static_cast<std::size_t>(i)] = QueryFrom("127.0.0.1", port, h, frame_);
        });
    }
    go = true;
    std::this_thread::sleep_for(5ms);
    const int other = QueryFrom("127.0.0.3", port, SignQuery(credentials_, frame_, NowSeconds()), frame_);
    for (auto& t : flood) t.join();
    EXPECT_EQ(other, 200) << "another client paid for the flood";
    int refused = 0;
    for (int status : statuses) {
        EXPECT_TRUE(status == 200 || status == 429) << status;
        if (status == 429) ++refused;
    }
    EXPECT_GT(refused, 0) << "twelve queries at once from one address, and none refused";
}

// Marker answers read the database on workers of their own: a crowd behind one address (a NAT, a
// proxy) gets them all, with the recognition queue of that address full.
TEST_F(QueryFloods, ContentRequestsFromOneAddressDoNotShareTheQueryQueue) {
    const std::string uid = data_.AddModelMarker("Crowded poster", 5);
    ServeOptions options = TestServeOptions(data_.Dir());
    options.threads = 1;
    options.max_queries_per_client = 1;
    RunningServer server(options);
    const int port = server.Server().Port();
    constexpr int kCrowd = 40;
    std::vector<int> statuses(kCrowd, 0);
    std::vector<std::thread> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        crowd.emplace_back([&, i] {
            RawSocket socket(port);
            if (socket.Send("GET /api/get_marker_data.php?id=" + uid + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")) {
                statuses[static_cast<std::size_t>(i)] = StatusOf(socket.ReadUntilClosed(30s));
            }
        });
    }
    for (auto& t : crowd) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kCrowd);
}

// What a picture takes to decode is read from its header and taken from one budget: a progressive
// picture whose coefficient buffers alone would overdraw it is refused before decoding, while a
// baseline picture of the same size is decoded.
TEST_F(QueryFloods, APictureNeedingMoreDecodingMemoryThanTheBudgetIsRefusedBeforeDecoding) {
    ServeOptions options = TestServeOptions(data_.Dir());
    options.decode_budget_bytes = 24ull << 20;
    RunningServer server(options);
    cv::Mat noise(2048, 2048, CV_8UC3);
    cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
    auto encode = [&](bool progressive) {
        std::vector<uchar> bytes;
        cv::imencode(".jpg", noise, bytes, {cv::IMWRITE_JPEG_QUALITY, 50, cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0});
        return std::string(bytes.begin(), bytes.end());
    };
    auto client = server.Client();
    const std::string progressive = encode(true);
    auto refused = PostQuery(client, SignQuery(credentials_, progressive, NowSeconds()), progressive);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413) << refused->body;
    EXPECT_NE(refused->body.find("memory"), std::string::npos) << refused->body;
    const std::string baseline = encode(false);
    auto decoded = PostQuery(client, SignQuery(credentials_, baseline, NowSeconds()), baseline);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status, 200) << decoded->body;
}

}  // namespace
}  // namespace orbisto::server::testing

// Scale-out benchmark: 1, 2 and 3 orbisto-server processes on one PostgreSQL behind nginx (the repo's
// configuration): recognition queries and marker answers per second, media throughput of orbisto-server
// against nginx on the same file, and latency under 200 concurrent clients. Bounded in time.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/e2e_process.h"
#include "wire/recognition_protocol.h"
#include "server/cli/cli.h"
#include "server/common/crypto.h"
#include "server/common/log.h"
#include "server/intake/marker_registry.h"
#include "server/service/request_auth.h"
#include "server/store/store.h"
#include "support/nginx_front.h"
#include "support/postgres_instance.h"
#include "support/temp_dir.h"
#include "support/video_fixtures.h"
#include "server/demo_content/camera_view.h"
#include "server/demo_content/marker_art.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = orbisto::wire;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using orbisto::e2e::ChildProcess;
using orbisto::e2e::FreeLoopbackPort;

// Measures how throughput grows as one, two and three server processes stand behind one nginx, and
// prints the figures as Markdown tables. main fills a fresh PostgreSQL and data directory with
// markers and one large media file, then starts three servers that share both. RunLoad drives each
// measurement: it runs a request callback on many threads and condenses their private timings into
// one LoadResult. The database, the files and the servers must be ready before the first nginx
// front, since the fronts only choose which running servers get traffic.
struct Options {
    int seconds = 8;   // per measurement
    int clients = 32;  // concurrent clients for the throughput figures
    int latency_clients = 200;
    int markers = 100;
    int server_threads = 4;
    int media_mb = 64;
};

// Wall-clock time, not the steady Clock used for measuring, because the timestamp is sent to
// another process, which cannot interpret this process's steady clock.
std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Takes a copy, so sorting leaves the caller's order alone. The index is p times the count,
// rounded down and held to the last element: 200 values at 0.99 give index 198, the second
// largest, and p = 1.0 would give 199 instead of running past the end. No values give 0.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Rates and percentiles cover successful requests only; the others appear in failures alone.
// megabytes_per_second stays 0 unless the callback reports bytes.
struct LoadResult {
    double per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    long failures = 0;
    double megabytes_per_second = 0;
};

// `clients` threads, each with its own keep-alive connection, repeat `request` for `seconds`.
LoadResult RunLoad(int port, int clients, int seconds,
                   const std::function<bool(httplib::Client&, int client, long round, std::size_t& bytes)>& request) {
    // Sized before the threads start and never resized while they run, so each thread appends to
    // its own inner vector without a lock.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));  // answered requests only
    std::atomic<long> failures{0};
    std::atomic<std::size_t> bytes{0};
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port);
            // Each client from its own loopback address, as phones are many clients to the servers.
            client.set_interface("127.0." + std::to_string(1 + c / 250) + "." + std::to_string(2 + c % 250));
            client.set_keep_alive(true);
            client.set_read_timeout(30, 0);
            // The deadline is checked only between requests, so one begun just before it still
            // runs to its end and is counted.
            for (long round = 0; Clock::now() < deadline; ++round) {
                std::size_t got = 0;
                const auto t0 = Clock::now();
                const bool ok = request(client, c, round, got);
                // A failed request adds neither a latency nor bytes, and the next one follows
                // without a pause. Quick refusals can therefore raise the failure count far above
                // the number of answers.
                if (!ok) {
                    ++failures;
                    continue;
                }
                latencies[static_cast<std::size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                bytes += got;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Divides by the time until the last thread has finished, not by the seconds asked for. With 8
    // s asked, 3,400 answers and a last answer at 8.5 s, the rate is 400 per second, not 425.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    LoadResult r;
    r.per_second = static_cast<double>(all.size()) / elapsed;
    r.p50_ms = Percentile(all, 0.50);
    r.p99_ms = Percentile(all, 0.99);
    r.failures = failures.load();
    // Decimal megabytes: a 64 MiB file is 67,108,864 bytes and counts as 67.1 MB.
    r.megabytes_per_second = static_cast<double>(bytes.load()) / 1e6 / elapsed;
    return r;
}

// A signed query with its own nonce, as the app's recogniser sends it.
struct SignedQuery {
    // Points at the caller's frame to spare a copy per request, so the frame must outlive the
    // query. In main the frames vector no longer changes once the load starts.
    const std::string* body = nullptr;
    httplib::Headers headers;
};

SignedQuery Sign(const orbisto::server::Credentials& c, const std::string& frame) {
    SignedQuery q;
    q.body = &frame;
    // The same timestamp and nonce strings go into the headers and into the signature. Computing
    // either of them twice could make the signed text differ from the sent one.
    const std::string timestamp = protocol::FormatTimestamp(NowSeconds());
    const std::string nonce = orbisto::server::RandomHex(protocol::kNonceBytes).value_or("");
    q.headers = {{std::string(protocol::kHeaderAppId), c.app_id},
                 {std::string(protocol::kHeaderApiKey), c.api_key},
                 {std::string(protocol::kHeaderTimestamp), timestamp},
                 {std::string(protocol::kHeaderNonce), nonce},
                 {std::string(protocol::kHeaderSignature),
                  orbisto::server::RequestAuthenticator::Sign(c.api_secret, protocol::kQueryMethod,
                                                              protocol::kQueryPath, timestamp, nonce, frame)}};
    return q;
}

// base is the rate with one server. 300 req/s against a base of 150 prints 2.00; a base of 0, when
// that first run had no success, prints 1.00 instead of dividing by zero.
void PrintLoad(const char* what, int servers, const LoadResult& r, double base) {
    std::printf("| %s | %d | %.0f | %.2f | %.1f | %.1f | %ld |\n", what, servers, r.per_second,
                base > 0 ? r.per_second / base : 1.0, r.p50_ms, r.p99_ms, r.failures);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Arguments are read in pairs of key and value, hence the step of two.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (key == "--seconds") o.seconds = value;
        else if (key == "--clients") o.clients = value;
        else if (key == "--latency-clients") o.latency_clients = value;
        else if (key == "--markers") o.markers = value;
        else if (key == "--server-threads") o.server_threads = value;
        else if (key == "--media-mb") o.media_mb = value;
        else {
            std::fprintf(stderr,
                         "usage: orbisto_bench_scale [--seconds S] [--clients N] [--latency-clients N] "
                         "[--markers N] [--server-threads N] [--media-mb N]\n");
            return 2;
        }
    }
    if (o.seconds < 1 || o.seconds > 120 || o.clients < 1 || o.clients > 512 || o.latency_clients < 1 ||
        o.latency_clients > 1000 || o.markers < 1 || o.media_mb < 1 || o.media_mb > 1024) {
        std::fprintf(stderr, "orbisto_bench_scale: values out of range\n");
        return 2;
    }
    orbisto::server::SetInfoLogEnabled(false);
    // Declared before the store and the server list, so it is destroyed after them and the
    // database outlasts its users in this function.
    orbisto::testing::PostgresInstance pg;
    if (!pg.ok()) {
        std::fprintf(stderr, "PostgreSQL: %s\n", pg.error().c_str());
        return 1;
    }
    orbisto::testing::TempDir temp;
    orbisto::server::DataDir dir{temp / "data", pg.Uri("bench")};
    std::ostringstream out, err;
    // init has to come first: the store below is opened with false for its create argument, so it
    // expects a data directory and database that already exist.
    if (orbisto::server::RunCli({"init", "--data-dir", dir.root.string(), "--database", dir.database_url}, out, err) !=
        0) {
        std::fprintf(stderr, "init failed: %s\n", err.str().c_str());
        return 1;
    }
    std::string error;
    auto store = orbisto::server::Store::OpenFor(dir, false, &error);
    if (!store) return 1;
    const auto credentials = store->LoadCredentials(&error);
    std::vector<std::string> frames;
    std::vector<std::string> uids;
    for (int m = 0; m < o.markers; ++m) {
        orbisto::server::NewMarker marker;
        marker.name = "bench " + std::to_string(m);
        marker.kind = orbisto::server::ContentKind::Model;
        marker.image = temp / ("marker" + std::to_string(m) + ".png");
        const auto png = orbisto::demo::MakeMarkerPng(m, 360, 270);
        // The picture must be on disk before RegisterMarker, which is given its path and not its
        // bytes.
        orbisto::testing::WriteFile(marker.image, std::string(png.begin(), png.end()));
        auto registered = orbisto::server::RegisterMarker(dir, *store, marker, &error);
        if (!registered) {
            std::fprintf(stderr, "marker %d: %s\n", m, error.c_str());
            return 1;
        }
        uids.push_back(registered->record.uid);
        // Only the first eight markers get a camera frame, so queries cycle through at most eight
        // pictures while the servers still search among all registered markers. With fewer than
        // eight markers there is one frame each.
        if (m < 8) {
            auto shot = orbisto::demo::MakeCameraView(png, orbisto::demo::ViewParams{});
            if (!shot) return 1;
            frames.emplace_back(shot->encoded.begin(), shot->encoded.end());
        }
    }
    {
        // The fixed seed gives the same file in each run, and random bytes leave compression
        // nothing to gain. The block ends before the measurements, so the buffer, as large as the
        // file, is freed by then.
        std::mt19937 rng(7);
        std::string bytes(static_cast<std::size_t>(o.media_mb) << 20, '\0');
        for (auto& b : bytes) b = static_cast<char>(rng());
        orbisto::testing::WriteFile(dir.Media() / "bench.bin", bytes);
    }

    std::vector<int> ports;
    std::vector<ChildProcess> servers;
    // Chosen before the servers start because each is told its public URL, which carries the
    // front's port, although nginx opens that port only later.
    const int front = FreeLoopbackPort();
    for (int i = 0; i < 3; ++i) {
        ports.push_back(FreeLoopbackPort());
        auto child = ChildProcess::Start(
            {(fs::path(ORBISTO_BINARY_DIR) / "server" / "orbisto-server").string(), "serve", "--data-dir",
             dir.root.string(), "--port", std::to_string(ports.back()), "--threads", std::to_string(o.server_threads),
             "--public-url", "http://127.0.0.1:" + std::to_string(front) + "/", "--trusted-proxies", "127.0.0.1",
             "--quiet"},
            temp / ("server" + std::to_string(i) + ".out"), temp / ("server" + std::to_string(i) + ".err"), &error);
        // Waits up to 10 s until the port answers, so that start-up time does not fall into the
        // first measurement.
        if (!child || !orbisto::testing::WaitUntilAnswers(ports.back(), 10.0)) {
            std::fprintf(stderr, "server %d did not start: %s\n", i, error.c_str());
            return 1;
        }
        servers.push_back(std::move(*child));
    }

    // The core count belongs to the result: clients, nginx, the servers and PostgreSQL all share
    // this machine, so scaling flattens once its cores are busy.
    std::printf("%d markers, %d s per figure, %d clients, %d threads per server, %u cores\n\n", o.markers, o.seconds,
                o.clients, o.server_threads, std::thread::hardware_concurrency());
    std::printf(
        "| through nginx | servers | req/s | vs 1 server | p50 ms | p99 ms | failed "
        "|\n|---|---|---|---|---|---|---|\n");
    double query_base = 0, answer_base = 0;
    // All three servers run throughout; n only sets how many of them nginx is given. The front
    // lives for one pass of the loop, and the next pass builds a new one on the same port.
    for (int n = 1; n <= 3; ++n) {
        orbisto::testing::NginxFront nginx(front, dir.Media(), std::vector<int>(ports.begin(), ports.begin() + n),
                                           ports[0], 2);
        if (!nginx.ok()) {
            std::fprintf(stderr, "nginx did not start: %s\n", nginx.log().c_str());
            return 1;
        }
        const auto queries =
            RunLoad(front, o.clients, o.seconds, [&](httplib::Client& c, int client, long round, std::size_t&) {
                // Adding client and round makes clients start on different frames: with eight
                // frames, client 3 in round 6 sends frame 9 % 8 = 1. Signing happens inside the
                // timed request, so its cost is part of the latency.
                const auto q = Sign(*credentials, frames[static_cast<std::size_t>(client + round) % frames.size()]);
                auto res = c.Post(std::string(protocol::kQueryPath), q.headers, *q.body, "image/jpeg");
                // Status 200 is not enough: the body must also contain the quoted word found,
                // otherwise the query counts as failed.
                return res && res->status == 200 && res->body.find("\"found\"") != std::string::npos;
            });
        if (n == 1) query_base = queries.per_second;
        PrintLoad("recognition queries", n, queries, query_base);
        const auto answers =
            RunLoad(front, o.clients, o.seconds, [&](httplib::Client& c, int, long round, std::size_t&) {
                auto res = c.Get("/api/get_marker_data.php?id=" + uids[static_cast<std::size_t>(round) % uids.size()]);
                return res && res->status == 200;
            });
        if (n == 1) answer_base = answers.per_second;
        PrintLoad("marker answers", n, answers, answer_base);
    }

    std::printf("\n| media, %d MiB file, 8 clients | MB/s | ratio |\n|---|---|---|\n", o.media_mb);
    orbisto::testing::NginxFront nginx(front, dir.Media(), ports, ports[0], 2);
    if (!nginx.ok()) {
        std::fprintf(stderr, "nginx did not start: %s\n", nginx.log().c_str());
        return 1;
    }
    // Compares the full length, so a transfer cut short counts as a failure and its bytes are left
    // out of the rate.
    auto media = [&](httplib::Client& c, int, long, std::size_t& bytes) {
        auto res = c.Get("/media/bench.bin");
        bytes = res ? res->body.size() : 0;
        return res && res->status == 200 && bytes == static_cast<std::size_t>(o.media_mb) << 20;
    };
    double ours = 0, theirs = 0;
    for (int round = 0; round < 2; ++round) {  // alternate, so that load changes touch both sides
        // Half the time plus one second per run, twice per side: 8 s gives four runs of 5 s. The
        // first line goes straight to one server, the second to nginx, for the same path.
        ours += RunLoad(ports[0], 8, o.seconds / 2 + 1, media).megabytes_per_second;
        theirs += RunLoad(front, 8, o.seconds / 2 + 1, media).megabytes_per_second;
    }
    // Each sum covers two runs, so halving gives the mean; the ratio needs no halving, since the
    // factor cancels out.
    std::printf("| orbisto-server | %.0f | %.2f |\n| nginx | %.0f | 1.00 |\n", ours / 2, ours / theirs, theirs / 2);

    // Uses the front opened for the media runs, which is still up and has all three servers behind
    // it.
    const auto latency =
        RunLoad(front, o.latency_clients, o.seconds, [&](httplib::Client& c, int, long round, std::size_t&) {
            auto res = c.Get("/api/get_marker_data.php?id=" + uids[static_cast<std::size_t>(round) % uids.size()]);
            return res && res->status == 200;
        });
    std::printf(
        "\n%d concurrent clients, marker answers through nginx over 3 servers: %.0f req/s, p50 %.1f ms, "
        "p99 %.1f ms, %ld failed\n",
        o.latency_clients, latency.per_second, latency.p50_ms, latency.p99_ms, latency.failures);
    for (auto& s : servers) s.Stop(SIGTERM, 5s);
    return 0;
}

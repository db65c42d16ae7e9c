// Recognition service under a bounded loopback load: queries per second and latency through HTTP.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wire/recognition_protocol.h"
#include "server/cli/cli.h"
#include "server/common/log.h"
#include "server/intake/marker_registry.h"
#include "server/service/orbisto_server.h"
#include "server/common/crypto.h"
#include "server/service/request_auth.h"
#include "server/store/store.h"
#include "server/demo_content/camera_view.h"
#include "server/demo_content/marker_art.h"

namespace {

namespace fs = std::filesystem;
namespace protocol = orbisto::wire;
using Clock = std::chrono::steady_clock;

// Whole seconds of wall-clock time. Request timestamps are compared with real time, so the steady
// clock used for latencies would not do here.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    int markers = 100;
    int clients = 4;
    int queries = 400;
    int server_threads = 4;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (key == "--markers") markers = value;
        else if (key == "--clients") clients = value;
        else if (key == "--queries") queries = value;
        else if (key == "--server-threads") server_threads = value;
        else {
            std::fprintf(stderr,
                         "usage: orbisto_recognition_load_bench [--markers N] [--clients N] [--queries N] "
                         "[--server-threads N]\n");
            return 2;
        }
    }
    orbisto::server::SetInfoLogEnabled(false);
    char pattern[] = "/tmp/orbisto-load-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path root = pattern;
    const orbisto::server::DataDir dir{root / "data"};
    std::vector<std::string> out_args = {"init", "--data-dir", dir.root.string()};
    {
        std::ostringstream out, err;
        if (orbisto::server::RunCli(out_args, out, err) != 0) {
            std::fprintf(stderr, "%s", err.str().c_str());
            return 1;
        }
    }
    std::string error;
    auto store = orbisto::server::Store::Open(dir.Database(), &error);
    if (!store) return 1;
    // Entry m of `pictures` and of `uids` belongs to the same marker; frames are drawn from the
    // one and answers checked against the other.
    std::vector<std::vector<std::uint8_t>> pictures;
    std::vector<std::string> uids;
    for (int m = 0; m < markers; ++m) {
        pictures.push_back(orbisto::demo::MakeMarkerPng(m, 640, 480));
        const fs::path file = root / ("m" + std::to_string(m) + ".png");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(pictures.back().data()),
                   static_cast<std::streamsize>(pictures.back().size()));
        orbisto::server::NewMarker nm;
        nm.name = "marker " + std::to_string(m);
        nm.image = file;
        nm.kind = orbisto::server::ContentKind::Model;
        // All markers are registered before the server is created, so it has the full set when it
        // starts and nothing is added under load.
        auto reg = orbisto::server::RegisterMarker(dir, *store, nm, &error);
        if (!reg) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        uids.push_back(reg->record.uid);
    }
    const auto credentials = store->LoadCredentials(&error);
    if (!credentials) return 1;

    orbisto::server::ServeOptions options;
    options.data_dir = dir;
    // Port 0 lets the system choose a free port; the clients ask the running server for the
    // number.
    options.port = 0;
    options.threads = server_threads;
    options.access_log = false;
    auto server = orbisto::server::OrbistoServer::Create(options, &error);
    if (!server || !server->Start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    // A fixed set of frames, made before the clock starts.
    std::vector<std::string> frames;
    std::vector<std::size_t> truth;
    // At most 64 frames are drawn, and longer runs reuse them in turn. The pose follows from i:
    // frame 6 has 222 degrees of rotation, a tilt of -6 and coverage 0.80.
    for (int i = 0; i < std::min(queries, 64); ++i) {
        orbisto::demo::ViewParams v;
        v.rotation_deg = 37.0 * i;
        v.tilt_deg = (i % 5) * 6.0 - 12.0;
        v.coverage = 0.5 + 0.05 * (i % 7);
        v.background_seed = i;
        // With 10 markers frame 12 shows marker 2; with 100 markers only the first 64 are ever
        // shown, though all are in the index.
        const std::size_t m = static_cast<std::size_t>(i % markers);
        auto shot = orbisto::demo::MakeCameraView(pictures[m], v);
        frames.emplace_back(shot->encoded.begin(), shot->encoded.end());
        truth.push_back(m);
    }

    std::atomic<int> next{0};
    std::atomic<int> correct{0};
    std::atomic<int> failed{0};
    // Read once more for each request but not advanced, so every timestamp counts back from this
    // one moment.
    std::atomic<std::int64_t> stamp{Now()};
    // One list per client, all created before the threads start, so each thread appends to its own
    // without a lock.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", server->Port());
            client.set_read_timeout(60, 0);
            // The shared counter hands each query number to one client, so a fast client simply
            // takes more of them. Each client stops at its first number past the end.
            for (int i = next++; i < queries; i = next++) {
                const std::size_t f = static_cast<std::size_t>(i) % frames.size();
                const std::string& body = frames[f];
                // Within the freshness window, and never the same (timestamp, frame) twice: no replays.
                const std::string ts = protocol::FormatTimestamp(stamp.load() - i % 200);
                // Queries 3 and 67 both send frame 3, but their timestamps lie 3 and 67 seconds
                // back, and each request draws its own random nonce as well.
                const std::string nonce = orbisto::server::RandomHex(protocol::kNonceBytes).value_or("");
                // The signature is computed over the method, path, timestamp, nonce and body, so
                // the very strings that are sent must be the ones signed.
                httplib::Headers headers = {
                    {std::string(protocol::kHeaderAppId), credentials->app_id},
                    {std::string(protocol::kHeaderApiKey), credentials->api_key},
                    {std::string(protocol::kHeaderTimestamp), ts},
                    {std::string(protocol::kHeaderNonce), nonce},
                    {std::string(protocol::kHeaderSignature),
                     orbisto::server::RequestAuthenticator::Sign(credentials->api_secret, "POST", protocol::kQueryPath,
                                                                 ts, nonce, body)}};
                // The clock starts after signing, so the latency is the HTTP round trip alone.
                const auto t0 = Clock::now();
                auto res = client.Post(std::string(protocol::kQueryPath), headers, body, "image/jpeg");
                // Stored before the status is looked at, so failed requests count in the
                // percentiles too.
                latencies[static_cast<std::size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                // A missing result is a transport failure and any status but 200 a refusal; both
                // count as failed. A 200 without the expected uid is neither failed nor correct.
                if (!res || res->status != 200) {
                    ++failed;
                    continue;
                }
                // A plain text search of the response: the uid counts wherever it stands, even
                // behind other matches.
                if (res->body.find(uids[truth[f]]) != std::string::npos) ++correct;
            }
        });
    }
    // The latency lists may be read only once every client has ended.
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    server->Stop();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // Picks from the sorted list by position: with 400 values p95 is index 380. The min keeps p =
    // 1.0 on the last element, and an empty list gives 0.
    auto pct = [&](double p) {
        return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
    };
    std::printf("markers=%d clients=%d server-threads=%d queries=%d (%u hardware threads)\n", markers, clients,
                server_threads, queries, std::thread::hardware_concurrency());
    std::printf("%.1f queries/s over loopback; latency p50 %.1f ms p95 %.1f ms; correct %d, failed %d\n",
                queries / seconds, pct(0.5), pct(0.95), correct.load(), failed.load());
    std::error_code ec;
    fs::remove_all(root, ec);
    // The exit code reflects failed requests only; missed markers show in the printed count but do
    // not fail the run.
    return failed.load() == 0 ? 0 : 1;
}

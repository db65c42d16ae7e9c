// Growth benchmark: a server over 1,000 / 10,000 / 100,000 registered markers. For each size: the
// server's start (index loaded from the database), its memory, query latency and recall over HTTP,
// and markers registered while it serves (the add itself, look-alike check included, and the time
// until the running server recognises them). Synthetic marker pictures; not part of ctest.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "bench/bench_measures.h"
#include "bench/recognition/measured_start.h"
#include "bench/recognition/signed_query_client.h"
#include "recognition/feature_extractor.h"
#include "server/cli/cli.h"
#include "server/common/log.h"
#include "server/intake/marker_registry.h"
#include "server/service/orbisto_server.h"
#include "server/store/store.h"
#include "server/demo_content/camera_view.h"
#include "server/demo_content/marker_art.h"

namespace {

namespace fs = std::filesystem;
namespace srv = orbisto::server;
namespace rec = orbisto::recognition;
using Clock = std::chrono::steady_clock;
using orbisto::bench::Seconds;
using orbisto::bench::Percentile;
using orbisto::bench::ResidentMb;

// Filling, growing and View all draw with this size. A view has to show the same picture that was
// registered, so the size must not differ between them.
constexpr int kPictureWidth = 400;
constexpr int kPictureHeight = 300;

// Draws the marker again from its number instead of reading a file, then films it in a pose fixed
// by `seed`, so runs are repeatable. Seed 1 gives 37 degrees of rotation, a tilt of -7 and
// coverage 0.50; seed 9 gives 333, 14 and 0.45. For seeds from 0 up, tilt stays within -14 to 14
// and coverage within 0.45 to 0.85.
std::vector<std::uint8_t> View(int picture, int seed) {
    orbisto::demo::ViewParams v;
    v.rotation_deg = 37.0 * seed;
    v.tilt_deg = (seed % 5) * 7.0 - 14.0;
    v.coverage = 0.45 + 0.05 * (seed % 9);
    v.blur_sigma = 0.6;
    v.noise_sigma = 3.0;
    v.background_seed = seed;
    return orbisto::demo::MakeCameraView(orbisto::demo::MakeMarkerPng(picture, kPictureWidth, kPictureHeight), v)
        ->encoded;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {1000, 10000, 100000};
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
    int queries = 200;
    int grow = 20;
    fs::path root;
    // Every option is a key with a value, so the loop moves in steps of two.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--sizes") {
            sizes.clear();
            // Splits at commas. For "1000,5000" the first round reads up to position 4 and
            // continues at 5; the second finds no comma, so substr runs to the end and `at` is set
            // to the size, which ends the loop.
            for (std::size_t at = 0; at < value.size();) {
                const auto comma = value.find(',', at);
                sizes.push_back(std::atoi(value.substr(at, comma - at).c_str()));
                at = comma == std::string::npos ? value.size() : comma + 1;
            }
        } else if (key == "--threads") {
            threads = std::atoi(value.c_str());
        } else if (key == "--queries") {
            queries = std::atoi(value.c_str());
        } else if (key == "--grow") {
            grow = std::atoi(value.c_str());
        } else if (key == "--dir") {
            root = value;
        } else {
            std::fprintf(stderr,
                         "usage: orbisto_recognition_growth_bench [--sizes 1000,10000,100000] [--threads N]\n"
                         "       [--queries N] [--grow N] [--dir SCRATCH]\n");
            return 2;
        }
    }
    srv::SetInfoLogEnabled(false);
    cv::setNumThreads(1);  // parallelism comes from the fill's own threads; queries cost one core
    // Has to be decided before the temporary path is filled in below: a directory given with --dir
    // is kept at the end, a temporary one is deleted.
    const bool keep = !root.empty();
    if (root.empty()) {
        // mkdtemp replaces the X characters in place, so this must be a writable array, and it
        // holds the real path afterwards.
        char pattern[] = "/tmp/orbisto-growth-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return 1;
        root = pattern;
    }
    const srv::DataDir dir{root / "data"};
    {
        std::ostringstream out, err;
        // The init command sets up the data directory; the store, its vocabulary and the
        // credentials are then read from there.
        if (srv::RunCli({"init", "--data-dir", dir.root.string()}, out, err) != 0) {
            std::fprintf(stderr, "%s", err.str().c_str());
            return 1;
        }
    }
    std::string error;
    auto store = srv::Store::Open(dir.Database(), &error);
    if (!store) return 1;
    const auto vocabulary = srv::StoredVocabulary(*store, &error);
    const auto credentials = store->LoadCredentials(&error);
    if (!vocabulary || !credentials) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf(
        "| markers | fill (s) | server start (s) | memory (MB) | per marker (KB) | query p50 / p95 (ms) | recall | add "
        "p50 / max (s) | recognised after add p50 / max (s) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);

    // These three carry over from one size to the next, because the same database keeps growing.
    // Picture numbers are never reused, which keeps the uids made from them distinct.
    int registered = 0;
    int next_picture = 0;
    std::vector<int> queried;  // pictures whose files exist, to be searched for
    for (const int size : sizes) {
        // Fill the database up to `size` as a bulk import would: features extracted in parallel,
        // records and words stored in order. Marker files are written for the queried ones only.
        const auto fill_start = Clock::now();
        // Only the difference is added, so the sizes have to be given in ascending order.
        const int missing = size - registered;
        // Guards both the store and `queried`. Drawing, extraction and word lookup happen outside
        // the lock, so only the writes are serialised.
        std::mutex store_mutex;
        std::atomic<int> next{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                for (;;) {
                    // Each number goes to exactly one worker, and a worker ends when it draws one
                    // past the last.
                    const int k = next.fetch_add(1);
                    if (k >= missing) return;
                    const int picture = next_picture + k;
                    const auto png = orbisto::demo::MakeMarkerPng(picture, kPictureWidth, kPictureHeight);
                    std::string why;
                    auto features = rec::ExtractFeatures(png, rec::MarkerExtractOptions(), &why);
                    if (!features) continue;
                    const auto words = vocabulary->Words(*features);
                    srv::MarkerRecord record;
                    record.uid = "synthetic-" + std::to_string(picture);
                    record.name = "synthetic " + std::to_string(picture);
                    record.kind = srv::ContentKind::Model;
                    record.image_file = record.uid + ".png";
                    // Spreads the searched pictures over the whole range: size 1000 with 200
                    // queries picks every fifth. The max keeps the divisor at 1 when there are
                    // fewer markers than queries, where the division gives 0.
                    const bool query_me = picture % std::max(1, size / queries) == 0;
                    if (query_me) {
                        std::ofstream(dir.Markers() / record.image_file, std::ios::binary)
                            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
                    }
                    // Workers get here in the order they finish, not by picture number, which is
                    // why `queried` is sorted before use.
                    std::lock_guard lock(store_mutex);
                    // The chain stops at the first failure, so a picture becomes a search target
                    // only once both its record and its words are stored.
                    if (store->AddMarker(record, *features, &why) &&
                        store->SaveMarkerWords(record.uid, vocabulary->Fingerprint(), words, &why) && query_me) {
                        queried.push_back(picture);
                    }
                }
            });
        }
        // The workers read next_picture and `missing` by reference, so all must have ended before
        // the counters move on.
        for (auto& w : workers) w.join();
        next_picture += missing;
        registered = size;
        const double fill_s = Seconds(fill_start);

        // The server starts only after the fill, so the start time includes loading the full set
        // of this size.
        auto started = orbisto::bench::StartMeasured(dir, 4, &error);
        if (!started.server) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        auto& server = started.server;
        const double start_s = started.seconds;
        const double memory_mb = started.memory_mb;

        orbisto::bench::SignedQueryClient client{httplib::Client("127.0.0.1", server->Port()), *credentials};
        client.http.set_read_timeout(30, 0);
        std::vector<double> latencies;
        int found = 0;
        std::sort(queried.begin(), queried.end());
        // With 450 pictures and 200 queries the stride is 2, and positions 0, 2, 4 up to 398 are
        // asked. With fewer pictures than queries it is held at 1, and each is asked once.
        const std::size_t stride = std::max<std::size_t>(1, queried.size() / static_cast<std::size_t>(queries));
        int asked = 0;
        for (std::size_t q = 0; q < queried.size() && asked < queries; q += stride, ++asked) {
            const int picture = queried[q];
            // The frame is made before the clock starts. Using the running count as the seed gives
            // consecutive queries different poses.
            const auto frame = View(picture, asked + 1);
            const auto t0 = Clock::now();
            const auto uids = client.Query(frame);
            // The time is recorded whatever the outcome, so failed queries are part of the
            // percentiles; in the recall they count as misses.
            latencies.push_back(Seconds(t0) * 1000.0);
            if (uids && std::find(uids->begin(), uids->end(), "synthetic-" + std::to_string(picture)) != uids->end())
                ++found;
            if (std::getenv("ORBISTO_BENCH_VERBOSE") != nullptr) {
                std::fprintf(stderr, "picture %d: %zu found, first %s\n", picture, uids ? uids->size() : 0,
                             uids && !uids->empty() ? uids->front().c_str() : "-");
            }
        }

        // Grow while serving: registered as the CLI does (files, record, words, look-alike check),
        // then searched for until the server finds it.
        std::vector<double> add_s;
        std::vector<double> visible_s;
        for (int g = 0; g < grow; ++g) {
            // Taking the number from the shared counter keeps the next fill from drawing this
            // picture again.
            const int picture = next_picture++;
            const fs::path file = root / ("new-" + std::to_string(picture) + ".png");
            const auto png = orbisto::demo::MakeMarkerPng(picture, kPictureWidth, kPictureHeight);
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
            const auto frame = View(picture, 1000 + g);
            // Only the look-alike check and the registration are timed; the picture file and the
            // view are ready by now.
            const auto t0 = Clock::now();
            const auto look_alikes = srv::FindLookAlikes(*store, png, &error);
            srv::NewMarker m;
            m.name = "grown " + std::to_string(picture);
            m.image = file;
            m.kind = srv::ContentKind::Model;
            auto reg = srv::RegisterMarker(dir, *store, m, &error);
            add_s.push_back(Seconds(t0));
            if (!reg || !look_alikes) {
                std::fprintf(stderr, "add failed: %s\n", error.c_str());
                return 1;
            }
            // Grown markers count towards the next size: after 1,000 plus 20 grown, the fill to
            // 10,000 adds 8,980.
            ++registered;
            const auto added = Clock::now();
            double seen = -1.0;
            // Asks again until the uid turns up, for about ten seconds. The result is only as fine
            // as one query plus the 20 ms pause.
            while (Seconds(added) < 10.0) {
                const auto uids = client.Query(frame);
                if (uids && std::find(uids->begin(), uids->end(), reg->record.uid) != uids->end()) {
                    seen = Seconds(added);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // 99 stands for "not seen in time". It lies far above the polling limit, so it stands
            // out in the max column.
            visible_s.push_back(seen < 0 ? 99.0 : seen);
        }
        server->Stop();
        // Memory is the figure taken at the server's start, before queries and growth, and is
        // divided by the nominal size: 100 MB at 1,000 markers is 102.4 KB each.
        std::printf("| %d | %.0f | %.1f | %.0f | %.1f | %.0f / %.0f | %d/%d | %.2f / %.2f | %.2f / %.2f |\n", size,
                    fill_s, start_s, memory_mb, memory_mb * 1024.0 / size, Percentile(latencies, 0.5),
                    Percentile(latencies, 0.95), found, asked, Percentile(add_s, 0.5), Percentile(add_s, 1.0),
                    Percentile(visible_s, 0.5), Percentile(visible_s, 1.0));
        std::fflush(stdout);
    }
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing after the results are printed.
    if (!keep) fs::remove_all(root, ec);
    return 0;
}

// Recognition benchmark: latency percentiles, recall and false positives over synthetic camera views.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "server/feature_extractor.h"
#include "server/recognition_index.h"
#include "server/demo_content/camera_view.h"
#include "server/demo_content/marker_art.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of this thread: the cost on one core, whatever else the machine is doing.
double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

// Camera-like views. Moderate: a phone held over a print (any rotation, up to 25 degrees of tilt and
// 15 of pan, the marker filling 45..90% of the frame's short side, slight blur and noise). Hard: up to
// 40 / 30 degrees, 35..85%, more blur.
orbisto::demo::ViewParams RandomView(std::mt19937& rng, int seed, bool hard) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    orbisto::demo::ViewParams v;
    v.coverage = hard ? 0.35 + 0.5 * u(rng) : 0.45 + 0.45 * u(rng);
    v.rotation_deg = -180.0 + 360.0 * u(rng);
    v.tilt_deg = (hard ? 40.0 : 25.0) * (2.0 * u(rng) - 1.0);
    v.pan_deg = (hard ? 30.0 : 15.0) * (2.0 * u(rng) - 1.0);
    v.offset_x = (u(rng) - 0.5) * 0.2;
    v.offset_y = (u(rng) - 0.5) * 0.2;
    v.blur_sigma = (hard ? 1.5 : 1.0) * u(rng);
    v.noise_sigma = 8.0 * u(rng);
    v.brightness = 0.7 + 0.5 * u(rng);
    v.jpeg_quality = 70 + static_cast<int>(25 * u(rng));
    v.background_seed = seed;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    int markers = 100;
    int views = 200;
    int negatives = 100;
    bool hard = false;
    orbisto::server::IndexOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--hard") {
            hard = true;
            continue;
        }
        if (i + 1 >= argc) break;
        const std::string_view key = argv[i++];
        const int value = std::atoi(argv[i]);
        if (key == "--markers") markers = value;
        else if (key == "--views") views = value;
        else if (key == "--negatives") negatives = value;
        else if (key == "--shared-distance") options.shared_distance = value;
        else if (key == "--cells") options.min_inlier_cells = value;
        else if (key == "--area-percent") options.min_inlier_area = value / 100.0;
        else if (key == "--candidates") options.max_candidates = static_cast<std::size_t>(value);
        else if (key == "--tables") options.hash_tables = value;
        else if (key == "--bits") options.hash_bits = value;
        else if (key == "--probe") options.probe_neighbours = value != 0;
        else if (key == "--exhaustive") options.exhaustive_candidates = static_cast<std::size_t>(value);
        else {
            std::fprintf(stderr,
                         "usage: orbisto_recognition_bench [--markers N] [--views N] [--negatives N] [--hard]\n"
                         "       [--shared-distance D] [--cells C] [--area-percent P] [--candidates K] [--tables T]\n"
                         "       [--bits B] [--probe 0|1] [--exhaustive K]\n");
            return 2;
        }
    }
    cv::setNumThreads(1);  // one core, as the latency goal is stated
    std::printf("markers=%d views=%d (%s) negatives=%d\n", markers, views, hard ? "hard" : "moderate", negatives);

    std::vector<std::vector<std::uint8_t>> pictures;
    orbisto::server::RecognitionIndex index(options);
    const auto build_start = Clock::now();
    for (int m = 0; m < markers; ++m) {
        pictures.push_back(orbisto::demo::MakeMarkerPng(m, 640, 480));
        std::string error;
        auto features = orbisto::server::ExtractFeatures(pictures.back(), orbisto::server::MarkerExtractOptions(), &error);
        if (!features) {
            std::fprintf(stderr, "marker %d: %s\n", m, error.c_str());
            return 1;
        }
        index.Add({std::to_string(m), "marker " + std::to_string(m), {}}, std::move(*features));
    }
    index.Build();
    const double build_s = std::chrono::duration<double>(Clock::now() - build_start).count();
    std::printf("index: %zu targets, %zu descriptors, built in %.1f s (including drawing and extraction)\n",
                index.Size(), index.DescriptorCount(), build_s);

    std::mt19937 rng(1234);
    std::vector<double> latencies;
    std::vector<double> extract_ms;
    std::vector<double> cpu;
    std::vector<double> match_ms;
    int found = 0;
    int wrong = 0;
    for (int v = 0; v < views; ++v) {
        const int m = v % markers;
        const auto view = orbisto::demo::MakeCameraView(pictures[static_cast<std::size_t>(m)], RandomView(rng, v, hard));
        if (!view) return 1;
        const auto start = Clock::now();
        const double cpu_start = ThreadCpuMs();
        const auto result = index.Query(view->encoded);
        cpu.push_back(ThreadCpuMs() - cpu_start);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        {
            const auto t0 = Clock::now();
            std::string e;
            double scale = 1;
            auto f = orbisto::server::ExtractFeatures(view->encoded, orbisto::server::QueryExtractOptions(), &e, &scale);
            const auto t1 = Clock::now();
            if (f) (void)index.QueryFeatures(*f, scale);
            extract_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            match_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
        }
        bool hit = false;
        for (const auto& match : result.matches) {
            if (index.Target(match.target).uid == std::to_string(m)) hit = true;
            else {
                ++wrong;
                if (std::getenv("ORBISTO_BENCH_VERBOSE")) std::printf("view %d of %d: wrong %s inliers %d\n", v, m, index.Target(match.target).uid.c_str(), match.inliers);
            }
        }
        if (!hit && std::getenv("ORBISTO_BENCH_DUMP")) {
            const std::string path = std::string(std::getenv("ORBISTO_BENCH_DUMP")) + "/miss" + std::to_string(v) + ".jpg";
            if (FILE* f = std::fopen(path.c_str(), "wb")) { std::fwrite(view->encoded.data(), 1, view->encoded.size(), f); std::fclose(f); }
        }
        if (hit) ++found;
    }
    int false_positives = 0;
    for (int n = 0; n < negatives; ++n) {
        // The camera pointed at a picture that is no marker: a JPEG frame like every query.
        orbisto::demo::ViewParams view = RandomView(rng, 10000 + n, hard);
        view.coverage = 1.1 + 0.4 * (n % 3);
        const auto shot = orbisto::demo::MakeCameraView(orbisto::demo::MakeNonMarkerPng(n, 640, 480), view);
        if (!shot) return 1;
        const auto start = Clock::now();
        const double cpu_start = ThreadCpuMs();
        const auto result = index.Query(shot->encoded);
        cpu.push_back(ThreadCpuMs() - cpu_start);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        false_positives += static_cast<int>(result.matches.size());
    }
    std::printf("recall: %d/%d = %.1f%%, wrong targets in positive views: %d, false positives in %d negatives: %d\n",
                found, views, views > 0 ? 100.0 * found / views : 0.0, wrong, negatives, false_positives);
    std::printf("wall time per query (decode + features + lookup + verify), one thread: p50 %.1f ms, p95 %.1f ms, "
                "max %.1f ms\n",
                Percentile(latencies, 0.5), Percentile(latencies, 0.95), Percentile(latencies, 1.0));
    std::printf("CPU time per query on one core: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n", Percentile(cpu, 0.5),
                Percentile(cpu, 0.95), Percentile(cpu, 1.0));
    const std::vector<double> positive(cpu.begin(), cpu.begin() + std::min<std::ptrdiff_t>(views, static_cast<std::ptrdiff_t>(cpu.size())));
    const std::vector<double> negative(cpu.begin() + static_cast<std::ptrdiff_t>(positive.size()), cpu.end());
    std::printf("  views of markers: p50 %.1f ms, p95 %.1f ms; pictures without marker: p50 %.1f ms, p95 %.1f ms\n",
                Percentile(positive, 0.5), Percentile(positive, 0.95), Percentile(negative, 0.5), Percentile(negative, 0.95));
    std::printf("of which features p50 %.1f ms p95 %.1f ms; lookup and verification p50 %.1f ms p95 %.1f ms\n",
                Percentile(extract_ms, 0.5), Percentile(extract_ms, 0.95), Percentile(match_ms, 0.5),
                Percentile(match_ms, 0.95));
    return 0;
}

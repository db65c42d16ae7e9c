// The camera evaluation: recognition on what a person's phone would send, per difficulty class, at
// growing index sizes (real-photo distractors), beside the plain peer in the same run, in-process and
// through the running service over loopback HTTP. Reports one half of the set (the check half unless
// told otherwise); `--dump` writes a half's pictures for tuning elsewhere.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "bench/bench_measures.h"
#include "bench/recognition/engine_under_test.h"
#include "bench/recognition/feature_cache.h"
#include "bench/recognition/plain_peer.h"
#include "bench/recognition/signed_query_client.h"
#include "realset/camera_set.h"
#include "realset/real_set.h"
#include "server/cli/cli.h"
#include "server/common/log.h"
#include "server/intake/marker_content.h"
#include "server/service/orbisto_server.h"
#include "server/store/store.h"

namespace {

namespace fs = std::filesystem;
namespace rs = orbisto::realset;
namespace ob = orbisto::bench;
namespace srv = orbisto::server;
using Clock = std::chrono::steady_clock;
using orbisto::bench::Seconds;
using orbisto::bench::Percentile;
using orbisto::bench::ThreadCpuMs;
using orbisto::bench::ResidentMb;
using orbisto::bench::LoadAverage;

// Measures how well and how fast markers are recognised as the index grows. main builds one half
// of the camera set, encodes its frames as the app would send them, and notes which views can be
// found at all. For each size it then fills the engine, the plain peer and a running server in
// turn and puts the same frames to each. One frame number runs through the lists in Queries and
// the outcomes in every Report, views first and marker-free frames after them; the tables and the
// details file rely on that.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The settings of one run, with the values used when an option is not given. The settings that
// limit work are peer_max and http_max: a size above one of them skips that part for the size and
// leaves the others running.
struct Args {
    // Wanted index sizes. The real markers are all added whatever the size, so a number below
    // their count gives an index of just the real ones.
    std::vector<int> sizes = {20, 1000, 10000};
    std::vector<std::string> classes;  // class names to keep (all when empty): a faster run while tuning one
    rs::Half half = rs::Half::Check;
    std::uint32_t seed = 1;
    int views_per_class = 2;
    int marker_free = 1000;
    int send_size = 1280;  // what the app sends (src/platform/ar/cloud_recognizer.cpp)
    int send_quality = 85;
    // Threads for queries side by side and for extracting features. The queries sent to the
    // service do not use it; they go one after another.
    int threads = 4;
    int peer_max = 10000;
    ob::LshSettings lsh;  // the peer's LSH tables grow past memory beyond this
    bool peer = true;
    bool http = true;
    int http_max = 1000000;
    int server_threads = 1;
    fs::path cache;
    // When set, the run ends after writing the pictures and no recognition takes place.
    fs::path dump;
    fs::path details;
    bool verbose = false;
};

// Splits at commas: "20,1000" gives {20, 1000}. An item that is not a number becomes 0, and an
// empty text gives an empty list. The peer's three LSH numbers are read with it too, which is why
// their count is checked by the caller.
std::vector<int> ParseSizes(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::atoi(item.c_str()));
    return out;
}

// Runs `count` jobs on `threads` threads; each job writes only its own slot.
template <typename Job>
void InParallel(std::size_t count, int threads, Job job) {
    // The shared counter hands each job number to one thread, and a thread that finishes early
    // takes the next, so slow jobs do not hold up a fixed share. With 5 jobs and 2 threads, the
    // last two draws are 5 and 6 and end both loops.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < std::max(1, threads); ++t) {
        pool.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < count;) job(i);
        });
    }
    // Joining before the return keeps the captured references valid and makes all the results
    // visible to the caller.
    for (auto& th : pool) th.join();
}

// What one recogniser said about one query.
struct Outcome {
    bool answered = false;  // it named some marker
    bool right = false;     // its first answer is the wanted marker
    // Empty when there is no true marker to rank, when it is not among the candidates, or when the
    // recogniser reports no rank, as with the service.
    std::optional<int> rank;
    double ms = 0.0;
};

struct Row {
    int views = 0;
    int right = 0;
    int wrong = 0;
    std::vector<double> ms;
    std::vector<double> ranks;
    int ranked = 0;
};

// Sums up the outcomes whose numbers are in `which`. A view without an answer is neither right nor
// wrong: 10 views with 6 right and 1 wrong leave 3 unanswered. Marker-free frames cannot be right,
// so for them `wrong` is the number of false positives. Their times count as well.
Row Tally(const std::vector<Outcome>& outcomes, const std::vector<std::size_t>& which) {
    Row r;
    for (const auto i : which) {
        const auto& o = outcomes[i];
        ++r.views;
        r.right += o.right ? 1 : 0;
        r.wrong += o.answered && !o.right ? 1 : 0;
        r.ms.push_back(o.ms);
        // Views without a rank are left out, so the rank percentiles describe only the views whose
        // marker was a candidate.
        if (o.rank) r.ranks.push_back(*o.rank);
    }
    return r;
}

// 3 of 8 gives "3/8 = 37.5 %"; a total of zero prints 0.0 and does not divide.
std::string Share(int n, int of) {
    char text[64];
    std::snprintf(text, sizeof text, "%d/%d = %.1f %%", n, of, of > 0 ? 100.0 * n / of : 0.0);
    return text;
}

std::string RankText(const Row& r) {
    if (r.ranks.empty()) return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, "%.0f / %.0f", Percentile(r.ranks, 0.5), Percentile(r.ranks, 0.9));
    return text;
}

// The queries of one run: every view of the half, then the marker-free frames.
struct Queries {
    std::vector<std::vector<std::uint8_t>> frames;  // as sent
    std::vector<std::string> want;                   // uid, empty for marker-free
    // Meaningful for the first `views` entries; the rest is filled up with Pair so that the lists
    // have equal length.
    std::vector<rs::ViewClass> view_class;
    std::size_t views = 0;  // the first `views` are views, the rest marker-free
    double mean_bytes = 0.0;
    // Per view: found by the engine in an index holding its marker alone. What no ranking can lose.
    std::vector<bool> findable;
};

// `who` names the recogniser in the column titles and in the details file. The outcomes are in the
// order of Queries::frames.
struct Report {
    std::string who;
    std::vector<Outcome> outcomes;
};

// Prints one Markdown table with a row per class, two totals and a row for the marker-free frames,
// and four columns for each report. `cpu` changes only the column title; the times are printed as
// they were recorded.
void PrintClassTable(const rs::CameraSet& set, const Queries& q, const std::vector<Report>& reports, bool cpu) {
    std::printf("| class | views | findable |");
    for (const auto& r : reports)
        std::printf(" %s right | %s wrong | %s rank p50 / p90 | %s %s p50 / p95 |", r.who.c_str(), r.who.c_str(),
                    r.who.c_str(), r.who.c_str(), cpu ? "CPU ms" : "ms");
    std::printf("\n|---|---|---|");
    for (std::size_t i = 0; i < reports.size(); ++i) std::printf("---|---|---|---|");
    std::printf("\n");
    std::vector<rs::ViewClass> classes = rs::RenderedClasses();
    // Pair is not rendered, so it is added to the list here for a row of its own and kept out of
    // both rendered totals below.
    classes.push_back(rs::ViewClass::Pair);
    auto line = [&](const std::string& name, const std::vector<std::size_t>& which) {
        // A class without views gets no row, as happens when --classes has removed it.
        if (which.empty()) return;
        // The same for all reports, and an upper mark for reading them: a view that fails even
        // with its marker alone says little about the ranking.
        const auto findable = std::count_if(which.begin(), which.end(), [&](std::size_t i) { return q.findable[i]; });
        std::printf("| %s | %zu | %td |", name.c_str(), which.size(), findable);
        for (const auto& r : reports) {
            const Row row = Tally(r.outcomes, which);
            std::printf(" %s | %d | %s | %.1f / %.1f |", Share(row.right, row.views).c_str(), row.wrong,
                        RankText(row).c_str(), Percentile(row.ms, 0.5), Percentile(row.ms, 0.95));
        }
        std::printf("\n");
    };
    std::vector<std::size_t> all_but_60;
    std::vector<std::size_t> rendered;
    for (const auto c : classes) {
        // The numbers of this class's views. Each rendered view also goes into the totals on the
        // way, so they can be printed after the loop without another pass.
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < q.views; ++i) {
            if (q.view_class[i] != c) continue;
            which.push_back(i);
            if (c != rs::ViewClass::Pair) rendered.push_back(i);
            if (c != rs::ViewClass::Pair && c != rs::ViewClass::Tilt60) all_but_60.push_back(i);
        }
        line(rs::ViewClassName(c), which);
    }
    line("**rendered, all but tilt 60**", all_but_60);
    line("**rendered, all**", rendered);
    std::vector<std::size_t> free;
    // Everything from q.views onwards is a marker-free frame.
    for (std::size_t i = q.views; i < q.frames.size(); ++i) free.push_back(i);
    if (!free.empty()) {
        std::printf("| marker-free: false positives | %zu | |", free.size());
        for (const auto& r : reports) {
            const Row row = Tally(r.outcomes, free);
            std::printf(" %d | | | %.1f / %.1f |", row.wrong, Percentile(row.ms, 0.5), Percentile(row.ms, 0.95));
        }
        std::printf("\n");
    }
    (void)set;
    // A run over large sizes takes long, and the flush shows each table as soon as it is ready.
    std::fflush(stdout);
}

// Appends a line per recogniser and frame, so that all sizes and both modes end up in one file;
// mode and size are in the first two columns to tell them apart. A further run with the same file
// adds to it. A rank of 0 means there was none, and the marker column is empty for marker-free
// frames.
void WriteDetails(const fs::path& file, int size, const Queries& q, const std::vector<Report>& reports,
                  const std::string& mode) {
    std::ofstream out(file, std::ios::app);
    for (const auto& r : reports) {
        for (std::size_t i = 0; i < q.frames.size(); ++i) {
            const auto& o = r.outcomes[i];
            out << mode << '\t' << size << '\t' << r.who << '\t' << i << '\t'
                << (i < q.views ? rs::ViewClassName(q.view_class[i]) : "marker-free") << '\t' << q.want[i] << '\t'
                << (o.right ? "right" : (o.answered ? "wrong" : "none")) << '\t' << (o.rank ? *o.rank : 0) << '\t'
                << o.ms << '\n';
    }
    }
}

// The stream is a temporary and closes at the end of the statement, so the content has been
// written out by the time the function returns.
void WriteFile(const fs::path& file, const std::vector<std::uint8_t>& content) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// Writes markers, views and marker-free frames into three folders, with a table that ties each
// view to its marker. The marker column holds the name without ".png", and the corners share the
// last column, separated by blanks because tabs separate the columns.
void Dump(const fs::path& dir, const rs::CameraSet& set) {
    fs::create_directories(dir / "markers");
    fs::create_directories(dir / "views");
    fs::create_directories(dir / "marker-free");
    std::ofstream manifest(dir / "views.tsv");
    manifest << "file\tmarker\tclass\twidth_share\ttilt_deg\toccluded\tbackground\tcorners\n";
    for (const auto& m : set.markers) WriteFile(dir / "markers" / (m.name + ".png"), m.png);
    for (std::size_t v = 0; v < set.views.size(); ++v) {
        const auto& view = set.views[v];
        const std::string name = "view" + std::to_string(v) + ".jpg";
        WriteFile(dir / "views" / name, view.jpeg);
        manifest << name << '\t' << set.markers[view.marker].name << '\t' << rs::ViewClassName(view.view_class) << '\t'
                 << view.width_share << '\t' << view.tilt_deg << '\t' << view.occluded << '\t' << view.background
                 << '\t';
        for (const float c : view.corners) manifest << c << ' ';
        manifest << '\n';
    }
    for (std::size_t n = 0; n < set.marker_free.size(); ++n)
        WriteFile(dir / "marker-free" / ("free" + std::to_string(n) + ".jpg"), set.marker_free[n].jpeg);
}

// Returns the exit code for wrong arguments, so that main can print the text and leave in one
// statement.
int Usage() {
    std::fprintf(stderr,
                 "usage: orbisto_camera_eval_bench [--quick] [--sizes 20,1000,10000] [--half check|tuning]\n"
                 "       [--send-size PX] [--send-quality Q] [--views-per-class N] [--marker-free N]\n"
                 "       [--threads N] [--no-peer] [--peer-max N] [--peer-lsh T,K,P] [--no-http] [--http-max N] [--server-threads N]\n"
                 "       [--seed N] [--cache DIR] [--dump DIR] [--details FILE] [--verbose]\n"
                 "       [--classes NAME,NAME] (class names as the tables print them, e.g. 'dim light,blur')\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    // Set before the arguments are read, so that --cache can replace it.
    a.cache = ob::DefaultFeatureCacheFolder();
    for (int i = 1; i < argc; ++i) {
        const std::string_view key = argv[i];
        // Options act in the order given. "--quick --sizes 20" runs size 20 alone, while "--sizes
        // 20 --quick" goes back to 20 and 1000.
        if (key == "--quick") {
            a.sizes = {20, 1000};
            a.marker_free = 1000;
            a.views_per_class = 2;
            continue;
        }
        if (key == "--no-peer") {
            a.peer = false;
            continue;
        }
        if (key == "--no-http") {
            a.http = false;
            continue;
        }
        if (key == "--verbose") {
            a.verbose = true;
            continue;
        }
        // The switches without a value have been dealt with above; from here on a key needs one.
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        // The conditions form one chain that ends in the usage text. A --half with any word but
        // check or tuning fits no branch and so ends there too.
        if (key == "--sizes") a.sizes = ParseSizes(value);
        else if (key == "--half" && (value == "check" || value == "tuning"))
            a.half = value == "check" ? rs::Half::Check : rs::Half::Tuning;
        else if (key == "--seed") a.seed = static_cast<std::uint32_t>(std::atoi(value.c_str()));
        else if (key == "--views-per-class") a.views_per_class = std::atoi(value.c_str());
        else if (key == "--marker-free") a.marker_free = std::atoi(value.c_str());
        else if (key == "--send-size") a.send_size = std::atoi(value.c_str());
        else if (key == "--send-quality") a.send_quality = std::atoi(value.c_str());
        else if (key == "--threads") a.threads = std::max(1, std::atoi(value.c_str()));
        else if (key == "--peer-max") a.peer_max = std::atoi(value.c_str());
        else if (key == "--peer-lsh") {
            // Exactly three numbers are needed, in the order of the LshSettings fields.
            const auto v = ParseSizes(value);
            if (v.size() != 3) return Usage();
            a.lsh = {v[0], v[1], v[2]};
        } else if (key == "--http-max") a.http_max = std::atoi(value.c_str());
        else if (key == "--server-threads") a.server_threads = std::max(1, std::atoi(value.c_str()));
        else if (key == "--cache") a.cache = value;
        else if (key == "--dump") a.dump = value;
        else if (key == "--details") a.details = value;
        else if (key == "--classes") {
            // Split at commas only, because class names may contain blanks, such as "dim light".
            std::stringstream names(value);
            for (std::string name; std::getline(names, name, ',');) a.classes.push_back(name);
        } else return Usage();
    }
    srv::SetInfoLogEnabled(false);
    cv::setNumThreads(1);  // a query costs one core; parallelism comes from running queries side by side

    std::string error;
    const auto folder = rs::PhotoFolder(&error);
    if (!folder) {
        std::fprintf(stderr, "no photographs: %s\n", error.c_str());
        return 1;
    }
    const auto set_start = Clock::now();
    rs::CameraOptions options;
    options.seed = a.seed;
    options.views_per_class = a.views_per_class;
    options.marker_free = a.marker_free;
    // Only the half under report is asked for, so the other one stays out of the figures.
    options.only = a.half;
    auto set = rs::BuildCameraSet(*folder, options, &error);
    if (!set) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (!a.classes.empty()) {
        // Removes views and leaves the markers, so the index stays the same and the remaining
        // classes still face every real marker.
        std::erase_if(set->views, [&](const rs::CameraView& v) {
            return std::find(a.classes.begin(), a.classes.end(), rs::ViewClassName(v.view_class)) == a.classes.end();
        });
    }
    // Placed after the class filter, so --classes also narrows down the views that are written.
    if (!a.dump.empty()) {
        Dump(a.dump, *set);
        std::printf("wrote the %s half to %s\n", rs::HalfName(a.half), a.dump.c_str());
        return 0;
    }
    const auto distractors = rs::DistractorSource::Open(*folder, &error);
    if (!distractors) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }

    // The frames as the app sends them.
    Queries q;
    // The marker's name serves as its uid in the engine and in the service, so an answer can be
    // compared with this text directly.
    for (const auto& v : set->views) {
        q.want.push_back(set->markers[v.marker].name);
        q.view_class.push_back(v.view_class);
    }
    q.views = set->views.size();
    // The added entries are empty strings, and an empty wanted name is how the code below
    // recognises a marker-free frame.
    q.want.resize(q.views + set->marker_free.size());
    q.view_class.resize(q.want.size(), rs::ViewClass::Pair);
    // Sized before the threads start: each job then fills a place of its own, and no lock is
    // needed.
    q.frames.resize(q.want.size());
    InParallel(q.frames.size(), a.threads, [&](std::size_t i) {
        // With 100 views, frame 103 is marker-free frame 3.
        const auto& camera = i < q.views ? set->views[i].jpeg : set->marker_free[i - q.views].jpeg;
        q.frames[i] = rs::SendFrame(camera, a.send_size, a.send_quality);
    });
    double bytes = 0.0;
    for (const auto& f : q.frames) bytes += static_cast<double>(f.size());
    q.mean_bytes = q.frames.empty() ? 0.0 : bytes / static_cast<double>(q.frames.size());

    {
        // Each marker alone in an index of its own: the views found there are the findable ones.
        std::map<std::string, std::unique_ptr<ob::EngineUnderTest>> alone;
        for (const auto& m : set->markers) {
            auto f = ob::EngineMarkerFeatures(m.png, &error);
            // A marker the extractor refuses gets no index, and its views then count as not
            // findable.
            if (!f) continue;
            auto engine = std::make_unique<ob::EngineUnderTest>();
            engine->Add(m.name, std::move(*f));
            alone[m.name] = std::move(engine);
        }
        // Chars and not vector<bool>, which packs several flags into one word: threads writing
        // neighbouring flags would overwrite each other. The values are copied over after the
        // threads have ended.
        std::vector<char> findable(q.views, 0);
        InParallel(q.views, a.threads, [&](std::size_t i) {
            // The map is complete before the threads start and is only searched here, so they can
            // share it.
            const auto at = alone.find(q.want[i]);
            if (at == alone.end()) return;
            const auto answer = at->second->Query(q.frames[i], q.want[i]);
            findable[i] = !answer.uids.empty() && answer.uids.front() == q.want[i];
        });
        // Covers all the frames, so that any frame number is a valid index; the marker-free ones
        // stay false.
        q.findable.assign(q.frames.size(), false);
        for (std::size_t i = 0; i < q.views; ++i) q.findable[i] = findable[i] != 0;
    }
    std::map<std::string, int> per_class;
    for (const auto& v : set->views) ++per_class[rs::ViewClassName(v.view_class)];
    std::printf("## Camera evaluation, %s half (seed %u)\n\n", rs::HalfName(a.half), a.seed);
    std::printf("%zu markers, %zu views (1280x720 camera frames; %d per marker and class), %zu marker-free frames; "
                "built in %.0f s\n",
                set->markers.size(), set->views.size(), a.views_per_class, set->marker_free.size(), Seconds(set_start));
    std::printf("sent as the app sends: longer side %d px, JPEG %d, mean %.0f bytes per query\n", a.send_size,
                a.send_quality, q.mean_bytes);
    std::printf("machine: %u cores, load average %.1f at the start\n\n", std::thread::hardware_concurrency(),
                LoadAverage());
    std::fflush(stdout);

    const int largest = *std::max_element(a.sizes.begin(), a.sizes.end());
    const std::size_t real = set->markers.size();
    const std::size_t distractor_count = largest > static_cast<int>(real) ? static_cast<std::size_t>(largest) - real : 0;
    // The first distractor alone would not do: a plain one keeps its features through many changes.
    std::vector<std::vector<std::uint8_t>> probes;
    for (std::size_t i = 0; i < 8; ++i) probes.push_back(distractors->Picture(i));
    // Names the cache folder after the features the engine gets from the probe pictures. When the
    // extraction changes so that these differ, a new folder is used and old features are not mixed
    // in.
    const std::string fingerprint = ob::EngineFeatureFingerprint(probes);

    for (const int size : a.sizes) {
        // The comparison comes before the unsigned subtraction, which would wrap for small sizes.
        // With 30 real markers, size 1000 needs 970 distractors and size 20 needs none.
        const std::size_t extra = size > static_cast<int>(real) ? static_cast<std::size_t>(size) - real : 0;
        std::printf("### %zu markers (%zu real, %zu distractors)\n\n", real + extra, real, extra);
        std::printf("machine load average %.1f\n\n", LoadAverage());

        // In-process: the engine, then the peer, each alone in memory.
        std::vector<Report> reports;
        {
            // Read before anything is added, so that the difference below is the growth caused by
            // this engine.
            const double rss0 = ResidentMb();
            const auto t0 = Clock::now();
            // Lives inside this block, so it is gone before the peer's memory is measured.
            auto engine = std::make_unique<ob::EngineUnderTest>();
            for (const auto& m : set->markers) {
                auto f = ob::EngineMarkerFeatures(m.png, &error);
                if (!f) {
                    std::fprintf(stderr, "marker %s refused: %s\n", m.name.c_str(), error.c_str());
                    continue;
                }
                engine->Add(m.name, std::move(*f));
            }
            // Includes extracting the real markers' features. The distractors' time is summed up
            // separately and covers the Add calls alone, without extraction or decoding.
            const double real_s = Seconds(t0);
            double add_s = 0.0;
            const ob::ChunkedCache cache(a.cache / ("engine-" + fingerprint), "engine features");
            // The first callback makes the bytes for a distractor, the second turns them into an
            // index entry. The second changes the engine and add_s without a lock, so it must not
            // run on several threads at once.
            const bool cached = cache.ForEach(
                extra, a.threads,
                [&](std::size_t i) {
                    std::string why;
                    const auto f = ob::EngineMarkerFeatures(distractors->Picture(i), &why);
                    // Empty bytes stand for a picture the extractor refused. The second callback
                    // passes over a record it cannot decode, so the engine may end up with fewer
                    // targets than the heading says.
                    return f ? ob::SerializeFeatures(*f) : std::vector<std::uint8_t>{};
                },
                [&](std::size_t i, const std::vector<std::uint8_t>& bytes_of) {
                    const std::uint8_t* at = bytes_of.data();
                    auto f = ob::DeserializeFeatures(at, at + bytes_of.size());
                    if (!f) return;
                    const auto a0 = Clock::now();
                    engine->Add("distractor-" + std::to_string(i), std::move(*f));
                    add_s += Seconds(a0);
                });
            if (!cached) return 1;
            const double rss = ResidentMb() - rss0;
            std::printf("engine: %zu targets; adding them took %.1f s (real markers with extraction %.1f s, "
                        "distractors from cached features %.1f s); index memory %.0f MB (%.1f KB a marker), "
                        "process grew %.0f MB\n",
                        engine->Size(), real_s + add_s, real_s, add_s,
                        static_cast<double>(engine->MemoryBytes()) / 1048576.0,
                        static_cast<double>(engine->MemoryBytes()) / 1024.0 / static_cast<double>(engine->Size()),
                        rss);
            Report r{"engine", std::vector<Outcome>(q.frames.size())};
            InParallel(q.frames.size(), a.threads, [&](std::size_t i) {
                // The CPU time of this thread, so waiting for a core while other queries run is
                // not charged to the query.
                const double c0 = ThreadCpuMs();
                const auto answer = engine->Query(q.frames[i], q.want[i]);
                Outcome& o = r.outcomes[i];
                // Read before the rank is looked up, which is extra work for the report and not
                // part of a query.
                o.ms = ThreadCpuMs() - c0;
                o.answered = !answer.uids.empty();
                // The test for an empty name makes any answer to a marker-free frame a wrong one.
                o.right = o.answered && !q.want[i].empty() && answer.uids.front() == q.want[i];
                if (!q.want[i].empty()) o.rank = engine->TrueRank(q.frames[i], q.want[i]);
            });
            reports.push_back(std::move(r));
        }
        // Hands the freed heap back to the system. Otherwise the peer could fill the pages the
        // engine left, and its growth would look too small.
        malloc_trim(0);
        if (a.peer && size <= a.peer_max) {
            const double rss0 = ResidentMb();
            const auto t0 = Clock::now();
            ob::PlainPeer peer(a.lsh);
            // The real markers go in first, so a marker's number in the peer is its position in
            // the set; `slot` below relies on this.
            for (const auto& m : set->markers) peer.Add(ob::PeerExtract(m.png));
            const ob::ChunkedCache cache(a.cache / "peer-orb1000", "peer features");
            const bool cached = cache.ForEach(
                extra, a.threads,
                [&](std::size_t i) {
                    const auto f = ob::PeerExtract(distractors->Picture(i));
                    std::vector<std::uint8_t> out;
                    // The record is a 4-byte count, then the points at 8 bytes each, then the
                    // descriptors at 32 bytes each. Two points make 4 + 16 + 64 = 84 bytes.
                    const std::uint32_t n = static_cast<std::uint32_t>(f.points.size());
                    out.resize(4 + n * sizeof(cv::Point2f) + f.descriptors.total());
                    std::memcpy(out.data(), &n, 4);
                    std::memcpy(out.data() + 4, f.points.data(), n * sizeof(cv::Point2f));
                    // Without points the matrix has no data, and memcpy must not get a null
                    // pointer even for a length of zero.
                    if (n > 0) std::memcpy(out.data() + 4 + n * sizeof(cv::Point2f), f.descriptors.data, f.descriptors.total());
                    return out;
                },
                [&](std::size_t, const std::vector<std::uint8_t>& b) {
                    ob::PeerFeatures f;
                    std::uint32_t n = 0;
                    // A record too short for its count still adds a marker, one without features,
                    // so that the peer's size does not shrink.
                    if (b.size() < 4) return peer.Add(std::move(f));
                    std::memcpy(&n, b.data(), 4);
                    // The whole length is checked against the count before anything is copied, so
                    // the copies below cannot read past the end.
                    if (b.size() != 4 + n * (sizeof(cv::Point2f) + 32)) return peer.Add(std::move(f));
                    f.points.resize(n);
                    std::memcpy(f.points.data(), b.data() + 4, n * sizeof(cv::Point2f));
                    // A newly created matrix has its rows one after another without gaps, which
                    // allows the single copy below.
                    f.descriptors.create(static_cast<int>(n), 32, CV_8U);
                    if (n > 0) std::memcpy(f.descriptors.data, b.data() + 4 + n * sizeof(cv::Point2f), n * 32);
                    peer.Add(std::move(f));
                });
            if (!cached) return 1;
            const auto b0 = Clock::now();
            // Comes after the last Add and before the first query, and is timed apart from
            // extraction and cache reading.
            peer.Build();
            std::printf("peer: %zu markers; LSH build %.1f s (with real-marker extraction and cache reads %.1f s); "
                        "memory about %.0f MB, process grew %.0f MB\n",
                        peer.Size(), Seconds(b0), Seconds(t0), static_cast<double>(peer.MemoryBytes()) / 1048576.0,
                        ResidentMb() - rss0);
            std::map<std::string, std::size_t> slot;
            // The peer answers with marker numbers and not with names, so the wanted name is
            // translated once here.
            for (std::size_t m = 0; m < set->markers.size(); ++m) slot[set->markers[m].name] = m;
            Report r{"peer", std::vector<Outcome>(q.frames.size())};
            InParallel(q.frames.size(), a.threads, [&](std::size_t i) {
                // kNone is the largest size_t and matches no marker number, so it can stand for
                // "no marker wanted".
                const std::size_t want = q.want[i].empty() ? kNone : slot.at(q.want[i]);
                const double c0 = ThreadCpuMs();
                const auto answer = peer.Query(q.frames[i], want);
                Outcome& o = r.outcomes[i];
                o.ms = ThreadCpuMs() - c0;
                o.answered = !answer.verified.empty();
                o.right = o.answered && want != kNone && answer.verified.front() == want;
                // The peer returns the rank with the answer itself, so no second query is needed
                // as with the engine.
                o.rank = answer.true_rank;
            });
            reports.push_back(std::move(r));
        }
        malloc_trim(0);
        std::printf("\nIn-process, CPU time of one query on one core (%d queries side by side); rank: of the true "
                    "marker among the engine's candidates (peer: by votes), p50 / p90 over the views that have one\n\n",
                    a.threads);
        PrintClassTable(*set, q, reports, true);
        if (!a.details.empty()) WriteDetails(a.details, size, q, reports, "in-process");

        if (a.http && size <= a.http_max) {
            // Through the service: a data folder holding the same markers, the server on loopback, the
            // frames sent one after another, signed as the app signs them.
            char pattern[] = "/tmp/orbisto-camera-eval-XXXXXX";
            // mkdtemp replaces the X characters in place, which is why the pattern is a writable
            // array and not a pointer to a literal.
            if (mkdtemp(pattern) == nullptr) return 1;
            const fs::path root = pattern;
            const srv::DataDir dir{root / "data"};
            {
                std::ostringstream out, err;
                // Runs the program's own init command, which sets up the folder that the store and
                // the credentials are then read from.
                if (srv::RunCli({"init", "--data-dir", dir.root.string()}, out, err) != 0) {
                    std::fprintf(stderr, "%s", err.str().c_str());
                    return 1;
                }
            }
            auto store = srv::Store::Open(dir.Database(), &error);
            const auto credentials = store ? store->LoadCredentials(&error) : std::nullopt;
            // Without a store there are no credentials either, so one test covers both failures
            // with the same message.
            if (!store || !credentials) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            const auto vocabulary = srv::StoredVocabulary(*store, &error);
            if (!vocabulary) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            const auto fill0 = Clock::now();
            // The service answers with each marker's picture: the real ones get theirs, the
            // distractors share one picture of a distractor's size (a hard link each).
            const fs::path shared_picture = root / "distractor.jpg";
            WriteFile(shared_picture, distractors->Picture(0));
            // Stores one marker under its name as uid, which lets the service's answers be
            // compared with the wanted names. A failure is printed and the filling goes on.
            auto add = [&](const std::string& uid, const orbisto::recognition::FeatureSet& f, const std::string& file) {
                srv::MarkerRecord record;
                record.uid = uid;
                record.name = uid;
                record.kind = srv::ContentKind::Model;
                record.image_file = file;
                std::string why;
                // With its words, as `import` and `add-marker` store a marker: the start reads them.
                if (!store->AddMarker(record, f, &why) ||
                    !store->SaveMarkerWords(uid, vocabulary->Fingerprint(), vocabulary->Words(f), &why))
                    std::fprintf(stderr, "store: %s\n", why.c_str());
            };
            for (const auto& m : set->markers) {
                WriteFile(dir.Markers() / (m.name + ".png"), m.png);
                // The picture is written first, and the record then refers to it by file name
                // within the markers folder.
                if (auto f = ob::EngineMarkerFeatures(m.png, &error)) add(m.name, *f, m.name + ".png");
            }
            const ob::ChunkedCache cache(a.cache / ("engine-" + fingerprint), "engine features");
            // The engine's part above has gone through the same cache for this size, so the
            // features are read back here. The first callback therefore extracts nothing and would
            // return an empty record, which the second one skips.
            cache.ForEach(
                extra, a.threads, [&](std::size_t) { return std::vector<std::uint8_t>{}; },
                [&](std::size_t i, const std::vector<std::uint8_t>& b) {
                    const std::uint8_t* at = b.data();
                    auto f = ob::DeserializeFeatures(at, at + b.size());
                    if (!f) return;
                    const std::string uid = "distractor-" + std::to_string(i);
                    std::error_code ec;
                    // The link shares the picture's disk space. With an error code as argument a
                    // failed link does not throw.
                    fs::create_hard_link(shared_picture, dir.Markers() / (uid + ".jpg"), ec);
                    add(uid, *f, uid + ".jpg");
                });
            const double fill_s = Seconds(fill0);
            // Gives back what filling the store has freed before the baseline is read, so that the
            // server's growth is not hidden in reused memory.
            malloc_trim(0);
            const double rss0 = ResidentMb();
            const auto start0 = Clock::now();
            srv::ServeOptions serve;
            serve.data_dir = dir;
            // Port 0 lets the system choose a free one; the client asks the server for it below.
            serve.port = 0;
            serve.threads = a.server_threads;
            serve.access_log = false;
            auto server = srv::OrbistoServer::Create(serve, &error);
            if (!server || !server->Start(&error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            const double start_s = Seconds(start0);
            const double server_mb = ResidentMb() - rss0;
            // Signs with the credentials read from the same data folder that the server uses.
            ob::SignedQueryClient client{httplib::Client("127.0.0.1", server->Port()), *credentials};
            // Gives a slow query on a large index up to 60 seconds before it counts as failed.
            client.http.set_read_timeout(60, 0);
            Report r{"service", std::vector<Outcome>(q.frames.size())};
            int failed = 0;
            // One request at a time, so that the wall time holds no waiting behind other queries
            // of this run.
            for (std::size_t i = 0; i < q.frames.size(); ++i) {
                const auto t0 = Clock::now();
                const auto uids = client.Query(q.frames[i]);
                Outcome& o = r.outcomes[i];
                o.ms = Seconds(t0) * 1000.0;
                // A failed request keeps its time and stays unanswered, so it lowers the share of
                // right answers and does not count as a wrong one.
                if (!uids) {
                    ++failed;
                    continue;
                }
                o.answered = !uids->empty();
                o.right = o.answered && !q.want[i].empty() && uids->front() == q.want[i];
            }
            // The server is stopped and destroyed before its data folder is deleted below and
            // before the next size starts.
            server->Stop();
            server.reset();
            std::printf("\nThrough the service (loopback HTTP, signed, %d recognition worker(s), one query at a time; "
                        "wall time per request): stored in %.0f s, server start %.1f s, server memory %.0f MB "
                        "(%.1f KB a marker), %d failed requests\n\n",
                        a.server_threads, fill_s, start_s, server_mb, server_mb * 1024.0 / (real + extra), failed);
            // A table with the service alone; its times are wall time, hence the false.
            PrintClassTable(*set, q, {r}, false);
            if (!a.details.empty()) WriteDetails(a.details, size, q, {r}, "service");
            std::error_code ec;
            fs::remove_all(root, ec);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    (void)distractor_count;
    return 0;
}

// Registering markers into a large index: a data folder filled with 1,000 / 10,000 / 100,000 real-photo
// distractor markers (features from the camera evaluation's cache, stored with their words as an
// import stores them), then for each size: the server's start and memory, the look-alike check beside
// a reference that reads every marker's words (the check's earlier form, the peer of this run: same
// answers, its cost), `orbisto-server add-marker` run as a process, and `orbisto-server import` of a
// folder of new pictures. Minutes; not part of ctest.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/bench_measures.h"
#include "bench/recognition/engine_under_test.h"
#include "bench/recognition/feature_cache.h"
#include "bench/recognition/measured_start.h"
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
namespace rec = orbisto::recognition;
using Clock = std::chrono::steady_clock;
using orbisto::bench::Seconds;
using orbisto::bench::Percentile;
using orbisto::bench::ResidentMb;
using orbisto::bench::LoadAverage;

// The temporary stream is closed at the end of the statement, so the content has been handed to
// the system before a caller passes the path to another process.
void WriteFile(const fs::path& file, const std::vector<std::uint8_t>& content) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// A registered picture as someone would upload it again: shrunk to 80 % and saved as another JPEG.
std::vector<std::uint8_t> Reworked(const std::vector<std::uint8_t>& picture) {
    cv::Mat img = cv::imdecode(picture, cv::IMREAD_COLOR);
    // A picture that does not decode gives empty bytes, which the caller passes on to feature
    // extraction like any other picture.
    if (img.empty()) return {};
    // The empty size tells OpenCV to work from the two factors: 1000 x 750 becomes 800 x 600.
    cv::resize(img, img, cv::Size(), 0.8, 0.8, cv::INTER_AREA);
    std::vector<std::uint8_t> out;
    cv::imencode(".jpg", img, out, {cv::IMWRITE_JPEG_QUALITY, 85});
    return out;
}

// The look-alike check's earlier form: every marker's stored words read, the 4 sharing the largest share
// of their words with the picture matched. The reference for what the check answers and what it costs.
std::optional<std::vector<std::string>> ReadingEveryMarker(srv::Store& store, const rec::FeatureSet& picture,
                                                          double min_share, std::string* error) {
    constexpr std::size_t kCandidates = 4;
    auto vocabulary = srv::StoredVocabulary(store, error);
    if (!vocabulary) return std::nullopt;
    // Two tables with one slot per word of the vocabulary, so that a word id is looked up
    // directly. `present` marks the picture's words once; `seen` is allocated once and handed to
    // the count for every marker.
    std::vector<char> present(vocabulary->WordCount(), 0);
    for (rec::WordId w : vocabulary->Words(picture)) present[w] = 1;
    std::vector<std::pair<double, std::string>> ranked;
    std::vector<char> seen(vocabulary->WordCount(), 0);
    const bool ok = store.ForEachMarkerWords(
        vocabulary->Fingerprint(),
        [&](const std::string& uid, std::vector<std::uint16_t>&& words) {
            const srv::WordsInCommon common = srv::CountWordsInCommon(words, present, seen);
            // The first test keeps the division from meeting zero, the second leaves out markers
            // without a common word. A marker with 120 distinct words of which 30 are in the
            // picture ranks with 0.25.
            if (common.distinct > 0 && common.shared > 0)
                ranked.emplace_back(static_cast<double>(common.shared) / static_cast<double>(common.distinct), uid);
        },
        error);
    if (!ok) return std::nullopt;
    // With fewer than 4 ranked markers all are kept, so neither the partial sort nor the resize
    // reaches past the end. Equal shares are ordered by uid, the greater first, which keeps the
    // choice the same from run to run.
    const std::size_t keep = std::min(kCandidates, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(),
                      std::greater<>());
    ranked.resize(keep);
    // A small index over the candidates alone, sharing the vocabulary under which their stored
    // words were made. Words and features are moved in from the store, not computed again.
    rec::RecognitionIndex candidates(rec::IndexOptions{}, vocabulary);
    for (const auto& [share, uid] : ranked) {
        if (!store.ForEachMarkerEntry(
                vocabulary->Fingerprint(), uid,
                [&](const srv::MarkerRecord& m, rec::FeatureSet&& f, std::vector<std::uint16_t>&& words) {
                    candidates.Add({m.uid, m.name, m.image_file}, std::move(f), std::move(words));
                },
                error))
            return std::nullopt;
    }
    std::vector<std::string> out;
    for (const rec::TargetMatch& match : candidates.LookAlikes(picture)) {
        // The bar is a share of the picture's own features, not of the marker's: with 400 features
        // and a share of 0.15 it lies at 60 inliers, so a match with 59 is dropped.
        if (static_cast<double>(match.inliers) < min_share * static_cast<double>(picture.Count())) continue;
        out.push_back(candidates.Target(match.target).uid);
    }
    // An empty list means that no marker resembles the picture; a failure of the store has already
    // returned nullopt above.
    return out;
}

// Runs the server program; its wall time in seconds, or a negative number when it failed.
double RunProgram(const fs::path& program, const std::vector<std::string>& args, const fs::path& log) {
    std::string command = "'" + program.string() + "'";
    for (const auto& a : args) command += " '" + a + "'";  // our own paths and names, no quotes in them
    // The order of the redirections matters: stderr is pointed at the log only because stdout
    // already goes there. Appending keeps the output of all runs of one benchmark in a single
    // file.
    command += " >>'" + log.string() + "' 2>&1";
    const auto t0 = Clock::now();
    const int status = std::system(command.c_str());
    const double s = Seconds(t0);
    // The sign carries success and the size carries the time, so callers take std::abs for the
    // figure and test for below zero to count failures. The time includes the shell that
    // std::system starts.
    return status == 0 ? s : -s;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: orbisto_intake_scale_bench [--sizes 1000,10000,100000] [--adds N] [--imports N] [--import-threads N]\n"
                 "       [--probes N] [--program PATH] [--cache DIR] [--dir SCRATCH]\n"
                 "       orbisto_intake_scale_bench --write-pictures DIR [--from I] [--count N]\n");
    return 2;
}

}  // namespace

// Runs the sizes in rising order on one data folder that only grows, so each size builds on the
// markers left by the one before. Returns 2 for bad usage, 1 when a needed step fails and 0 after
// a full table; refused add-marker or import runs are shown in the row and do not stop it.
int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {1000, 10000, 100000};
    int adds = 10;
    int imports = 100;
    int probes = 20;
    std::string import_threads = "4";  // the import's picture workers (the machine is shared)
    fs::path cache_root = ob::DefaultFeatureCacheFolder();
    // Goes up from the executable by its name and two folders: build/bench/recognition/x leads to
    // build/server/orbisto-server. Started by bare name through PATH, argv[0] holds no folder and
    // --program is needed.
    fs::path program = fs::absolute(argv[0]).parent_path().parent_path().parent_path() / "server" / "orbisto-server";
    fs::path root;
    fs::path write_pictures;  // only write distractor pictures [from, from + count) there, for runs by hand
    std::size_t write_from = 200000;
    std::size_t write_count = 100;
    for (int i = 1; i < argc; ++i) {
        // Every option takes a value, so a key in last place is a usage error, whatever it is.
        if (i + 1 >= argc) return Usage();
        const std::string_view key = argv[i];
        const std::string value = argv[++i];
        if (key == "--sizes") {
            sizes.clear();
            std::stringstream in(value);
            for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::strtoul(item.c_str(), nullptr, 10));
        } else if (key == "--adds") adds = std::atoi(value.c_str());
        else if (key == "--imports") imports = std::atoi(value.c_str());
        else if (key == "--import-threads") import_threads = value;
        else if (key == "--probes") probes = std::atoi(value.c_str());
        else if (key == "--program") program = value;
        else if (key == "--cache") cache_root = value;
        else if (key == "--dir") root = value;
        else if (key == "--write-pictures") write_pictures = value;
        else if (key == "--from") write_from = std::strtoul(value.c_str(), nullptr, 10);
        else if (key == "--count") write_count = std::strtoul(value.c_str(), nullptr, 10);
        else return Usage();
    }
    // The fill only ever adds markers, and `fresh` is set from the last size as the largest; both
    // depend on this order.
    std::sort(sizes.begin(), sizes.end());
    if (sizes.empty() || !fs::exists(program)) {
        std::fprintf(stderr, "no sizes, or no server program at %s (--program)\n", program.c_str());
        return Usage();
    }
    srv::SetInfoLogEnabled(false);
    // Keeps OpenCV from starting threads of its own inside the cache's workers and the timed
    // checks. The server programs run as separate processes and are not touched by it.
    cv::setNumThreads(1);
    std::string error;
    // Both steps report into the same string, so the message below names whichever of them failed.
    const auto folder = rs::PhotoFolder(&error);
    const auto distractors = folder ? rs::DistractorSource::Open(*folder, &error) : std::nullopt;
    if (!distractors) {
        std::fprintf(stderr, "no photographs: %s\n", error.c_str());
        return 1;
    }
    // This mode ends before any data folder is made. By default it writes pictures 200000 to
    // 200099.
    if (!write_pictures.empty()) {
        fs::create_directories(write_pictures);
        for (std::size_t i = write_from; i < write_from + write_count; ++i)
            WriteFile(write_pictures / ("picture-" + std::to_string(i) + ".jpg"), distractors->Picture(i));
        return 0;
    }
    // Has to be noted before `root` is filled in below: a folder given with --dir stays, a
    // temporary one is removed at the end.
    const bool keep = !root.empty();
    if (root.empty()) {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/orbisto-intake-scale-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return 1;
        root = pattern;
    }
    const srv::DataDir dir{root / "data"};
    const fs::path log = root / "cli.log";
    {
        // The data folder is made by the program's own init command, called in this process. Its
        // output is held back and shown only when it fails.
        std::ostringstream out, err;
        if (srv::RunCli({"init", "--data-dir", dir.root.string()}, out, err) != 0) {
            std::fprintf(stderr, "%s", err.str().c_str());
            return 1;
        }
    }
    // This handle stays open for the whole run, while the measured server and the add-marker and
    // import processes work on the same data folder.
    auto store = srv::Store::Open(dir.Database(), &error);
    const auto vocabulary = store ? srv::StoredVocabulary(*store, &error) : nullptr;
    if (!vocabulary) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // One picture file serves all distractors through hard links, so 100,000 markers need the
    // space of one. It lies under `root`, like the data folder, because a hard link cannot cross
    // file systems.
    const fs::path shared_picture = root / "distractor.jpg";
    WriteFile(shared_picture, distractors->Picture(0));
    std::vector<std::vector<std::uint8_t>> probes_of_extraction;  // as the camera evaluation names its cache
    for (std::size_t i = 0; i < 8; ++i) probes_of_extraction.push_back(distractors->Picture(i));
    const ob::ChunkedCache cache(cache_root / ("engine-" + ob::EngineFeatureFingerprint(probes_of_extraction)),
                                 "engine features");
    // New pictures come from past the largest size's distractors, so none of them is registered.
    std::size_t fresh = sizes.back() + 1000;

    std::printf("## Registering into a large index (real-photo distractors; %s)\n\n", program.c_str());
    std::printf("| markers | fill (s) | server start (s) | server memory (MB, KB a marker) | look-alike check p50 / max "
                "(s) | reading every marker p50 / max (s) | same answers | look-alikes found | add-marker p50 / max "
                "(s) | the program's start alone p50 (s) | import (markers/s) | load |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    // Flushed by hand, here and after each row: stdout into a file or pipe is buffered, and a row
    // can take minutes.
    std::fflush(stdout);
    std::size_t filled = 0;  // distractors stored so far, a prefix of the cache's list
    for (const std::size_t size : sizes) {
        // The fill, as a bulk import stores markers: record, features and words.
        const auto fill0 = Clock::now();
        // ForEach starts from item 0 every time, so what earlier sizes stored is skipped in `use`.
        // Going from 1,000 to 10,000 stores items 1,000 to 9,999, and the fill time covers those,
        // plus making any chunks the cache lacks.
        const std::size_t from = filled;
        const bool cached = cache.ForEach(
            size, 4,
            [&](std::size_t i) {
                // Local to the call, because this function runs on several threads at once and a
                // shared string would be a data race.
                std::string why;
                const auto f = ob::EngineMarkerFeatures(distractors->Picture(i), &why);
                return f ? ob::SerializeFeatures(*f) : std::vector<std::uint8_t>{};
            },
            [&](std::size_t i, const std::vector<std::uint8_t>& bytes) {
                if (i < from) return;
                // A named pointer is needed, since DeserializeFeatures takes it by reference and
                // can move it. An item that yields no features is skipped, so the store can hold
                // fewer markers than `size`.
                const std::uint8_t* at = bytes.data();
                auto f = ob::DeserializeFeatures(at, at + bytes.size());
                if (!f) return;
                srv::MarkerRecord record;
                // The uid carries the picture's number; the count of look-alikes found below
                // builds the same string to recognise a probe's source.
                record.uid = "distractor-" + std::to_string(i);
                record.name = record.uid;
                record.kind = srv::ContentKind::Model;
                record.image_file = record.uid + ".jpg";
                std::error_code ec;
                fs::create_hard_link(shared_picture, dir.Markers() / record.image_file, ec);
                std::string why;
                // The words are saved under the same vocabulary fingerprint with which
                // ReadingEveryMarker asks for them. A failure is printed and the fill goes on.
                if (!store->AddMarker(record, *f, &why) ||
                    !store->SaveMarkerWords(record.uid, vocabulary->Fingerprint(), vocabulary->Words(*f), &why))
                    std::fprintf(stderr, "store: %s\n", why.c_str());
            });
        if (!cached) return 1;
        filled = size;
        const double fill_s = Seconds(fill0);

        // Gives freed heap memory back to the system first. Otherwise the server could fill pages
        // this process already holds, and the growth in resident memory would come out too small.
        malloc_trim(0);
        double start_s = 0.0;
        double server_mb = 0.0;
        {
            auto started = orbisto::bench::StartMeasured(dir, 1, &error);
            if (!started.server) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 1;
            }
            start_s = started.seconds;
            server_mb = started.memory_mb;
            // Stopped here and destroyed at the end of the block, so that the server neither
            // competes with the timed checks nor keeps its index in memory.
            started.server->Stop();
        }
        malloc_trim(0);

        // Look-alike probes: half registered pictures uploaded again, half new pictures.
        std::vector<double> check_s;
        std::vector<double> reference_s;
        int same = 0;
        int found = 0;
        for (int p = 0; p < probes; ++p) {
            const bool again = p % 2 == 0;
            // Even probes are spread evenly over the registered markers: with 1,000 markers and 20
            // probes the step is 50, giving pictures 0, 100, 200 up to 900. Odd probes take
            // pictures from `fresh` on.
            const std::size_t source = again ? static_cast<std::size_t>(p) * (size / static_cast<std::size_t>(probes))
                                             : fresh + static_cast<std::size_t>(p);
            const auto picture = again ? Reworked(distractors->Picture(source)) : distractors->Picture(source);
            std::string why;
            const auto features = ob::EngineMarkerFeatures(picture, &why);
            // A refused picture leaves no timing, which is why the row divides the same answers by
            // the number of timings and not by `probes`.
            if (!features) continue;
            // The features are ready before the clock starts, so both figures leave out decoding
            // and extraction. Both sides get the same features and the same smallest share.
            const auto t0 = Clock::now();
            const auto checked = srv::FindLookAlikes(*store, *features, &why, {}, 0.15);
            check_s.push_back(Seconds(t0));
            const auto t1 = Clock::now();
            const auto reference = ReadingEveryMarker(*store, *features, 0.15, &why);
            reference_s.push_back(Seconds(t1));
            // Only a missing result is a failure; an empty one is a normal answer for a new
            // picture.
            if (!checked || !reference) {
                std::fprintf(stderr, "look-alike check failed: %s\n", why.c_str());
                return 1;
            }
            // Compared as sets, since the two sides need to agree on the markers found and not on
            // their order.
            std::set<std::string> a;
            for (const auto& l : *checked) a.insert(l.uid);
            const std::set<std::string> b(reference->begin(), reference->end());
            same += a == b ? 1 : 0;
            if (std::getenv("ORBISTO_BENCH_VERBOSE") != nullptr) {
                std::fprintf(stderr, "probe %zu (%s): check", source, again ? "again" : "new");
                for (const auto& u : a) std::fprintf(stderr, " %s", u.c_str());
                std::fprintf(stderr, "; reference");
                for (const auto& u : b) std::fprintf(stderr, " %s", u.c_str());
                std::fprintf(stderr, "\n");
            }
            // Only a probe made from a registered picture can count here: the number of a new one
            // lies past the largest size, so no marker has that uid. The most possible is
            // therefore (probes + 1) / 2, the figure printed beside it.
            found += a.contains("distractor-" + std::to_string(source)) ? 1 : 0;
        }
        // Steps past the numbers the probes drew from, so that none of them is registered below.
        // With the defaults a size uses up 20 + 10 + 100 numbers: the first starts at 101000, the
        // second at 101130.
        fresh += static_cast<std::size_t>(probes);

        // add-marker, a process each, as an operator runs it.
        std::vector<double> add_s;
        int add_failed = 0;
        // These markers, like the imported ones, stay in the folder. With the defaults the second
        // size therefore runs with up to 110 markers more than its row says.
        for (int k = 0; k < adds; ++k, ++fresh) {
            const fs::path file = root / ("new-" + std::to_string(fresh) + ".jpg");
            WriteFile(file, distractors->Picture(fresh));
            const double s = RunProgram(program,
                                        {"add-marker", "--data-dir", dir.root.string(), "--name",
                                         "new " + std::to_string(fresh), "--image", file.string(), "--model"},
                                        log);
            // A refused run still gives its time to the percentiles and is counted apart for the
            // note in the row.
            add_s.push_back(std::abs(s));
            add_failed += s < 0 ? 1 : 0;
        }
        // The same program doing nothing but start (`--help`): the floor under every add-marker figure.
        std::vector<double> bare_s;
        for (int k = 0; k < adds; ++k) bare_s.push_back(std::abs(RunProgram(program, {"--help"}, log)));
        // import of a folder of new pictures, one process.
        const fs::path batch = root / ("import-" + std::to_string(size));
        // Each size has a batch folder of its own, so an import never meets pictures of an earlier
        // one. The manifest names its pictures relative to that folder.
        fs::create_directories(batch / "markers");
        nlohmann::json manifest{{"markers", nlohmann::json::array()}};
        for (int k = 0; k < imports; ++k, ++fresh) {
            const std::string name = "imported-" + std::to_string(fresh);
            WriteFile(batch / "markers" / (name + ".jpg"), distractors->Picture(fresh));
            manifest["markers"].push_back({{"name", name}, {"image", "markers/" + name + ".jpg"}, {"content", "model"}});
        }
        // The temporary stream closes with this statement, before the import process opens the
        // manifest.
        std::ofstream(batch / "manifest.json") << manifest.dump();
        const double import_s = RunProgram(program, {"import", batch.string(), "--threads", import_threads, "--data-dir", dir.root.string()}, log);

        // Percentile 1.0 serves as the maximum. Memory per marker is in KB: 200 MB over 10,000
        // markers prints as 20.5. The import rate divides all rows offered, refused ones too, by
        // the time: 100 rows in 20 s give 5. The string behind the refused note is a temporary
        // that lives until printf returns.
        std::printf("| %zu | %.0f | %.1f | %.0f (%.1f) | %.3f / %.3f | %.3f / %.3f | %d/%zu | %d/%d | %.2f / %.2f%s | %.2f | "
                    "%.0f%s | %.0f |\n",
                    size, fill_s, start_s, server_mb, server_mb * 1024.0 / static_cast<double>(size),
                    Percentile(check_s, 0.5), Percentile(check_s, 1.0), Percentile(reference_s, 0.5),
                    Percentile(reference_s, 1.0), same, check_s.size(), found, (probes + 1) / 2,
                    Percentile(add_s, 0.5), Percentile(add_s, 1.0),
                    add_failed > 0 ? (" (" + std::to_string(add_failed) + " refused)").c_str() : "",
                    Percentile(bare_s, 0.5),                    imports / std::abs(import_s), import_s < 0 ? " (some rows refused)" : "", LoadAverage());
        std::fflush(stdout);
    }
    std::error_code ec;
    // The form with an error code does not throw, so a failed clean-up leaves the exit code of a
    // finished run at 0.
    if (!keep) fs::remove_all(root, ec);
    return 0;
}

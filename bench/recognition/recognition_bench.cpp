// Recognition benchmark on the real-photo set, beside the plain OpenCV pipeline run on the same views:
// recall per difficulty, false positives on marker-free photos, CPU time per query on one core, with
// optional synthetic distractor markers to grow the index.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "bench/bench_measures.h"
#include "realset/real_set.h"
#include "recognition/feature_extractor.h"
#include "recognition/recognition_index.h"
#include "server/demo_content/camera_view.h"
#include "server/demo_content/marker_art.h"

namespace {

namespace rs = orbisto::realset;
namespace rec = orbisto::recognition;
using orbisto::bench::Percentile;
using orbisto::bench::ThreadCpuMs;

// The plain pipeline: ORB 1000 on the whole picture, brute-force Hamming 2-NN, ratio 0.75, RANSAC;
// a marker counts as found with at least `min_inliers` inliers.
class Peer {
public:
    // One detector serves markers and frames alike, so the limit of 1000 features applies to both
    // sides of every match.
    explicit Peer(int min_inliers) : orb_(cv::ORB::create(1000)), min_inliers_(min_inliers) {}

    // The position in markers_ is the marker's only identity: Find returns these positions, and
    // main compares them with View::marker. Markers therefore have to be added once each, in the
    // order of the real set.
    void AddMarker(const std::vector<std::uint8_t>& png) {
        const cv::Mat grey = cv::imdecode(png, cv::IMREAD_GRAYSCALE);
        Features f;
        orb_->detectAndCompute(grey, cv::noArray(), f.points, f.descriptors);
        markers_.push_back(std::move(f));
    }

    // Markers with enough inliers in the frame.
    std::vector<std::size_t> Find(const std::vector<std::uint8_t>& jpeg) const {
        const cv::Mat grey = cv::imdecode(jpeg, cv::IMREAD_GRAYSCALE);
        Features frame;
        orb_->detectAndCompute(grey, cv::noArray(), frame.points, frame.descriptors);
        std::vector<std::size_t> found;
        // A picture without features leaves the descriptor matrix empty, so the answer is "nothing
        // found" before the matcher is handed a matrix with no rows.
        if (frame.descriptors.empty()) return found;
        cv::BFMatcher matcher(cv::NORM_HAMMING);
        // Each marker is matched and verified on its own, so the cost of a call grows in step with
        // the number of markers, and several markers can be found in one frame.
        for (std::size_t m = 0; m < markers_.size(); ++m) {
            const Features& marker = markers_[m];
            // The ratio test needs a second neighbour, which a marker with fewer than two
            // descriptors cannot supply.
            if (marker.descriptors.rows < 2) continue;
            std::vector<std::vector<cv::DMatch>> knn;
            // The frame is the query side and the marker the train side, so queryIdx below indexes
            // frame.points and trainIdx indexes marker.points. Swapping the arguments means
            // swapping those lookups too.
            matcher.knnMatch(frame.descriptors, marker.descriptors, knn, 2);
            std::vector<cv::Point2f> src;
            std::vector<cv::Point2f> dst;
            for (const auto& pair : knn) {
                // The best match must be clearly closer than the runner-up. With a second distance
                // of 40 the limit is 30, so a best distance of 29 passes and 30 does not, because
                // the comparison is strict.
                if (pair.size() == 2 && pair[0].distance < 0.75f * pair[1].distance) {
                    src.push_back(marker.points[static_cast<std::size_t>(pair[0].trainIdx)].pt);
                    dst.push_back(frame.points[static_cast<std::size_t>(pair[0].queryIdx)].pt);
                }
            }
            // Inliers are a subset of these pairs, so with fewer pairs than the threshold the
            // marker cannot pass and the RANSAC run is saved. At the 15 used by main this also
            // keeps the call above the four points a homography needs.
            if (static_cast<int>(src.size()) < min_inliers_) continue;
            cv::Mat mask;
            // The homography maps marker points to frame points, so the 5.0 tolerance is in frame
            // pixels. RANSAC runs at most 2000 rounds, aiming at 0.995 confidence, and sets one
            // mask entry per pair, non-zero for an inlier.
            const cv::Mat h = cv::findHomography(src, dst, cv::RANSAC, 5.0, mask, 2000, 0.995);
            // An empty matrix means that no model was found, so it is tested before the inliers
            // are counted.
            if (!h.empty() && cv::countNonZero(mask) >= min_inliers_) found.push_back(m);
        }
        return found;
    }

private:
    // Entry i of points belongs to row i of descriptors; matching yields row numbers, which are
    // used directly as indices into points.
    struct Features {
        std::vector<cv::KeyPoint> points;
        cv::Mat descriptors;
    };
    cv::Ptr<cv::ORB> orb_;
    int min_inliers_;
    std::vector<Features> markers_;
};

// Results for one difficulty. `ours` and `peer` count the views in which the right marker was
// among the answers, so recall is either of them divided by `views`; a wrong marker reported
// beside the right one does not show here. `cpu` gets one entry per view, while `peer_cpu` stays
// empty with --no-peer.
struct Tally {
    int views = 0;
    int ours = 0;
    int peer = 0;
    std::vector<double> cpu;
    std::vector<double> peer_cpu;
};

// Writes the encoded bytes unchanged, in binary mode. The directory has to exist already, since an
// ofstream creates files but not folders.
void Dump(const std::string& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    rs::Options set_options;
    rec::IndexOptions index_options;
    int vocabulary_branches = 0;  // > 0: train a vocabulary of 64 x N words on the markers themselves
    int distractors = 0;
    bool with_peer = true;
    std::string dump_dir;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view key = argv[i];
        // The switches without a value are handled first and skip the rest of the loop body. Any
        // option tested after the check for a next argument consumes that argument, so a new plain
        // switch belongs up here.
        if (key == "--no-peer") {
            with_peer = false;
            continue;
        }
        if (key == "--verbose") {
            verbose = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", argv[i]);
            return 2;
        }
        const char* value = argv[++i];
        if (key == "--seed") set_options.seed = static_cast<std::uint32_t>(std::atoi(value));
        else if (key == "--crops") set_options.crops_per_photo = std::atoi(value);
        else if (key == "--moderate") set_options.moderate_per_marker = std::atoi(value);
        else if (key == "--hard") set_options.hard_per_marker = std::atoi(value);
        else if (key == "--negatives") set_options.negatives = std::atoi(value);
        else if (key == "--distractors") distractors = std::atoi(value);
        else if (key == "--dump") dump_dir = value;
        else if (key == "--candidates") index_options.max_candidates = static_cast<std::size_t>(std::atoi(value));
        else if (key == "--features") index_options.max_features = std::atoi(value);
        else if (key == "--min-inliers") index_options.min_inliers = std::atoi(value);
        else if (key == "--ratio") index_options.ratio = static_cast<float>(std::atof(value));
        else if (key == "--vocabulary") vocabulary_branches = std::atoi(value);
        else {
            std::fprintf(stderr,
                         "usage: orbisto_recognition_bench [--seed N] [--crops N] [--moderate N] [--hard N]\n"
                         "       [--negatives N] [--distractors N] [--no-peer] [--dump DIR] [--verbose]\n"
                         "       [--candidates K] [--features F] [--min-inliers N] [--ratio R]\n");
            return 2;
        }
    }
    cv::setNumThreads(1);  // one core, as the cost goal is stated

    std::string error;
    const auto folder = rs::PhotoFolder(&error);
    if (!folder) {
        std::fprintf(stderr, "no photographs: %s\n", error.c_str());
        return 1;
    }
    const auto set = rs::BuildRealSet(*folder, set_options, &error);
    if (!set) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("real set (seed %u): %zu markers, %zu views, %zu marker-free photos; %d synthetic distractors\n",
                set_options.seed, set->markers.size(), set->views.size(), set->negatives.size(), distractors);
    if (!dump_dir.empty()) {
        for (std::size_t m = 0; m < set->markers.size(); ++m)
            Dump(dump_dir, "marker" + std::to_string(m) + ".png", set->markers[m].png);
        // The file name carries the view's index, its difficulty and its true marker, so a view of
        // marker 3 ends in _m3.jpg and can be set beside marker3.png.
        for (std::size_t v = 0; v < set->views.size(); ++v) {
            Dump(dump_dir,
                 std::string("view") + std::to_string(v) + "_" + rs::DifficultyName(set->views[v].difficulty) + "_m" +
                     std::to_string(set->views[v].marker) + ".jpg",
                 set->views[v].jpeg);
        }
        for (std::size_t n = 0; n < set->negatives.size(); ++n)
            Dump(dump_dir, "none" + std::to_string(n) + ".jpg", set->negatives[n].jpeg);
    }

    // Pairs of uid and features. A real marker's uid is its index in decimal, the form the query
    // loop rebuilds from View::marker to recognise a hit.
    std::vector<std::pair<std::string, rec::FeatureSet>> indexed;
    // The time printed after Build runs from here, so it also covers drawing the distractors,
    // training a vocabulary and, unless --no-peer is given, the peer's own marker extraction.
    const auto build_start = std::chrono::steady_clock::now();
    for (std::size_t m = 0; m < set->markers.size(); ++m) {
        auto features = rec::ExtractFeatures(set->markers[m].png, rec::MarkerExtractOptions(), &error);
        if (!features) {
            std::fprintf(stderr, "marker %zu: %s\n", m, error.c_str());
            return 1;
        }
        indexed.emplace_back(std::to_string(m), std::move(*features));
    }
    for (int d = 0; d < distractors; ++d) {
        const auto png = orbisto::demo::MakeMarkerPng(d, 640, 480);
        auto features = rec::ExtractFeatures(png, rec::MarkerExtractOptions(), &error);
        if (!features) return 1;
        // The prefix keeps a distractor's uid from ever equaling a real marker's plain number, so
        // matching a distractor cannot count as a hit.
        indexed.emplace_back("synthetic" + std::to_string(d), std::move(*features));
    }
    // Stays null unless --vocabulary is given a positive number; the index is constructed with the
    // pointer in either case.
    std::shared_ptr<const rec::BinaryVocabulary> vocabulary;
    if (vocabulary_branches > 0) {
        std::vector<std::uint8_t> sample;
        // The sample is every descriptor byte of real and synthetic markers laid end to end. It
        // has to be gathered before the features are moved into the index below.
        for (const auto& [uid, f] : indexed) sample.insert(sample.end(), f.descriptors.begin(), f.descriptors.end());
        auto trained = rec::BinaryVocabulary::Train(sample, 64, vocabulary_branches, 7);
        if (!trained) return 1;
        vocabulary = std::make_shared<const rec::BinaryVocabulary>(std::move(*trained));
    }
    rec::RecognitionIndex index(index_options, vocabulary);
    // The peer's threshold is fixed here; --min-inliers changes only index_options and leaves the
    // peer as it is.
    Peer peer(15);
    // The features are moved out, so from here on the entries of `indexed` must not be read for
    // descriptors.
    for (auto& [uid, f] : indexed) index.Add({uid, uid, {}}, std::move(f));
    if (with_peer) {
        // Only the real markers go to the peer. Distractors enlarge the main index alone, so the
        // peer's times and recall do not change with --distractors.
        for (const auto& marker : set->markers) peer.AddMarker(marker.png);
    }
    index.Build();
    std::printf("index: %zu targets, built in %.1f s (extraction included)\n", index.Size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - build_start).count());

    // Indexed by the numeric value of Difficulty, so its values must stay within 0 to 2; a further
    // difficulty needs a larger array and an entry in the report loop.
    Tally tallies[3];
    for (std::size_t v = 0; v < set->views.size(); ++v) {
        const rs::View& view = set->views[v];
        Tally& t = tallies[static_cast<int>(view.difficulty)];
        ++t.views;
        const double start = ThreadCpuMs();
        const auto result = index.Query(view.jpeg);
        t.cpu.push_back(ThreadCpuMs() - start);
        const std::string want = std::to_string(view.marker);
        // A hit needs the wanted uid anywhere among the matches, not in first place.
        const bool hit = std::any_of(result.matches.begin(), result.matches.end(),
                                     [&](const rec::TargetMatch& m) { return index.Target(m.target).uid == want; });
        t.ours += hit ? 1 : 0;
        bool peer_hit = false;
        if (with_peer) {
            const double peer_start = ThreadCpuMs();
            const auto found = peer.Find(view.jpeg);
            t.peer_cpu.push_back(ThreadCpuMs() - peer_start);
            peer_hit = std::find(found.begin(), found.end(), view.marker) != found.end();
            t.peer += peer_hit ? 1 : 0;
        }
        // Without the peer, peer_hit stays false for every view, so the with_peer test is what
        // keeps --no-peer --verbose from listing views that were found.
        if (verbose && (!hit || (with_peer && !peer_hit))) {
            std::printf("  view %zu (%s, marker %zu %s, scale %.2f, tilt %.0f, occluded %.2f): ours %s, peer %s\n", v,
                        rs::DifficultyName(view.difficulty), view.marker, set->markers[view.marker].name.c_str(),
                        view.scale, view.tilt_deg, view.occluded, hit ? "found" : "MISSED",
                        with_peer ? (peer_hit ? "found" : "MISSED") : "-");
        }
    }
    // The share of a query that is feature extraction (decode, downscale, detect, describe).
    std::vector<double> extract_cpu;
    // Every fourth view is enough for a percentile: 100 views give 25 samples. These are separate
    // runs whose features are thrown away, so they do not touch the query timings above.
    for (std::size_t v = 0; v < set->views.size(); v += 4) {
        double scale = 1.0;
        const double start = ThreadCpuMs();
        (void)rec::ExtractFeatures(set->views[v].jpeg, rec::QueryExtractOptions(), &error, &scale);
        extract_cpu.push_back(ThreadCpuMs() - start);
    }
    std::printf("of a query, feature extraction: CPU ms p50 %.1f, p95 %.1f\n", Percentile(extract_cpu, 0.5),
                Percentile(extract_cpu, 0.95));
    int ours_fp = 0;
    int peer_fp = 0;
    std::vector<double> negative_cpu;
    for (const auto& negative : set->negatives) {
        const double start = ThreadCpuMs();
        const auto result = index.Query(negative.jpeg);
        negative_cpu.push_back(ThreadCpuMs() - start);
        // Counts matches, not photos: one photo with two wrong matches adds 2, so the total can
        // exceed the number of photos.
        ours_fp += static_cast<int>(result.matches.size());
        if (with_peer) peer_fp += static_cast<int>(peer.Find(negative.jpeg).size());
        if (verbose && !result.matches.empty())
            std::printf("  false positive on a view of %s\n", negative.source.c_str());
    }

    // Starts with the marker-free queries; the loop below appends each difficulty's times, so the
    // closing line covers both kinds.
    std::vector<double> all_cpu = negative_cpu;
    std::printf("%-9s %6s %14s %14s %22s %22s\n", "views", "count", "recall", "peer recall", "CPU ms p50/p95",
                "peer CPU ms p50/p95");
    for (const auto difficulty : {rs::Difficulty::Moderate, rs::Difficulty::Hard, rs::Difficulty::Pair}) {
        const Tally& t = tallies[static_cast<int>(difficulty)];
        // A difficulty without views gets no row, which also avoids dividing by zero in the
        // recall. Otherwise 45 hits in 60 views print as 75.0%.
        if (t.views == 0) continue;
        all_cpu.insert(all_cpu.end(), t.cpu.begin(), t.cpu.end());
        std::printf("%-9s %6d %6d %6.1f%% %6d %6.1f%% %10.1f / %-9.1f %10.1f / %-9.1f\n",
                    rs::DifficultyName(difficulty), t.views, t.ours, 100.0 * t.ours / t.views, t.peer,
                    100.0 * t.peer / t.views, Percentile(t.cpu, 0.5), Percentile(t.cpu, 0.95),
                    Percentile(t.peer_cpu, 0.5), Percentile(t.peer_cpu, 0.95));
    }
    std::printf("marker-free photos: %zu, false positives: ours %d, peer %d; CPU ms p50 %.1f p95 %.1f\n",
                set->negatives.size(), ours_fp, peer_fp, Percentile(negative_cpu, 0.5), Percentile(negative_cpu, 0.95));
    std::printf("every query: CPU ms p50 %.1f, p95 %.1f, max %.1f (peer: per view against all %zu real markers)\n",
                Percentile(all_cpu, 0.5), Percentile(all_cpu, 0.95), Percentile(all_cpu, 1.0), set->markers.size());
    return 0;
}

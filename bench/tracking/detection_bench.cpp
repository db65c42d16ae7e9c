// Detection benchmark on real photographs at 1280x720: the cost of rejecting a frame without the
// marker, false finds, and the share of marker views found by marker size, for the tracker's detector
// and, in the same run on the same frames, a plain pipeline of the vision library (ORB 1000 on the
// full frame, brute-force Hamming k-NN, ratio test, RANSAC) and the server's recognition (the view
// sent as a JPEG query to an index of the markers): the tracker should find what recognition finds.
#include "photo_scenes.h"

#include "platform/ar/compute_threads.h"
#include "platform/ar/frame_detector.h"
#include "platform/ar/image_tracker_core.h"
#include "platform/ar/procedural_pictures.h"
#include "platform/ar/target_model.h"

#include "recognition/feature_extractor.h"
#include "recognition/recognition_index.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Marker pictures cut from these photos (others serve as backgrounds); plus one procedural marker.
const char* const kMarkerSources[] = {"astronaut", "chelsea", "coffee", "motorcycle_left", "LadyBird", "rocket"};

// CPU time of this thread: the cost on one core, whatever else the machine is doing.
double ThreadMs() {
    // The absolute value means nothing on its own; callers subtract two readings. Seconds and
    // nanoseconds are joined into milliseconds, so 2 s and 500,000,000 ns read as 2500.0.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Percentile(std::vector<double> v, double share) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(share * static_cast<double>(v.size() - 1) + 0.5)];
}

struct Marker {
    std::string source;  // photo it was cut from ("" for the procedural one)
    cv::Mat rgb;
};

// Photos of one scene share the part of the name before '_' (motorcycle_left / motorcycle_right).
bool SameScene(const std::string& a, const std::string& b) {
    // Without an underscore, find returns npos and substr keeps the whole name, so such photos
    // match only by equal names or prefixes. The empty source of the procedural marker matches
    // nothing, which lets it run over every background.
    return !a.empty() && a.substr(0, a.find('_')) == b.substr(0, b.find('_'));
}

// The tracker's own detection (with alignment and the appearance check), one target at a time.
class TrackerDetection {
public:
    // Loading is waited for here, outside the timed sections, so that Find measures the search and
    // not the preparation of the target. The events gathered so far are drained and dropped.
    explicit TrackerDetection(const cv::Mat& markerRgb) : tracker_(Settings()) {
        tracker_.AddTarget("m", photos::ToImage(markerRgb));
        tracker_.WaitForLoads(std::chrono::minutes(2));
        tracker_.PollEvents();
    }
    // The reset makes each call a fresh search that owes nothing to the frame before it, which the
    // benchmark needs because consecutive frames are unrelated. Coasting targets are passed over,
    // since their corners do not come from this frame.
    std::optional<ar::Corners> Find(const ar::Image& frame) {
        tracker_.ResetTracking();
        const ar::FrameReport report = tracker_.ProcessFrame(frame);
        for (const ar::TrackedTarget& t : report.tracked) {
            if (!t.coasting) return t.measuredCorners;
        }
        return std::nullopt;
    }

private:
    static ar::TrackerSettings Settings() {
        ar::TrackerSettings s;
        // Tracking is off so that every frame pays for a full search. Synchronous mode matters for
        // the timing: ThreadMs counts only the calling thread, so work done on another thread
        // would not appear in the figures.
        s.track = false;
        s.synchronous = true;
        if (const char* v = std::getenv("ORBISTO_DETECTION_SIDE")) s.detector.detectionSide = std::atoi(v);
        if (const char* v = std::getenv("ORBISTO_DETECTION_FEATURES")) s.detector.maxFeatures = std::atoi(v);
        return s;
    }
    ar::ImageTrackerCore tracker_;
};

// The library's encoder takes BGR input, hence the swap before encoding. Both the index entries
// and the queries pass through here, so recognition sees markers and views with the same encoding.
std::vector<std::uint8_t> Jpeg(const cv::Mat& rgb) {
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    std::vector<std::uint8_t> bytes;
    cv::imencode(".jpg", bgr, bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
    return bytes;
}

// One sample list with its hit counter. For frames without the marker, found counts false finds;
// for marker views it counts correct ones. The recognition tallies store 0.0 as their time, so
// only their counts and shares carry meaning.
struct Tally {
    std::vector<double> ms;
    int found = 0;
    int total = 0;
    void Add(double took, bool ok) {
        ms.push_back(took);
        ++total;
        found += ok ? 1 : 0;
    }
    double Share() const { return total ? 100.0 * found / total : 0.0; }
};

// The tolerance grows with the marker: 3% of its width, but at least 4 px. At 256 px that allows
// 7.68 px and at 640 px 19.2 px; the 4 px floor only takes over below about 133 px. The farthest
// corner decides, so both quads must list their corners in the same order.
bool Matches(const std::optional<ar::Corners>& got, const ar::Corners& truth, double width) {
    return got && ar::MaxCornerDistance(*got, truth) <= std::max(4.0, 0.03 * width);
}

// Restricts the calling thread to the core it is running on, or to core 0 if that core cannot be
// told. Threads started afterwards inherit the mask, so this has to run before the detectors are
// built.
void PinToOneCore() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpu = sched_getcpu();
    CPU_SET(cpu >= 0 ? cpu : 0, &set);
    sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv) {
    int viewsPerPair = 1;
    int backgroundStep = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--quick") {
            backgroundStep = 3;
        } else if (arg == "--views" && i + 1 < argc) {
            // Text that is not a number converts to 0 and is raised to 1, so each size gets at
            // least one view. A trailing --views without a value fails the condition above and
            // ends in the usage text.
            viewsPerPair = std::max(1, std::atoi(argv[++i]));
        } else {
            std::printf(
                "Usage: orbisto_bench_detection [--quick] [--views N]\n"
                "Photos from $ORBISTO_PHOTO_DIR or scripts/fetch-photos.sh; --quick: every third background;\n"
                "--views N: views per marker, background and size (default 1).\n");
            // Only an explicit request for help counts as success; an unknown argument exits with
            // 2.
            return arg == "--help" ? 0 : 2;
        }
    }
    std::string error;
    const std::filesystem::path folder = photos::PhotoFolder(error);
    const std::vector<photos::Photo> all = folder.empty() ? std::vector<photos::Photo>{} : photos::LoadPhotos(folder);
    if (all.empty()) {
        // An empty error means a folder was found but held no readable photo, so the folder's path
        // is printed in place of a reason.
        std::fprintf(stderr, "orbisto_bench_detection: no photos (%s)\n",
                     error.empty() ? folder.string().c_str() : error.c_str());
        return 1;
    }
    PinToOneCore();
    ar::LimitComputeThreads(1);

    std::vector<Marker> markers;
    // A source photo missing from the folder simply yields no marker; the marker count in the
    // heading shows how many were really used.
    for (const char* name : kMarkerSources) {
        for (const photos::Photo& p : all) {
            if (p.name == name) markers.push_back({p.name, photos::MarkerCrop(p.rgb)});
        }
    }
    {
        // The size equals MarkerCrop's default output, 480 wide and 360 high, so the procedural
        // marker is rendered under the same conditions as the photo crops.
        const ar::Image art = ar::MakeMarkerPicture(480, 360, 11);
        // The matrix header only borrows the picture's pixels, and the picture ends with this
        // block, so the clone is what keeps the marker's data alive. No row step is passed, which
        // means the rows are read as tightly packed.
        markers.push_back(
            {"", cv::Mat(art.height, art.width, CV_8UC3, const_cast<std::uint8_t*>(art.pixels.data())).clone()});
    }
    // These point into the photo list, which is const and lives until the end of main. With
    // --quick and ten photos, indices 0, 3, 6 and 9 are taken.
    std::vector<const photos::Photo*> backgrounds;
    for (std::size_t i = 0; i < all.size(); i += static_cast<std::size_t>(backgroundStep))
        backgrounds.push_back(&all[i]);

    std::printf(
        "Detection benchmark: %zu photos from %s, %zu markers, %zu backgrounds, %dx%d, one core (thread CPU time)\n\n",
        all.size(), folder.string().c_str(), markers.size(), backgrounds.size(), kWidth, kHeight);

    Tally oursEmpty, peerEmpty;
    std::vector<double> featureMs;
    // Shares of the frame width: 256, 320, about 422 and 640 px. The vectors below are indexed in
    // parallel with this array.
    const double widths[] = {0.20, 0.25, 0.33, 0.50};
    std::vector<Tally> oursViews(std::size(widths)), peerViews(std::size(widths)), recognised(std::size(widths));
    // Counts views that recognition and the tracker both got right, so it can never exceed the
    // recognised count that it is printed against.
    std::vector<int> oursOfRecognised(std::size(widths), 0);
    orbisto::recognition::RecognitionIndex index;
    for (std::size_t m = 0; m < markers.size(); ++m) {
        std::string why;
        auto features =
            orbisto::recognition::ExtractFeatures(Jpeg(markers[m].rgb), orbisto::recognition::MarkerExtractOptions(), &why);
        if (!features) {
            std::fprintf(stderr, "orbisto_bench_detection: marker %zu: %s\n", m, why.c_str());
            return 1;
        }
        // The marker's position in the vector serves as its uid; the main loop derives the same
        // string again to check the answers. A marker without usable features ends the run above
        // instead of leaving a gap in the index.
        index.Add({std::to_string(m), "marker " + std::to_string(m), {}}, std::move(*features));
    }
    // All markers are added before the build, and the queries come only after it.
    index.Build();
    // The fixed seed repeats the same views on each run with the same library, photos and options.
    // Every view draws from this one sequence, so adding, removing or reordering a draw changes
    // all the views after it.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const Marker& marker : markers) {
        // Recovers the index by pointer subtraction, which works only while the loop variable is a
        // reference into the vector; with a copy the address would be unrelated.
        const std::string uid = std::to_string(&marker - markers.data());
        TrackerDetection ours(marker.rgb);
        photos::PlainPipeline peer(marker.rgb);
        for (const photos::Photo* background : backgrounds) {
            // A background from the marker's own scene may really contain the marker, and then a
            // find there would not be a false one.
            if (SameScene(marker.source, background->name)) continue;
            // Without the marker: the background as the whole frame.
            const cv::Mat empty = photos::CoverCrop(background->rgb, {kWidth, kHeight});
            const ar::Image emptyImage = photos::ToImage(empty);
            // The frame is cropped and converted before the clock is read, so each detector is
            // charged only for its own search.
            double start = ThreadMs();
            // The marker is not in this frame, so any result at all is a false find and no corners
            // need comparing.
            const bool oursFalse = ours.Find(emptyImage).has_value();
            oursEmpty.Add(ThreadMs() - start, oursFalse);
            start = ThreadMs();
            const bool peerFalse = peer.Find(empty).has_value();
            peerEmpty.Add(ThreadMs() - start, peerFalse);
            start = ThreadMs();
            // Repeats the first two steps of a search on their own, only to measure their cost;
            // the features are discarded. Default detector settings are used here.
            const ar::DetectionImage detectionImage = ar::MakeDetectionImage(emptyImage, ar::DetectorSettings{});
            (void)ar::ExtractFrameFeatures(detectionImage, ar::DetectorSettings{});
            featureMs.push_back(ThreadMs() - start);
            // With the marker printed on the photographed surface, at each size.
            for (std::size_t wi = 0; wi < std::size(widths); ++wi) {
                for (int v = 0; v < viewsPerPair; ++v) {
                    photos::ViewParams vp;
                    vp.width = widths[wi] * kWidth;
                    vp.rollDeg = 30.0 * unit(rng);
                    vp.pitchDeg = 30.0 * unit(rng);
                    vp.yawDeg = 30.0 * unit(rng);
                    // Keeps the centre far enough from the edges that an untilted marker stays
                    // inside with some room. At 640 px wide the horizontal margin is 640 - 384 =
                    // 256, so the centre falls between 384 and 896 while half the marker takes
                    // 320.
                    const double marginX = 0.5 * kWidth - 0.6 * vp.width;
                    // The factor 0.75 is the height of a 4:3 marker relative to its width. At 640
                    // px wide the margin is 360 - 288 = 72; above 800 px it would turn negative,
                    // and the clamp then holds the marker at mid-height.
                    const double marginY = std::max(0.0, 0.5 * kHeight - 0.6 * vp.width * 0.75);
                    vp.centre = {0.5 * kWidth + marginX * unit(rng), 0.5 * kHeight + marginY * unit(rng)};
                    // Gives each view its own noise pattern, while the shared generator keeps it
                    // repeatable.
                    vp.seed = static_cast<int>(rng() % 100000);
                    // Each view takes a different crop of the surface. The braces fix the order of
                    // the two draws, x before y, which plain function arguments would not
                    // guarantee.
                    const photos::View view = photos::RenderView(
                        photos::CoverCrop(background->rgb, {kWidth, kHeight}, {unit(rng), unit(rng)}), marker.rgb, vp);
                    const ar::Image viewImage = photos::ToImage(view.rgb);
                    start = ThreadMs();
                    // Being reported is not enough: the corners must agree with the rendered ones,
                    // so a find in the wrong place counts as a miss.
                    const bool oursFound = Matches(ours.Find(viewImage), view.corners, vp.width);
                    oursViews[wi].Add(ThreadMs() - start, oursFound);
                    start = ThreadMs();
                    const bool peerFound = Matches(peer.Find(view.rgb), view.corners, vp.width);
                    peerViews[wi].Add(ThreadMs() - start, peerFound);
                    // Recognition answers from the same view as both detectors. It is not timed,
                    // which is why 0.0 is recorded below.
                    const orbisto::recognition::QueryResult answer = index.Query(Jpeg(view.rgb));
                    // Only the first match counts; the right marker further down the list is
                    // treated as not recognised. The empty test must come first, because front
                    // needs an element.
                    const bool known =
                        !answer.matches.empty() && index.Target(answer.matches.front().target).uid == uid;
                    recognised[wi].Add(0.0, known);
                    if (known && oursFound) ++oursOfRecognised[wi];
                    if (known && !oursFound && std::getenv("ORBISTO_BENCH_VERBOSE")) {
                        std::fprintf(stderr, "recognised, not detected: %s on %s at %.0f px\n",
                                     marker.source.empty() ? "procedural" : marker.source.c_str(),
                                     background->name.c_str(), vp.width);
                    }
                }
            }
        }
        // Progress goes to stderr, one dot for each finished marker, so stdout can be redirected
        // as a clean Markdown report.
        std::fprintf(stderr, ".");
    }
    std::fprintf(stderr, "\n");

    std::printf("### Frames without the marker (%d: every background with every marker not cut from it)\n\n",
                oursEmpty.total);
    std::printf("| detector | p50 | p95 | false finds |\n|---|---|---|---|\n");
    std::printf("| tracker's detector | %.2f ms | %.2f ms | %d |\n", Percentile(oursEmpty.ms, 0.5),
                Percentile(oursEmpty.ms, 0.95), oursEmpty.found);
    std::printf("| plain pipeline | %.2f ms | %.2f ms | %d |\n", Percentile(peerEmpty.ms, 0.5),
                Percentile(peerEmpty.ms, 0.95), peerEmpty.found);
    std::printf("\nOf the tracker's time, shrinking the frame and extracting its features: p50 %.2f ms.\n\n",
                Percentile(featureMs, 0.5));

    // The conditions in this heading are literal text. They repeat the angle ranges in the loop
    // above and the defaults of ViewParams, so a change there has to be copied here.
    std::printf(
        "### Marker views on photographed surfaces (roll, pitch and yaw up to 30 deg, blur 0.6, noise 3, JPEG 85)\n\n");
    std::printf(
        "| marker width | views | found, tracker | found, plain | recognised | tracker finds of those recognised |"
        " time p50, tracker | time p50, plain | time p95, tracker |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (std::size_t wi = 0; wi < std::size(widths); ++wi) {
        // The "of" column divides by the recognised views, not by all of them: it shows how often
        // the tracker also finds a marker that recognition has named.
        std::printf(
            "| %.0f px (%.2f of the width) | %d | %.1f %% | %.1f %% | %.1f %% | %d of %d | %.2f ms | %.2f ms | %.2f ms "
            "|\n",
            widths[wi] * kWidth, widths[wi], oursViews[wi].total, oursViews[wi].Share(), peerViews[wi].Share(),
            recognised[wi].Share(), oursOfRecognised[wi], recognised[wi].found, Percentile(oursViews[wi].ms, 0.5),
            Percentile(peerViews[wi].ms, 0.5), Percentile(oursViews[wi].ms, 0.95));
    }
    std::printf("\n");
    return 0;
}

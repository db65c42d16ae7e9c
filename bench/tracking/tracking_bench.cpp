// Tracking benchmark: per-frame detection and tracking time (p50/p95, one core) at 640x480 and
// 1280x720, corner error against the ground truth, and the share of frames with a valid pose over
// motion speeds and under blur, noise, tilt and scale; then, on clips of photographed markers over
// photographed surfaces, the time from a target's load to its first tracked frame and the valid
// poses at speed; printed as Markdown tables.
#include "photo_scenes.h"

#include "platform/ar/compute_threads.h"
#include "platform/ar/image_tracker_core.h"
#include "platform/ar/synthetic_source.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A frame counts as having a valid pose when the marker is tracked with every corner this close.
constexpr float kValidTolerance = 5.0f;
// ... out of the frames in which at least this share of the marker is visible.
constexpr float kInViewShare = 0.6f;

// Defaults for a full run. The quick flag does more than shorten the clips: PhotoClips also reads
// it to use fewer surfaces.
struct Config {
    int frames = 300;
    int seeds = 3;
    bool quick = false;
    bool verbose = false;  // per-clip lines on stderr
};

// CPU time of this thread: the cost on one core, whatever else the machine is doing.
double ThreadMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// An RGB picture seen as an OpenCV matrix (no copy).
cv::Mat ViewOf(const ar::Image& image) {
    // The matrix borrows the pixels, so it must not outlive the image. The const_cast is there
    // because the constructor takes a non-const pointer; users of the view must only read from it.
    return cv::Mat(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.pixels.data()),
                   static_cast<std::size_t>(image.Stride()));
}

// A frame the camera would deliver through a compressed stream.
ar::Image Compressed(const ar::Image& image, int quality) {
    // Only 8-bit RGB can be viewed as a three-channel matrix here, so other formats come back
    // uncompressed.
    if (image.format != ar::PixelFormat::Rgb8) return image;
    return photos::ToImage(photos::JpegRoundTrip(ViewOf(image), quality));
}

double Percentile(std::vector<double> v, double share) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const double at = share * static_cast<double>(v.size() - 1);
    const std::size_t low = static_cast<std::size_t>(at);
    const std::size_t high = std::min(v.size() - 1, low + 1);
    return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

// Raw samples and counters for one clip or for many merged ones. Samples are kept rather than
// summarised, because percentiles of separate clips cannot be combined afterwards.
struct ClipStats {
    std::vector<double> detectMs;  // frames whose report says a search ran
    std::vector<double> trackMs;   // frames that only followed
    std::vector<double> errors;    // mean corner error of tracked in-view frames
    std::vector<double> steps;     // still clips: mean corner motion from the previous reported frame
    int inView = 0;
    int valid = 0;
    int within3 = 0;     // every corner within 3 px
    int falseFinds = 0;  // measured (not coasting) while the marker is not in view at all

    // Joins the sample lists and sums the counters, so later percentiles and shares weigh every
    // frame equally, whichever clip it came from.
    void Add(const ClipStats& o) {
        detectMs.insert(detectMs.end(), o.detectMs.begin(), o.detectMs.end());
        trackMs.insert(trackMs.end(), o.trackMs.begin(), o.trackMs.end());
        errors.insert(errors.end(), o.errors.begin(), o.errors.end());
        steps.insert(steps.end(), o.steps.begin(), o.steps.end());
        inView += o.inView;
        valid += o.valid;
        within3 += o.within3;
        falseFinds += o.falseFinds;
    }
    // Relative to the frames with the marker in view, reported or not, so a lost marker lowers the
    // share. A clip that never shows it gives 0 instead of dividing by zero.
    double ValidShare() const { return inView ? 100.0 * valid / inView : 0.0; }
    double Within3Share() const { return inView ? 100.0 * within3 / inView : 0.0; }
    // Counts one frame's reported corners (none: not reported) against the truth.
    void Score(const std::optional<ar::Corners>& corners, const ar::GroundTruth& truth, bool measured,
               std::optional<ar::Corners>& last) {
        // Only marker 0 is loaded as a target, so only its frames are scored. Frames showing less
        // than 60% of it count neither for nor against the tracker.
        if (truth.marker == 0 && truth.visibleFraction >= kInViewShare) {
            ++inView;
            if (corners) {
                // Errors are collected only when corners were reported. A tracker that loses the
                // hard frames can therefore show a low error, and the figure has to be read
                // together with the valid share.
                errors.push_back(ar::MeanCornerDistance(*corners, truth.corners));
                // The farthest corner decides validity, while the error list uses the mean:
                // corners off by 1, 1, 1 and 6 px average 2.25 px, yet the pose is not valid.
                const float worst = ar::MaxCornerDistance(*corners, truth.corners);
                if (worst <= kValidTolerance) ++valid;
                if (worst <= 3.0f) ++within3;
                // On a still clip the true corners do not move, so any motion between two reports
                // is jitter.
                if (truth.still && last) steps.push_back(ar::MeanCornerDistance(*corners, *last));
            }
        } else if (corners && measured && truth.marker != 0) {
            ++falseFinds;
        }
        // Stored even when nothing was reported. The next step is then skipped rather than
        // measured across the gap.
        last = corners;
    }
};

// What the frames go through before the tracker (and the peer) see them.
struct FramePath {
    int jpegQuality = 0;               // 0: none
    photos::PlainPipeline* peer = nullptr;  // also run on every frame, into `peerStats`
    ClipStats* peerStats = nullptr;
};

// Plays one clip through a fresh tracker and scores each frame. Options and settings are taken by
// value because both are adjusted below; the peer, if given, runs on the same frames and writes to
// its own statistics.
ClipStats RunClip(ar::SyntheticOptions options, ar::TrackerSettings settings, const FramePath& path = {}) {
    ClipStats stats;
    // Drawn between frames on this thread: on the one core the bench runs on, a drawing thread would
    // share the tracker's caches while it is measured.
    options.ahead = 0;
    ar::SyntheticSource source(options);
    std::string error;
    if (!source.Open(error)) {
        std::fprintf(stderr, "orbisto_bench_tracking: %s\n", error.c_str());
        std::exit(1);
    }
    // Keeps the search on this thread, where ThreadMs can count it.
    settings.synchronous = true;
    // The tracker gets the same field of view that the clip is drawn with.
    settings.horizontalFovDegrees = options.fov;
    ar::ImageTrackerCore tracker(settings);
    tracker.AddTarget("a", source.MarkerPicture(0));
    // The target finishes loading before the first frame, so neither the timings nor the valid
    // share include the load. FramesToLockOn measures that part instead.
    tracker.WaitForLoads(std::chrono::minutes(2));
    tracker.PollEvents();
    std::optional<ar::Corners> last, peerLast;
    while (std::optional<ar::CameraFrame> frame = source.NextFrame()) {
        // Done before the clock starts and written back into the frame, so the tracker and the
        // peer both receive the same compressed picture and neither pays for the compression.
        if (path.jpegQuality > 0) frame->image = Compressed(frame->image, path.jpegQuality);
        const double start = ThreadMs();
        const ar::FrameReport report = tracker.ProcessFrame(frame->image);
        const double ms = ThreadMs() - start;
        (report.detectionRan ? stats.detectMs : stats.trackMs).push_back(ms);
        const ar::GroundTruth& truth = *frame->truth;
        // One target was added, so the first entry is the only one of interest.
        const ar::TrackedTarget* tracked = report.tracked.empty() ? nullptr : &report.tracked.front();
        // Coasting corners still count towards a valid pose if they are close enough, but they are
        // flagged as not measured so that they cannot count as false finds.
        stats.Score(tracked ? std::optional(tracked->corners) : std::nullopt, truth, tracked && !tracked->coasting,
                    last);
        if (path.peer && path.peerStats) {
            // The peer has no tracking, so each of its frames goes into the detection times and
            // counts as measured. It keeps its own previous corners, because its gaps differ from
            // the tracker's.
            const double peerStart = ThreadMs();
            const std::optional<ar::Corners> found = path.peer->Find(ViewOf(frame->image));
            path.peerStats->detectMs.push_back(ThreadMs() - peerStart);
            path.peerStats->Score(found, truth, true, peerLast);
        }
    }
    return stats;
}

// Repeats the clip with seeds 1 to N, each with a new source and tracker, and pools the frames.
// Rows built from the same options and seeds therefore use the same clips.
ClipStats RunSeeds(const Config& config, ar::SyntheticOptions options, const ar::TrackerSettings& settings) {
    ClipStats all;
    for (int seed = 1; seed <= config.seeds; ++seed) {
        options.seed = static_cast<std::uint64_t>(seed);
        all.Add(RunClip(options, settings));
    }
    return all;
}

ar::SyntheticOptions Clip(const Config& config, int width, int height) {
    ar::SyntheticOptions o;
    o.size = {width, height};
    // A single segment that shows marker 0 for the whole clip, replacing the default script.
    o.script = {{0, 0, config.frames, false, false}};
    return o;
}

void TimingTable(const Config& config) {
    std::printf("### Time per frame (one core, synchronous)\n\n");
    std::printf(
        "| frame size | detection p50 | detection p95 | search, no marker p50 | tracking p50 | tracking p95 |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const auto& [w, h] : {std::pair{640, 480}, std::pair{1280, 720}}) {
        ar::SyntheticOptions moving = Clip(config, w, h);
        moving.speed = 5.0;
        ar::TrackerSettings detectEveryFrame;
        // With tracking off every frame is searched, so the detection columns get one sample per
        // frame rather than the few from a tracked clip.
        detectEveryFrame.track = false;
        const ClipStats detection = RunSeeds(config, moving, detectEveryFrame);
        ar::SyntheticOptions empty = moving;
        // Marker -1 means that no marker is shown. These clips are shorter, a fifth of the length
        // but at least 30 frames: 300 gives 60, and the quick run's 100 gives 30.
        empty.script = {{-1, 0, std::max(30, config.frames / 5), false, false}};
        const ClipStats search = RunSeeds(config, empty, detectEveryFrame);
        // Default settings, with tracking on. Only the times of frames without a search are
        // printed from this run, so the initial searches do not distort the tracking columns.
        const ClipStats tracking = RunSeeds(config, moving, ar::TrackerSettings{});
        std::printf("| %dx%d | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms |\n", w, h,
                    Percentile(detection.detectMs, 0.5), Percentile(detection.detectMs, 0.95),
                    Percentile(search.detectMs, 0.5), Percentile(tracking.trackMs, 0.5),
                    Percentile(tracking.trackMs, 0.95));
        // Each row takes a while to measure; flushing shows it at once even when the output is
        // redirected.
        std::fflush(stdout);
    }
    std::printf("\n");
}

// Runs all seeds with the default tracker settings and prints one row. The error columns cover
// reported frames only, and the valid share covers all frames in view.
void AccuracyRow(const Config& config, const std::string& label, const ar::SyntheticOptions& options) {
    const ClipStats s = RunSeeds(config, options, ar::TrackerSettings{});
    std::printf("| %s | %.3f px | %.3f px | %.1f%% | %d |\n", label.c_str(), Percentile(s.errors, 0.5),
                Percentile(s.errors, 0.9), s.ValidShare(), s.falseFinds);
    std::fflush(stdout);
}

void AccuracyTable(const Config& config) {
    std::printf("### Accuracy at 640x480 (corner error of tracked frames; valid: every corner within %.0f px)\n\n",
                kValidTolerance);
    std::printf("| clip | median corner error | p90 corner error | valid pose | false finds |\n");
    std::printf("|---|---|---|---|---|\n");
    ar::SyntheticOptions still = Clip(config, 640, 480);
    still.script[0].still = true;
    AccuracyRow(config, "still", still);
    for (double speed : {5.0, 10.0, 20.0, 35.0}) {
        ar::SyntheticOptions o = Clip(config, 640, 480);
        o.speed = speed;
        AccuracyRow(config, "speed " + std::to_string(static_cast<int>(speed)) + " px/frame", o);
    }
    // A label and the one change it makes to the common base clip. The lambdas capture nothing,
    // which is what lets them convert to plain function pointers.
    struct Variant {
        const char* label;
        void (*apply)(ar::SyntheticOptions&);
    };
    const Variant variants[] = {
        {"speed 10, blur 1.0 (full-frame exposure)", [](ar::SyntheticOptions& o) { o.blur = 1.0; }},
        {"speed 10, noise 8", [](ar::SyntheticOptions& o) { o.noise = 8.0; }},
        {"speed 10, tilt 50 deg", [](ar::SyntheticOptions& o) { o.tilt = 50.0; }},
        {"speed 10, scale 0.25 (small marker)", [](ar::SyntheticOptions& o) { o.scale = 0.25; }},
        {"speed 10, scale 1.0 (large marker)", [](ar::SyntheticOptions& o) { o.scale = 1.0; }},
        {"speed 10, light 0.5", [](ar::SyntheticOptions& o) { o.light = 0.5; }},
    };
    for (const Variant& v : variants) {
        ar::SyntheticOptions o = Clip(config, 640, 480);
        // The base speed is set before the variant is applied, so a variant could override it.
        o.speed = 10.0;
        v.apply(o);
        AccuracyRow(config, v.label, o);
    }
    // Built without Clip, because that would replace the default script whose events this row is
    // about. The length is therefore set through frames.
    ar::SyntheticOptions full;
    full.size = {640, 480};
    full.frames = config.frames;
    full.speed = 5.0;
    AccuracyRow(config, "default clip (occlusion, out of view, switch to B), speed 5", full);
    std::printf("\n");
}

// Noise and compression of the photo clips (on top of the clip's motion blur).
constexpr double kPhotoNoise = 3.0;
// The photo table's heading prints this constant and the noise level above, so the text follows
// the values.
constexpr int kPhotoJpeg = 80;

std::string Fixed(double value, int decimals) {
    char text[32];
    // Formats with a fixed number of decimals, so 12.3456 with three gives 12.346; std::to_string
    // would always print six.
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The marker is held as pixels but the background only as a path, because the clip options take a
// file for it.
struct PhotoClip {
    std::string label;
    ar::Image marker;
    std::filesystem::path background;
};

// Marker pictures cut from some photos, each over surfaces photographed in others.
std::vector<PhotoClip> PhotoClips(const Config& config) {
    std::string error;
    const std::filesystem::path folder = photos::PhotoFolder(error);
    if (folder.empty()) {
        // The reason is printed into the report itself, and the empty list then makes PhotoTable
        // skip its section.
        std::printf("(no photos: %s)\n\n", error.c_str());
        return {};
    }
    const std::vector<photos::Photo> all = photos::LoadPhotos(folder);
    // The two lists share no name, so a marker is never placed over the photo it was cut from.
    const char* markers[] = {"astronaut", "chelsea", "coffee", "LadyBird", "motorcycle_left"};
    const char* surfaces[] = {"Elephants", "gravel", "GreenMeadow", "Wood"};
    std::vector<PhotoClip> clips;
    for (const char* m : markers) {
        const auto picture = std::find_if(all.begin(), all.end(), [&](const photos::Photo& p) { return p.name == m; });
        // A missing photo drops its clips without stopping the run; the table heading states how
        // many clips remain.
        if (picture == all.end()) continue;
        // With every photo present this gives 5 x 4 = 20 clips, or 10 in a quick run, which uses
        // only the first two surfaces.
        for (std::size_t si = 0; si < std::size(surfaces) && !(config.quick && si >= 2); ++si) {
            const char* b = surfaces[si];
            std::filesystem::path background;
            // There is no early exit, so if both files exist the later extension, .png, is the one
            // used.
            for (const char* ext : {".jpg", ".png"}) {
                if (std::filesystem::exists(folder / (std::string(b) + ext)))
                    background = folder / (std::string(b) + ext);
            }
            if (background.empty()) continue;
            clips.push_back(
                {std::string(m) + " on " + b, photos::ToImage(photos::MarkerCrop(picture->rgb)), background});
        }
    }
    return clips;
}

ar::SyntheticOptions PhotoClipOptions(const PhotoClip& clip, double markerWidthShare, double speed, int frames) {
    ar::SyntheticOptions o;
    o.size = {1280, 720};
    o.markers = {clip.marker};
    o.backgroundFile = clip.background;
    // The scale relates the marker's longer side to the frame height, so a share of the frame
    // width has to be converted. A 4:3 marker has factor 1, and a quarter of 1280 px gives 320 /
    // 720 = 0.444. A 3:4 marker has factor 1.333 and needs 0.593 for the same width.
    const double longer = std::max(1.0, static_cast<double>(clip.marker.height) / clip.marker.width);
    o.scale = markerWidthShare * o.size.width * longer / o.size.height;
    o.speed = speed;
    o.script = {{0, 0, frames, false, false}};
    return o;
}

// Frames from the target's arrival (its load starts at frame 0, as when recognition answers) to the
// first frame it is tracked in, with detection on the worker and frames paced at the clip's rate:
// the app's own set-up. -1 when not tracked within the clip.
int FramesToLockOn(const ar::SyntheticOptions& options) {
    ar::SyntheticSource source(options);
    std::string error;
    if (!source.Open(error)) {
        std::fprintf(stderr, "orbisto_bench_tracking: %s\n", error.c_str());
        std::exit(1);
    }
    std::vector<ar::CameraFrame> frames;  // rendered ahead, so rendering does not eat into the pacing
    while (std::optional<ar::CameraFrame> frame = source.NextFrame()) frames.push_back(std::move(*frame));
    // Synchronous mode is left at its default here, unlike in RunClip, because the delay of the
    // background search is part of what is measured.
    ar::TrackerSettings settings;
    settings.horizontalFovDegrees = options.fov;
    ar::ImageTrackerCore tracker(settings);
    // Loading is deliberately not waited for: the frames start at once, and those that pass while
    // the target loads are part of the result.
    tracker.AddTarget("a", source.MarkerPicture(0));
    // The time between frames at the clip's rate; 30 frames per second would give about 33.3 ms.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.fps));
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Each frame has an absolute due time counted from the start, so one slow frame does not
        // push back the rest. A frame already overdue is processed immediately.
        std::this_thread::sleep_until(start + period * static_cast<int>(i));
        const ar::FrameReport report = tracker.ProcessFrame(frames[i].image);
        for (const ar::TrackedTarget& t : report.tracked) {
            // A report alone does not end the count. It must be measured in this frame and have
            // every corner within the tolerance, so a wrong find is not taken for a lock.
            if (!t.coasting && frames[i].truth &&
                ar::MaxCornerDistance(t.corners, frames[i].truth->corners) <= kValidTolerance) {
                return static_cast<int>(i);
            }
        }
    }
    return -1;
}

ar::SyntheticOptions StillPhotoClip(const PhotoClip& clip, double markerWidthShare, int frames) {
    ar::SyntheticOptions o = PhotoClipOptions(clip, markerWidthShare, 0.0, frames);
    // Speed 0 alone is not enough: the fourth value marks the segment as still, and Score records
    // steps only for frames whose truth carries that mark.
    o.script = {{0, 0, frames, true, false}};
    return o;
}

void PhotoTable(const Config& config) {
    const std::vector<PhotoClip> clips = PhotoClips(config);
    if (clips.empty()) return;
    // Half the synthetic length but at least 60 frames: 300 gives 150, and the quick run's 100
    // gives 60.
    const int frames = std::max(60, config.frames / 2);
    std::printf(
        "### Photographed markers over photographed surfaces (1280x720, %zu clips of %d frames per row; motion blur "
        "0.3,\n"
        "### noise %.0f, JPEG %d; the plain pipeline searches every frame of the same clips; times: thread CPU per "
        "frame)\n\n",
        clips.size(), frames, kPhotoNoise, kPhotoJpeg);
    std::printf(
        "| marker width | lock-on median | lock-on p90 | never locked | speed | valid pose | within 3 px | plain: valid "
        "pose | tracking p50 | tracking p95 | plain p50 | false finds |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    const int lockFrames = 60;
    // The second table's rows and the notes are collected while the first table is printed, since
    // text in between would break up the Markdown table.
    std::string notes;
    std::string still;
    for (double share : {0.25, 0.5}) {
        std::vector<double> lockOn;
        int never = 0;
        std::string neverLabels;
        // For each speed a pair of statistics, first the tracker's and second the plain
        // pipeline's. They start empty and gather all clips of this marker width.
        std::vector<std::pair<double, std::pair<ClipStats, ClipStats>>> bySpeed;
        for (double speed : {10.0, 20.0}) bySpeed.push_back({speed, {}});
        ClipStats stillOurs, stillPeer;
        for (const PhotoClip& clip : clips) {
            // Lock-on uses its own short clip at speed 5, without the extra noise and compression
            // of the runs below.
            const int frame = FramesToLockOn(PhotoClipOptions(clip, share, 5.0, lockFrames));
            if (frame < 0) {
                ++never;
                neverLabels += (neverLabels.empty() ? "" : ", ") + clip.label;
            }
            // A clip that never locks enters as 60 frames instead of being dropped, which would
            // flatter the percentiles. Values of 10, 12 and never give a median of 12; the
            // separate column tells how many reached the limit.
            lockOn.push_back(frame < 0 ? lockFrames : frame);
            // The peer extracts the marker's features once here, outside its timed calls, and is
            // reused for every speed of this clip.
            photos::PlainPipeline peer(ViewOf(clip.marker));
            // Bound by reference, so the sums reach the entries in bySpeed; a copy would lose them
            // after each pass.
            for (auto& [speed, stats] : bySpeed) {
                ar::SyntheticOptions o = PhotoClipOptions(clip, share, speed, frames);
                o.noise = kPhotoNoise;
                // The peer's results go straight into the running total, while the tracker's come
                // back separately so that this clip's share can be logged before they are added.
                const ClipStats one = RunClip(o, ar::TrackerSettings{}, {kPhotoJpeg, &peer, &stats.second});
                if (config.verbose)
                    std::fprintf(stderr, "%s, %.2f, %.0f px/frame: valid %.1f%%\n", clip.label.c_str(), share, speed,
                                 one.ValidShare());
                stats.first.Add(one);
            }
            // The still clip is half as long as the moving ones, so 75 frames for 150. It uses the
            // same noise and compression, which are what make a motionless marker appear to
            // jitter.
            ar::SyntheticOptions o = StillPhotoClip(clip, share, frames / 2);
            o.noise = kPhotoNoise;
            const ClipStats one = RunClip(o, ar::TrackerSettings{}, {kPhotoJpeg, &peer, &stillPeer});
            if (config.verbose)
                std::fprintf(stderr, "%s, %.2f, still: valid %.1f%%\n", clip.label.c_str(), share, one.ValidShare());
            stillOurs.Add(one);
        }
        for (std::size_t i = 0; i < bySpeed.size(); ++i) {
            const auto& [speed, stats] = bySpeed[i];
            const ClipStats& ours = stats.first;
            const ClipStats& plain = stats.second;
            // The first four cells belong to the marker width and not to the speed, so they are
            // filled only in the first row of each width. The label handles just the two shares in
            // the loop's list.
            const std::string head =
                i == 0 ? std::to_string(static_cast<int>(share * 1280)) + " px (" + (share == 0.25 ? "0.25" : "0.50") +
                             " of the width) | " + Fixed(Percentile(lockOn, 0.5), 0) + " frames | " +
                             Fixed(Percentile(lockOn, 0.9), 0) + " frames | " + std::to_string(never)
                       : std::string(" | | | ");
            std::printf("| %s | %.0f px/frame | %.1f%% | %.1f%% | %.1f%% | %.2f ms | %.2f ms | %.2f ms | %d |\n",
                        head.c_str(), speed, ours.ValidShare(), ours.Within3Share(), plain.ValidShare(),
                        Percentile(ours.trackMs, 0.5), Percentile(ours.trackMs, 0.95), Percentile(plain.detectMs, 0.5),
                        ours.falseFinds);
        }
        // The high step percentile is shown beside the median because rare jumps stand out on a
        // still picture even when the typical step is tiny.
        still += "| " + std::to_string(static_cast<int>(share * 1280)) + " px | " +
                 Fixed(Percentile(stillOurs.errors, 0.5), 3) + " px | " + Fixed(Percentile(stillPeer.errors, 0.5), 3) +
                 " px | " + Fixed(Percentile(stillOurs.steps, 0.5), 3) + " px | " +
                 Fixed(Percentile(stillOurs.steps, 0.99), 3) + " px | " + Fixed(Percentile(stillPeer.steps, 0.5), 3) +
                 " px | " + Fixed(stillOurs.ValidShare(), 1) + "% | " + Fixed(stillPeer.ValidShare(), 1) + "% |\n";
        if (!neverLabels.empty())
            notes +=
                "Never locked at " + std::to_string(static_cast<int>(share * 1280)) + " px: " + neverLabels + ".\n";
        std::fflush(stdout);
    }
    // The notes follow the table after a blank line, which ends it in Markdown.
    std::printf("\n%s\n", notes.c_str());
    std::printf(
        "### Still photographed markers (same clips, the camera holding still; step: mean corner motion between "
        "consecutive frames)\n\n");
    std::printf(
        "| marker width | median corner error | plain: median corner error | step p50 | step p99 | plain: step p50 | "
        "valid pose | plain: valid pose |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n%s\n", still.c_str());
}

// Works on the calling thread, and threads created later inherit the restriction. The background
// worker in the lock-on runs therefore shares this one core with the frame loop.
void PinToOneCore() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpu = sched_getcpu();
    CPU_SET(cpu >= 0 ? cpu : 0, &set);
    sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv) {
    Config config;
    bool photosOnly = false;
    bool noPhotos = false;
    // Arguments apply from left to right and later ones win: "--quick --frames 50" runs 50 frames,
    // while "--frames 50 --quick" goes back to 100.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--photos-only") {
            photosOnly = true;
        } else if (arg == "--no-photos") {
            noPhotos = true;
        } else if (arg == "--verbose") {
            config.verbose = true;
        } else if (arg == "--quick") {
            config.frames = 100;
            config.seeds = 1;
            config.quick = true;
        } else if (arg == "--frames" && i + 1 < argc) {
            // Values that are too small or not numeric are raised to 10, so a clip always has some
            // frames to measure. The seed count below has a minimum of 1 for the same reason.
            config.frames = std::max(10, std::atoi(argv[++i]));
        } else if (arg == "--seeds" && i + 1 < argc) {
            config.seeds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::printf(
                "Usage: orbisto_bench_tracking [--quick] [--frames N] [--seeds N] [--photos-only | --no-photos] [--verbose]\n"
                "Synthetic clips of N frames (default 300) for each of N seeds (default 3); --quick: 100 x 1.\n"
                "Photo clips use $ORBISTO_PHOTO_DIR or scripts/fetch-photos.sh; --photos-only: just those,\n"
                "--no-photos: all but those.\n");
            return arg == "--help" ? 0 : 2;
        }
    }
    // One core: the tracker's own calls and the library's inner loops all on this thread.
    PinToOneCore();
    ar::LimitComputeThreads(1);
    // Only the frame and seed counts are filled in. The clip conditions are literal text and have
    // to be kept in step with the options that the synthetic clips run with.
    std::printf(
        "Tracking benchmark: %d frames x %d seeds per row, synthetic clips (blur 0.3, noise 2, light 0.15, tilt "
        "20)\n\n",
        config.frames, config.seeds);
    if (!photosOnly) {
        TimingTable(config);
        AccuracyTable(config);
    }
    if (!noPhotos) PhotoTable(config);
    return 0;
}

// The camera evaluation set: markers, classed camera views, view pairs, marker-free frames, distractors.
#include "realset/camera_set.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

#include "realset/photo_pool.h"
#include "realset/view_render.h"

namespace orbisto::realset {
namespace {

namespace fs = std::filesystem;

// Builds a labelled set of camera images from a folder of photographs, and serves distractor
// pictures one by one on request. BuildCameraSet splits the photo names into two halves, loads
// backgrounds, cuts markers, then renders class views, pair views and marker-free frames, each
// from backgrounds of its own half. Random choices come from generators seeded with a fixed or
// optional seed plus the item's name or index, not from a shared one, so the division of work
// among threads does not change the images. Views refer to markers by index, so the order in which
// markers are added matters. An unreadable photo ends the build with an error text.
constexpr int kMaxPhotoSide = 1600;
constexpr int kMaxDistractorPhotoSide = 2048;  // room for many distinct crops of the large wallpapers
constexpr double kDegree = CV_PI / 180.0;
constexpr double kTextureScale = 0.25;  // distractor crops are judged for detail on a quarter-size copy

// A null error means that the caller does not want the text, which is then dropped.
bool Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
}

std::string Stem(const std::string& file) {
    return fs::path(file).stem().string();
}

// The split: the names ordered by a fixed hash, the first half tunes, the rest checks. Depends on
// nothing but the names, so no option or seed moves a photo from one half to the other.
std::map<std::string, Half> Split(std::vector<std::string> names, std::string_view salt) {
    // Equal hashes fall back to the name, so the order is total and does not depend on the order
    // of the input. The salt lets a name rank differently in each pool.
    std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const auto ha = StableHash(std::string(salt) + a);
        const auto hb = StableHash(std::string(salt) + b);
        return ha != hb ? ha < hb : a < b;
    });
    std::map<std::string, Half> out;
    // With an odd count the check half gets the extra name: of 5, two tune and three check. The
    // halves go by rank, so adding a name can move a neighbour: a b | c d becomes x a | b c d when
    // x sorts first, and b changes sides.
    for (std::size_t i = 0; i < names.size(); ++i) out[names[i]] = i < names.size() / 2 ? Half::Tuning : Half::Check;
    return out;
}

// The arithmetic wraps in unsigned integers, which is well defined. Both multipliers are odd, so
// for one name different values of k, or of seed, below 2^32 give different results.
std::uint32_t Seed(std::uint32_t seed, std::string_view what, std::size_t k = 0) {
    return StableHash(what) ^ (seed * 2654435761u) ^ static_cast<std::uint32_t>(k * 40503u + 1u);
}

// A print-like crop: of a few random rectangles, the one with the most detail (people choose
// pictures with detail as markers), its longer side 480..720 px, enlarged at most 1.5 times.
cv::Mat CutMarker(const cv::Mat& photo, Random& rnd) {
    cv::Rect best;
    double best_texture = -1.0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const double side = rnd.Uniform(0.55, 0.85) * std::min(photo.cols, photo.rows);
        const double aspect = rnd.Uniform(0.7, 1.45);
        // Multiplying and dividing by the root of the aspect keeps the area at side squared. A
        // side of 840 and an aspect of 1.44 give 1008 x 700. The upper clamp is needed because
        // 0.85 * sqrt(1.45) is about 1.02 of the shorter side. The lower one requires a photo of
        // at least 64 px each way.
        const int w = std::clamp(static_cast<int>(side * std::sqrt(aspect)), 64, photo.cols);
        const int h = std::clamp(static_cast<int>(side / std::sqrt(aspect)), 64, photo.rows);
        const cv::Rect r(rnd.Int(0, photo.cols - w), rnd.Int(0, photo.rows - h), w, h);
        const double t = Texture(photo(r));
        // Starting at -1 lets a flat rectangle that scores 0 still be chosen, and the strict
        // comparison keeps the earlier of two equals.
        if (t > best_texture) {
            best_texture = t;
            best = r;
        }
    }
    // The clone has its own pixels, so resizing in place neither writes into the photo nor keeps
    // its whole buffer alive.
    cv::Mat crop = photo(best).clone();
    const double longer = std::max(crop.cols, crop.rows);
    // The enlargement limit wins over the drawn size: a crop of 300 px ends at 450 at most, below
    // the usual 480. One of 1000 px with a draw of 600 is shrunk by 0.6.
    const double target = std::min(rnd.Uniform(480.0, 720.0), longer * 1.5);
    const double f = target / longer;
    cv::resize(crop, crop, cv::Size(), f, f, f < 1.0 ? cv::INTER_AREA : cv::INTER_CUBIC);
    return crop;
}

// The name has the form "package:file", which BuildCameraSet takes apart again to find the half of
// the photo.
struct Background {
    std::string name;
    cv::Mat pixels;
};

// How one class of view is taken; the base is a steady, nearly square-on look at a marker that
// spans 0.4 of the frame width.
struct Shot {
    double width_share = 0.4;
    double tilt = 0.0;  // radians
    double spin = 0.0;
    double occlusion = 0.0;
    double gain = 1.0;
    double shade = 0.15;
    double blur = 0.5;
    double motion = 0.0;  // px
    double noise = 2.0;
    int jpeg = 92;
};

// Draws the same five base values for each class, in the same order, then overrides what the class
// is about. A width class therefore still has up to 10 degrees of tilt, and Jpeg30 differs from
// the base in its quality alone.
Shot ShotFor(ViewClass c, Random& rnd) {
    Shot s;
    s.tilt = rnd.Uniform(0.0, 10.0) * kDegree;
    s.spin = rnd.Uniform(-10.0, 10.0) * kDegree;
    s.gain = rnd.Uniform(0.85, 1.15);
    s.blur = rnd.Uniform(0.3, 0.8);
    s.noise = rnd.Uniform(1.0, 3.0);
    switch (c) {
        case ViewClass::Tilt30:
            s.tilt = 30.0 * kDegree;
            break;
        case ViewClass::Tilt45:
            s.tilt = 45.0 * kDegree;
            break;
        case ViewClass::Tilt60:
            s.tilt = 60.0 * kDegree;
            // At 0.4 the tilted direction would shrink to 0.2 of the frame width; starting from
            // 0.5 leaves 0.25.
            s.width_share = 0.5;  // foreshortening halves it across the axis
            break;
        case ViewClass::Width25:
            s.width_share = 0.25;
            break;
        case ViewClass::Width15:
            s.width_share = 0.15;
            break;
        case ViewClass::Width10:
            s.width_share = 0.10;
            break;
        case ViewClass::Rotated:
            // Replaces the base spin of up to 10 degrees either way with a full circle.
            s.spin = rnd.Uniform(-CV_PI, CV_PI);
            break;
        case ViewClass::Jpeg30:
            s.jpeg = 30;
            break;
        case ViewClass::Blurred:
            s.motion = rnd.Uniform(6.0, 12.0);
            s.blur = rnd.Uniform(1.0, 1.5);
            break;
        case ViewClass::Dim:
            s.gain = rnd.Uniform(0.2, 0.33);
            s.noise = rnd.Uniform(4.0, 7.0);
            s.shade = 0.3;
            break;
        case ViewClass::Occluded30:
            s.occlusion = 0.3;
            break;
        // Pair views come from RenderPairViews, so this class adds nothing to the base shot.
        case ViewClass::Pair:
            break;
    }
    return s;
}

// Composes the scene first (background, marker, cover), then applies light, blur and noise, and
// encodes last, in the order a camera would meet them. All randomness comes from rnd in sequence,
// so adding or moving a draw changes everything drawn after it.
CameraView RenderClassView(const cv::Mat& marker, std::size_t index, Half half, ViewClass c,
                           const std::vector<const Background*>& backgrounds, cv::Size frame_size, Random& rnd) {
    const Shot shot = ShotFor(c, rnd);
    CameraView v;
    v.marker = index;
    v.view_class = c;
    v.half = half;
    v.width_share = shot.width_share;
    v.tilt_deg = shot.tilt / kDegree;
    const double focal = frame_size.width * 0.9;  // about 70 degrees across, a phone's main camera
    std::vector<cv::Point2f> corners = ProjectMarker(marker.size(), focal, shot.width_share * frame_size.width,
                                                     shot.spin, shot.tilt, rnd.Uniform(0.0, CV_PI));
    PlaceInFrame(corners, frame_size, rnd);
    const auto pick = [&]() -> const Background& {
        // The list must not be empty: the upper bound would become -1.
        return *backgrounds[static_cast<std::size_t>(rnd.Int(0, static_cast<int>(backgrounds.size()) - 1))];
    };
    const Background& background = pick();
    v.background = background.name;
    cv::Mat frame = BackgroundFrame(background.pixels, frame_size, rnd);
    const cv::Mat mask = PasteMarker(frame, marker, corners);
    // Drawn for all classes, even with an occlusion of 0, so the sequence of draws up to here does
    // not depend on the class. It can be the same photo as the background.
    const Background& cover = pick();
    // The value stored is the one Occlude reports, not the share that was asked for.
    v.occluded = Occlude(frame, mask, corners, shot.occlusion, cover.pixels, rnd);
    Light(frame, shot.gain, shot.shade, rnd);
    // Blur and noise are two separate calls so that motion blur can go between them; noise added
    // earlier would be smeared by it.
    Degrade(frame, shot.blur, 0.0, 0);
    if (shot.motion > 0.0) MotionBlur(frame, shot.motion, rnd.Uniform(0.0, CV_PI));
    Degrade(frame, 0.0, shot.noise, rnd.Next());
    v.jpeg = Encode(frame, shot.jpeg);
    // Flattened as x, y per corner, so corner 2 sits in slots 4 and 5. These are the same points
    // the marker was pasted with, so the label matches the pixels.
    for (std::size_t i = 0; i < 4; ++i) {
        v.corners[2 * i] = corners[i].x;
        v.corners[2 * i + 1] = corners[i].y;
    }
    return v;
}

// The pair's second photo as a camera would frame it: nearly filling the frame, turned a little and
// smaller in front of a background, or at an angle.
std::vector<CameraView> RenderPairViews(const cv::Mat& second, std::size_t index, Half half,
                                        const std::vector<const Background*>& backgrounds, cv::Size frame_size,
                                        Random& rnd) {
    struct Framing {
        double height_share;
        double angle_deg;
        int jpeg;
    };
    static constexpr Framing kFramings[] = {{0.95, 0.0, 90}, {0.75, 12.0, 85}, {0.55, -25.0, 80}};
    std::vector<CameraView> out;
    for (const auto& framing : kFramings) {
        const auto& background =
            *backgrounds[static_cast<std::size_t>(rnd.Int(0, static_cast<int>(backgrounds.size()) - 1))];
        cv::Mat frame = BackgroundFrame(background.pixels, frame_size, rnd);
        // The tighter of the height and width limits wins. For a 1600x1200 photo in a 1280x720
        // frame at 0.95, height gives 0.57 and width 0.76, so the zoom is 0.57.
        const double zoom = std::min(framing.height_share * frame_size.height / second.rows,
                                     0.95 * frame_size.width / second.cols);
        cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(second.cols / 2.0f, second.rows / 2.0f), framing.angle_deg, zoom);
        // The rotation keeps the photo's centre where it was; these shifts carry it to the frame's
        // centre. For a 1600 px wide photo in a 1280 px frame the shift is 640 - 800 = -160.
        m.at<double>(0, 2) += frame_size.width / 2.0 - second.cols / 2.0;
        m.at<double>(1, 2) += frame_size.height / 2.0 - second.rows / 2.0;
        cv::Mat warped;
        cv::Mat mask;
        cv::warpAffine(second, warped, m, frame_size, zoom < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
        // A white image warped the same way marks where the photo landed. Interpolation leaves
        // grey at its rim, and the threshold of 128 drops the pixels that are mostly black border.
        cv::warpAffine(cv::Mat(second.size(), CV_8UC1, cv::Scalar(255)), mask, m, frame_size, cv::INTER_LINEAR);
        warped.copyTo(frame, mask > 128);
        Degrade(frame, 0.6, 2.0, rnd.Next());
        CameraView v;
        v.marker = index;
        v.view_class = ViewClass::Pair;
        v.half = half;
        // The scaled width without the rotation: 0.57 * 1600 / 1280 is 0.7125. Corners and tilt
        // are not filled in for pair views.
        v.width_share = zoom * second.cols / frame_size.width;
        v.background = background.name;
        v.jpeg = Encode(frame, framing.jpeg);
        out.push_back(std::move(v));
    }
    return out;
}

// Runs `count` independent jobs on the machine's cores; each job writes only its own slot.
template <typename Job>
void InParallel(std::size_t count, Job job) {
    // hardware_concurrency may return 0, which the inner limits turn into one thread. Sixteen
    // cores are held to 8, three jobs use at most 3 threads, and a count of 0 starts none.
    const std::size_t threads =
        std::min<std::size_t>(count, std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            // Thread t takes every threads-th index from t on: with 3 threads, thread 1 does 1, 4,
            // 7. No index is shared, so no lock is needed. All threads call the same job object,
            // and a job has to report failure through its slot, as an exception leaving a thread
            // ends the program.
            for (std::size_t i = t; i < count; i += threads) job(i);
        });
    }
    for (auto& th : pool) th.join();
}

}  // namespace

const char* HalfName(Half half) {
    return half == Half::Tuning ? "tuning" : "check";
}

// These texts are also part of the seed of each class view, so rewording one changes the images
// rendered for that class.
const char* ViewClassName(ViewClass view_class) {
    switch (view_class) {
        case ViewClass::Tilt30:
            return "tilt 30";
        case ViewClass::Tilt45:
            return "tilt 45";
        case ViewClass::Tilt60:
            return "tilt 60";
        case ViewClass::Width25:
            return "width 25 %";
        case ViewClass::Width15:
            return "width 15 %";
        case ViewClass::Width10:
            return "width 10 %";
        case ViewClass::Rotated:
            return "any rotation";
        case ViewClass::Jpeg30:
            return "JPEG 30";
        case ViewClass::Blurred:
            return "blur";
        case ViewClass::Dim:
            return "dim light";
        case ViewClass::Occluded30:
            return "30 % occluded";
        case ViewClass::Pair:
            return "real pair";
    }
    return "?";
}

// Leaves out Pair, which needs a second photograph. The order here is the order of the views
// within a marker.
const std::vector<ViewClass>& RenderedClasses() {
    static const std::vector<ViewClass> classes = {
        ViewClass::Tilt30,  ViewClass::Tilt45, ViewClass::Tilt60,  ViewClass::Width25, ViewClass::Width15,
        ViewClass::Width10, ViewClass::Rotated, ViewClass::Jpeg30, ViewClass::Blurred, ViewClass::Dim,
        ViewClass::Occluded30};
    return classes;
}

// Returns nothing, with a text in error, when the frame is too small or a needed photo cannot be
// read; no partial set is handed out. set.markers and marker_pixels grow in step, so one index
// serves both.
std::optional<CameraSet> BuildCameraSet(const fs::path& folder, const CameraOptions& options, std::string* error) {
    const cv::Size frame_size(options.frame_width, options.frame_height);
    if (frame_size.width < 64 || frame_size.height < 64) {
        Fail(error, "frames must be at least 64x64");
        return std::nullopt;
    }
    const auto wanted = [&](Half h) { return !options.only || *options.only == h; };

    std::vector<std::string> marker_files;
    for (const auto& p : MarkerPool()) marker_files.push_back(p.file);
    std::vector<std::string> background_files;
    for (const auto& p : BackgroundPool()) background_files.push_back(p.file);
    std::vector<std::string> pair_names;
    for (const auto& p : ViewPairs()) pair_names.push_back(p.name);
    // The full pools are split before the choice of half and the limits apply. Splitting a
    // shortened list would move the boundary.
    const auto marker_half = Split(marker_files, "marker:");
    const auto background_half = Split(background_files, "background:");
    const auto pair_half = Split(pair_names, "pair:");

    // Photos are read on all cores at once; only the backgrounds that something is rendered onto.
    const bool render = options.views_per_class > 0 || options.marker_free > 0 || options.max_pairs != 0;
    std::vector<const PoolPhoto*> background_photos;
    for (const auto& p : BackgroundPool()) {
        if (render && wanted(background_half.at(p.file))) background_photos.push_back(&p);
    }
    std::vector<std::optional<cv::Mat>> loaded(background_photos.size());
    // A photo that fails leaves its slot empty. The loop below checks the slots in pool order, so
    // the photo named in the error does not depend on which thread finished first.
    InParallel(loaded.size(), [&](std::size_t i) { loaded[i] = LoadPhoto(folder / background_photos[i]->file, kMaxPhotoSide); });
    std::vector<Background> backgrounds;
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        if (!loaded[i]) {
            Fail(error, "cannot read the photograph " + (folder / background_photos[i]->file).string());
            return std::nullopt;
        }
        backgrounds.push_back({background_photos[i]->package + ":" + background_photos[i]->file, std::move(*loaded[i])});
    }
    // Returns pointers into backgrounds, which stay valid because that vector does not grow after
    // this point.
    auto backgrounds_of = [&](Half h) {
        std::vector<const Background*> out;
        for (const auto& b : backgrounds) {
            // Cuts at the first colon, so a file name may contain one but a package name must not.
            const std::string file = b.name.substr(b.name.find(':') + 1);
            if (background_half.at(file) == h) out.push_back(&b);
        }
        return out;
    };

    CameraSet set;
    std::vector<cv::Mat> marker_pixels;
    struct PairJob {
        std::size_t marker;
        cv::Mat second;
        Half half;
    };
    std::vector<PairJob> pair_jobs;
    std::map<Half, int> taken;
    std::vector<const PoolPhoto*> marker_photos;
    for (const auto& p : MarkerPool()) {
        const Half half = marker_half.at(p.file);
        if (!wanted(half)) continue;
        // The limit counts for each half separately: 10 allows ten tuning and ten check markers.
        // Zero or less means no limit.
        if (options.max_markers > 0 && taken[half] >= options.max_markers) continue;
        ++taken[half];
        marker_photos.push_back(&p);
    }
    std::vector<std::optional<cv::Mat>> crops(marker_photos.size());
    InParallel(crops.size(), [&](std::size_t i) {
        auto photo = LoadPhoto(folder / marker_photos[i]->file, kMaxPhotoSide);
        if (!photo) return;
        // Seeded by file name, so a marker's crop stays the same when the limit or the choice of
        // half changes.
        Random rnd(Seed(options.seed, "marker:" + marker_photos[i]->file));
        crops[i] = CutMarker(*photo, rnd);
    });
    for (std::size_t i = 0; i < crops.size(); ++i) {
        const PoolPhoto& p = *marker_photos[i];
        if (!crops[i]) {
            Fail(error, "cannot read the photograph " + (folder / p.file).string());
            return std::nullopt;
        }
        cv::Mat crop = std::move(*crops[i]);
        // Encoding and reading the size must come before the move below, which empties crop.
        set.markers.push_back(
            {Stem(p.file), p.package + ":" + p.file, marker_half.at(p.file), Encode(crop, 0), crop.cols, crop.rows});
        marker_pixels.push_back(std::move(crop));
    }
    std::map<Half, int> pairs_taken;
    for (const auto& pair : ViewPairs()) {
        const Half half = pair_half.at(pair.name);
        if (!wanted(half)) continue;
        // Unlike max_markers, 0 here means no pairs at all, and a negative value means no limit.
        if (options.max_pairs >= 0 && pairs_taken[half] >= options.max_pairs) continue;
        ++pairs_taken[half];
        auto first = LoadPhoto(folder / pair.first.file, kMaxPhotoSide);
        auto second = LoadPhoto(folder / pair.second.file, kMaxPhotoSide);
        if (!first || !second) {
            Fail(error, "cannot read the view pair " + pair.name + " in " + folder.string());
            return std::nullopt;
        }
        const auto* b = pair.marker_box;
        // The box holds x, y, width and height as fractions of the photo: 0.25, 0.125, 0.5, 0.75
        // of 1600x1200 become 400, 150, 800, 900. The intersection below trims a box that reaches
        // past the edge.
        const cv::Rect box(static_cast<int>(b[0] * first->cols), static_cast<int>(b[1] * first->rows),
                           static_cast<int>(b[2] * first->cols), static_cast<int>(b[3] * first->rows));
        cv::Mat crop = (*first)(box & cv::Rect(0, 0, first->cols, first->rows)).clone();
        const double longer = std::max(crop.cols, crop.rows);
        // Only shrinks: 800x900 becomes 640x720, while smaller crops keep their size.
        if (longer > 720) cv::resize(crop, crop, cv::Size(), 720 / longer, 720 / longer, cv::INTER_AREA);
        // The size is read before the marker is added, so it is the index that the marker is about
        // to get. The two pushes must stay in this order.
        pair_jobs.push_back({set.markers.size(), std::move(*second), half});
        set.markers.push_back({Stem(pair.first.file), pair.first.package + ":" + pair.first.file, half,
                               Encode(crop, 0), crop.cols, crop.rows});
        marker_pixels.push_back(std::move(crop));
    }

    // Views of the markers cut from marker photos (the pair markers are seen in their pair only).
    struct ViewJob {
        std::size_t marker;
        ViewClass view_class;
        int k;
    };
    std::vector<ViewJob> jobs;
    for (std::size_t m = 0; m < set.markers.size(); ++m) {
        const bool pair_marker = std::any_of(pair_jobs.begin(), pair_jobs.end(),
                                             [&](const PairJob& j) { return j.marker == m; });
        if (pair_marker) continue;
        for (const ViewClass c : RenderedClasses()) {
            // The eleven classes multiply quickly: 40 markers with 2 views per class make 880
            // jobs.
            for (int k = 0; k < options.views_per_class; ++k) jobs.push_back({m, c, k});
        }
    }
    std::vector<CameraView> rendered(jobs.size());
    InParallel(jobs.size(), [&](std::size_t i) {
        const auto& job = jobs[i];
        const auto& marker = set.markers[job.marker];
        // The seed uses the marker, the class and k, not the job number. Raising views_per_class
        // from 2 to 3 leaves the views with k of 0 and 1 as they were.
        Random rnd(Seed(options.seed, "view:" + marker.name + ":" + ViewClassName(job.view_class),
                        static_cast<std::size_t>(job.k)));
        rendered[i] = RenderClassView(marker_pixels[job.marker], job.marker, marker.half, job.view_class,
                                      backgrounds_of(marker.half), frame_size, rnd);
    });
    set.views = std::move(rendered);
    for (const auto& job : pair_jobs) {
        // One generator serves all three framings of a pair, so their order affects the
        // backgrounds and the noise. Pair views follow all class views in the set.
        Random rnd(Seed(options.seed, "pair:" + set.markers[job.marker].name));
        for (auto& v : RenderPairViews(job.second, job.marker, job.half, backgrounds_of(job.half), frame_size, rnd)) {
            set.views.push_back(std::move(v));
        }
    }

    for (const Half half : {Half::Tuning, Half::Check}) {
        if (!wanted(half)) continue;
        const auto pool = backgrounds_of(half);
        // An empty pool must be skipped, as the frames below take their background modulo its
        // size.
        if (pool.empty()) continue;
        std::vector<MarkerFreeFrame> frames(static_cast<std::size_t>(std::max(0, options.marker_free)));
        InParallel(frames.size(), [&](std::size_t i) {
            // Goes round the pool: 10 frames over 4 backgrounds use the first two three times and
            // the others twice. The index in the seed gives repeats of one background different
            // random draws.
            const Background& b = *pool[i % pool.size()];
            Random rnd(Seed(options.seed, "free:" + b.name, i));
            frames[i] = {b.name, half, MarkerFreeShot(b.pixels, frame_size, rnd)};
        });
        for (auto& f : frames) set.marker_free.push_back(std::move(f));
    }
    return set;
}

// Decodes a camera frame, shrinks it if its longer side exceeds longest_side, and encodes it
// again. Nothing is enlarged, and a limit of 0 or less keeps the size. With a limit of 640,
// 1280x720 becomes 640x360. A very thin frame keeps at least 1 px: 2000x1 would otherwise round to
// a height of 0. Data that does not decode gives an empty result.
std::vector<std::uint8_t> SendFrame(const std::vector<std::uint8_t>& camera_jpeg, int longest_side, int jpeg_quality) {
    const cv::Mat frame = cv::imdecode(camera_jpeg, cv::IMREAD_COLOR);
    if (frame.empty()) return {};
    cv::Mat sent = frame;
    const int longer = std::max(frame.cols, frame.rows);
    if (longest_side > 0 && longer > longest_side) {
        const double f = static_cast<double>(longest_side) / longer;
        cv::resize(frame, sent,
                   cv::Size(std::max(1, static_cast<int>(std::lround(frame.cols * f))),
                            std::max(1, static_cast<int>(std::lround(frame.rows * f)))),
                   0, 0, cv::INTER_AREA);
    }
    return Encode(sent, jpeg_quality);
}

// Checks that each file exists but decodes nothing; that waits for Loaded. A file that exists but
// is not a readable image therefore passes here and later yields empty crops.
std::optional<DistractorSource> DistractorSource::Open(const fs::path& folder, std::string* error) {
    DistractorSource source;
    for (const auto& p : DistractorPool()) {
        std::error_code ec;
        if (!fs::is_regular_file(folder / p.file, ec)) {
            Fail(error, "cannot read the distractor photograph " + (folder / p.file).string());
            return std::nullopt;
        }
        // Held by pointer because a photo contains a once_flag, which can be neither copied nor
        // moved, while the list has to grow.
        auto photo = std::make_unique<Photo>();
        photo->name = p.package + ":" + p.file;
        photo->path = folder / p.file;
        source.photos_.push_back(std::move(photo));
    }
    return source;
}

// Indices wrap around, so with 30 photos index 31 is photo 1; at least one photo is required.
// Threads that ask for the same photo wait for a single decode, while others can load different
// photos. A failed load also counts as done: it is not tried again, and pixels stays empty.
const DistractorSource::Photo& DistractorSource::Loaded(std::size_t i) const {
    Photo& photo = *photos_[i % photos_.size()];
    std::call_once(photo.loaded, [&] {
        auto pixels = LoadPhoto(photo.path, kMaxDistractorPhotoSide);
        if (!pixels) return;
        photo.pixels = std::move(*pixels);
        cv::resize(photo.pixels, photo.small, cv::Size(), kTextureScale, kTextureScale, cv::INTER_AREA);
    });
    return photo;
}

// The index picks the photo and seeds the draws, so one index gives the same picture in any order
// of calls or from any thread. Indices a whole pool apart share a photo but draw their rectangles
// separately. The source name is set even when the photo cannot be decoded.
cv::Mat DistractorSource::Crop(std::size_t i, std::string* source) const {
    const Photo& photo = Loaded(i);
    if (source != nullptr) *source = photo.name;
    const cv::Mat& pixels = photo.pixels;
    if (pixels.empty()) return {};
    // The seed is a constant, so the distractors do not change with the seed in CameraOptions.
    Random rnd(Seed(0x5eed, "distractor", i));
    cv::Rect best;
    double best_texture = -1.0;
    // Half of the drawn sides fall below sqrt(0.12 * 0.9), about 0.33 of the shorter side; an even
    // spread would have its middle at 0.51.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Sides spread evenly in the logarithm: as many small details as whole views.
        const double side = std::exp(rnd.Uniform(std::log(0.12), std::log(0.9))) * std::min(pixels.cols, pixels.rows);
        const double aspect = rnd.Uniform(0.65, 1.55);
        // The upper clamp matters for large, elongated draws: 0.9 * sqrt(1.55) is about 1.12 of
        // the shorter side.
        const int w = std::clamp(static_cast<int>(side * std::sqrt(aspect)), 48, pixels.cols);
        const int h = std::clamp(static_cast<int>(side / std::sqrt(aspect)), 48, pixels.rows);
        const cv::Rect r(rnd.Int(0, pixels.cols - w), rnd.Int(0, pixels.rows - h), w, h);
        // Judged on the small copy: a crop's detail is what matters, not its finest pixels.
        const cv::Rect s(static_cast<int>(r.x * kTextureScale), static_cast<int>(r.y * kTextureScale),
                         std::max(8, static_cast<int>(r.width * kTextureScale)),
                         std::max(8, static_cast<int>(r.height * kTextureScale)));
        // The score comes from s, but r is what gets cut: x 400 and width 200 in the photo are x
        // 100 and width 50 on the small copy.
        const double t = Texture(photo.small(s & cv::Rect(0, 0, photo.small.cols, photo.small.rows)));
        if (t > best_texture) {
            best_texture = t;
            best = r;
        }
    }
    cv::Mat crop;
    const double target = rnd.Uniform(360.0, 720.0);
    // Brings the longer side to 360..720 px with no limit on enlargement: 120 px with a target of
    // 480 is scaled by 4.
    const double f = target / std::max(best.width, best.height);
    // Writes into a new image, so the loaded photo, which other threads may be reading, stays
    // unchanged.
    cv::resize(pixels(best), crop, cv::Size(), f, f, f < 1.0 ? cv::INTER_AREA : cv::INTER_CUBIC);
    return crop;
}

// An empty result means that the photo behind this index could not be decoded, so callers have to
// check for it.
std::vector<std::uint8_t> DistractorSource::Picture(std::size_t i) const {
    const cv::Mat crop = Crop(i);
    return crop.empty() ? std::vector<std::uint8_t>{} : Encode(crop, 92);
}

}  // namespace orbisto::realset

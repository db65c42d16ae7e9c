// An evaluation set built from real photographs: crops as markers, camera-like views of them rendered
// into other photographs, an independently taken pair of one scene, and views without any marker.
#include "realset/real_set.h"
#include "realset/view_render.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <system_error>

namespace orbisto::realset {
namespace {

namespace fs = std::filesystem;

// This limit works together with the 900-pixel test in BuildRealSet, which sees photos after
// scaling. A 3840x2160 wallpaper becomes 1600x900 and just counts as large; with a lower limit it
// would yield a single crop whatever crops_per_photo says.
constexpr int kMaxPhotoSide = 1600;  // larger wallpapers are scaled down once on load

// Always returns false, so a bool function can record the reason and fail in one statement.
// Functions returning an optional ignore the result and return nullopt themselves. A null error
// pointer just drops the text.
bool Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
}

// What a view of each difficulty may do to the marker.
struct Damage {
    Range scale;      // marker's longer side over the frame's short side
    double max_tilt;  // degrees between the marker's normal and the camera axis
    Range occlusion;  // share of the marker covered
    Range blur;       // Gaussian sigma in pixels
    Range noise;      // grey levels
    // Drawn anew for each view and handed to Light, whereas shade goes there as one fixed value
    // per difficulty.
    Range gain;
    double shade;  // strength of a light gradient across the frame, 0..1
    Range jpeg;    // quality
};

// The values are matched to the fields of Damage by position. Swapping two Range fields would
// still compile and silently change the damage, so keep both tables in step with the struct, and
// with the limits quoted beside Difficulty in the header.
constexpr Damage kModerate{{0.45, 1.0}, 30.0, {0.0, 0.12}, {0.0, 1.0}, {0.0, 4.0}, {0.75, 1.2}, 0.15, {70, 95}};
constexpr Damage kHard{{0.3, 1.0}, 45.0, {0.1, 0.3}, {0.5, 2.0}, {2.0, 10.0}, {0.5, 1.4}, 0.45, {40, 80}};

// A print-like crop: of a few random rectangles, the one with the most texture (people choose
// pictures with detail as markers), scaled so that its longer side is 360..720 pixels.
cv::Mat CutMarker(const cv::Mat& photo, Random& rnd) {
    cv::Rect best;
    // Starts below zero so that a flat rectangle scoring 0 still replaces the empty initial one.
    double best_texture = -1.0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const double side = rnd.Uniform(0.45, 0.75) * std::min(photo.cols, photo.rows);
        // Multiplying one side by the root of the aspect and dividing the other by it keeps the
        // area at side * side. With side 600 and aspect 1.44 the crop is 720x500.
        const double aspect = rnd.Uniform(0.65, 1.55);
        // The upper bound is only a guard, as 0.75 * sqrt(1.55) is about 0.93 of the shorter side.
        // The photo must measure at least 64 pixels each way, because std::clamp needs its low
        // bound not to exceed its high one.
        const int w = std::clamp(static_cast<int>(side * std::sqrt(aspect)), 64, photo.cols);
        const int h = std::clamp(static_cast<int>(side / std::sqrt(aspect)), 64, photo.rows);
        const cv::Rect r(rnd.Int(0, photo.cols - w), rnd.Int(0, photo.rows - h), w, h);
        const double t = Texture(photo(r));
        if (t > best_texture) {
            best_texture = t;
            best = r;
        }
    }
    // A sub-rectangle of a cv::Mat shares the photo's pixels. The clone detaches it, so that
    // resizing in place can't write into a photo that further crops are cut from.
    cv::Mat crop = photo(best).clone();
    const double target = rnd.Uniform(360.0, 720.0);
    const double f = target / std::max(crop.cols, crop.rows);
    // Area averaging avoids aliasing when shrinking, and cubic interpolation is smoother when
    // enlarging. A 900x600 crop with target 450 gets f = 0.5 and ends as 450x300.
    cv::resize(crop, crop, cv::Size(), f, f, f < 1.0 ? cv::INTER_AREA : cv::INTER_CUBIC);
    return crop;
}

// The corners run (0,0), (w,0), (w,h), (0,h) in marker terms. RenderView pairs them by index with
// its own source corners, so another order would twist or mirror the marker.
struct Placement {
    std::vector<cv::Point2f> corners;
    double tilt_deg = 0.0;
};

// A pinhole camera looking at the marker: in-plane rotation, then a tilt about a random axis in the
// marker's plane, at the distance that makes its longer side `scale` of the frame's short side.
Placement Place(cv::Size marker, cv::Size frame, double scale, double max_tilt, Random& rnd) {
    const double shorter = std::min(frame.width, frame.height);
    const double spin = rnd.Uniform(-CV_PI, CV_PI);
    const double tilt = rnd.Uniform(0.0, max_tilt) * CV_PI / 180.0;
    const double axis = rnd.Uniform(0.0, CV_PI);
    Placement p;
    p.tilt_deg = tilt * 180.0 / CV_PI;
    // Both lengths derive from the frame's shorter side, so the geometry follows the frame size. A
    // 640x480 frame with scale 0.5 passes 576 and 240.
    p.corners = ProjectMarker(marker, shorter * 1.2, shorter * scale, spin, tilt, axis);
    // Works on the corners in place, so it has to come after the projection and before they are
    // returned.
    PlaceInFrame(p.corners, frame, rnd);
    return p;
}

// Settles the geometry first, then lays the warped marker over a background, covers part of it,
// changes the light, blurs and adds noise, and compresses last, much as damage builds up in a real
// camera. The backgrounds must not be empty, since an index is drawn from them twice.
View RenderView(const cv::Mat& marker, std::size_t index, Difficulty difficulty,
                const std::vector<cv::Mat>& backgrounds, cv::Size frame_size, Random& rnd) {
    // Anything but Hard gets the moderate limits, so Pair must not be passed here; those views
    // come from PairViews.
    const Damage& d = difficulty == Difficulty::Hard ? kHard : kModerate;
    View v;
    v.marker = index;
    v.difficulty = difficulty;
    v.width = frame_size.width;
    v.height = frame_size.height;
    v.scale = rnd.In(d.scale);
    const Placement place = Place(marker.size(), frame_size, v.scale, d.max_tilt, rnd);
    v.tilt_deg = place.tilt_deg;

    // Shrink the marker first to about twice its size in the frame: a camera's optics average, a
    // plain warp would alias.
    cv::Mat source = marker;
    double factor = 1.0;
    // The marker's longer side in frame pixels before tilt. At scale 0.45 in a 640x480 frame it is
    // 216, so a 720-pixel marker is first shrunk by 0.6 to 432. At scale 1.0 twice the size is
    // 960, and the same marker stays as it is.
    const double shown = v.scale * std::min(frame_size.width, frame_size.height);
    if (shown * 2.0 < std::max(marker.cols, marker.rows)) {
        factor = shown * 2.0 / std::max(marker.cols, marker.rows);
        cv::resize(marker, source, cv::Size(), factor, factor, cv::INTER_AREA);
    }
    // Uses the size of the shrunk source, not of the marker. With the marker's own size, the
    // transform would draw a shrunk picture too small for the recorded corners.
    const std::vector<cv::Point2f> from = {{0, 0},
                                           {static_cast<float>(source.cols), 0},
                                           {static_cast<float>(source.cols), static_cast<float>(source.rows)},
                                           {0, static_cast<float>(source.rows)}};
    const cv::Mat h = cv::getPerspectiveTransform(from, place.corners);
    cv::Mat frame = BackgroundFrame(
        backgrounds[static_cast<std::size_t>(rnd.Int(0, static_cast<int>(backgrounds.size()) - 1))], frame_size, rnd);
    cv::Mat warped;
    cv::Mat mask;
    cv::warpPerspective(source, warped, h, frame_size, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    // A white image sent through the same transform marks where the marker landed. The warped
    // picture alone can't tell this, as black marker pixels look like the empty border.
    cv::warpPerspective(cv::Mat(source.size(), CV_8UC1, cv::Scalar(255)), mask, h, frame_size, cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT);
    // Edge pixels are blended with the black border. Keeping only those more than about half
    // covered limits the dark fringe around the marker.
    warped.copyTo(frame, mask > 128);
    const cv::Mat& texture =
        backgrounds[static_cast<std::size_t>(rnd.Int(0, static_cast<int>(backgrounds.size()) - 1))];
    v.occluded = Occlude(frame, mask > 128, place.corners, rnd.In(d.occlusion), texture, rnd);
    Light(frame, rnd.In(d.gain), d.shade, rnd);
    Degrade(frame, rnd.In(d.blur), rnd.In(d.noise), rnd.Next());
    // The cast drops the fraction, so a drawn quality of 94.9 encodes at 94.
    v.jpeg = Encode(frame, static_cast<int>(rnd.In(d.jpeg)));
    for (std::size_t i = 0; i < 4; ++i) {
        v.corners[2 * i] = place.corners[i].x;
        v.corners[2 * i + 1] = place.corners[i].y;
    }
    return v;
}

// The second photograph of the scene, as a camera would frame it: whole, a little rotated, or
// smaller in front of another photograph.
std::vector<View> PairViews(const cv::Mat& other, std::size_t index, const std::vector<cv::Mat>& backgrounds,
                            cv::Size frame_size, Random& rnd) {
    std::vector<View> out;
    // The largest scale at which the whole photo fits. A 1000x500 photo in a 640x480 frame gets
    // min(0.64, 0.96) = 0.64 and shows as 640x320.
    const double fit = std::min(static_cast<double>(frame_size.width) / other.cols,
                                static_cast<double>(frame_size.height) / other.rows);
    const struct {
        double zoom;
        double angle;
        int quality;
    } shots[] = {{1.0, 0.0, 90}, {0.9, 12.0, 80}, {0.7, -25.0, 75}};
    for (const auto& shot : shots) {
        cv::Mat frame =
            BackgroundFrame(backgrounds[static_cast<std::size_t>(rnd.Int(0, static_cast<int>(backgrounds.size()) - 1))],
                            frame_size, rnd);
        const cv::Point2f centre(frame_size.width / 2.0f, frame_size.height / 2.0f);
        cv::Mat m =
            cv::getRotationMatrix2D(cv::Point2f(other.cols / 2.0f, other.rows / 2.0f), shot.angle, fit * shot.zoom);
        // The rotation matrix leaves the photo's centre where it was, so the difference between
        // the two centres is added. For that 1000x500 photo the shift is (-180, -10).
        m.at<double>(0, 2) += centre.x - other.cols / 2.0;
        m.at<double>(1, 2) += centre.y - other.rows / 2.0;
        cv::Mat warped;
        cv::Mat mask;
        cv::warpAffine(other, warped, m, frame_size, cv::INTER_AREA);
        cv::warpAffine(cv::Mat(other.size(), CV_8UC1, cv::Scalar(255)), mask, m, frame_size, cv::INTER_LINEAR);
        warped.copyTo(frame, mask > 128);
        Degrade(frame, 0.5, 2.0, rnd.Next());
        View v;
        v.marker = index;
        v.difficulty = Difficulty::Pair;
        v.width = frame_size.width;
        v.height = frame_size.height;
        // Here scale is the zoom of the whole second photo relative to the fitted size, not the
        // marker's size as in rendered views. Corners, tilt and occlusion keep their zero
        // defaults.
        v.scale = shot.zoom;
        v.jpeg = Encode(frame, shot.quality);
        out.push_back(std::move(v));
    }
    return out;
}

Negative RenderNegative(const cv::Mat& photo, const std::string& source, cv::Size frame_size, Random& rnd) {
    Negative n;
    n.source = source;
    n.width = frame_size.width;
    n.height = frame_size.height;
    n.jpeg = MarkerFreeShot(photo, frame_size, rnd);
    return n;
}

std::string Stem(const std::string& file) {
    return fs::path(file).stem().string();
}

}  // namespace

const char* DifficultyName(Difficulty difficulty) {
    switch (difficulty) {
        case Difficulty::Moderate:
            return "moderate";
        case Difficulty::Hard:
            return "hard";
        case Difficulty::Pair:
            return "pair";
    }
    // Reached only by a value outside the enum. Leaving out a default case lets the compiler warn
    // when a new difficulty has no name.
    return "?";
}

// The order fixes the marker indices and the sequence of random draws. BuildRealSet looks for
// "motorcycle_left.png" by name, so removing or renaming it also removes the pair views.
const std::vector<std::string>& MarkerPhotos() {
    static const std::vector<std::string> photos = {
        "astronaut.png", "chelsea.png", "coffee.png",          "rocket.jpg", "camera.png",
        "coins.png",     "hubble.jpg",  "motorcycle_left.png", "Dune.jpg",   "Elephants.jpg"};
    return photos;
}

// Must stay non-empty, because negatives pick a photo modulo its size, and must share no file with
// MarkerPhotos, or a frame meant to be marker-free could show a marker's scene.
const std::vector<std::string>& BackgroundPhotos() {
    // Soft, out-of-focus wallpapers are poor markers but ordinary things to point a camera at.
    static const std::vector<std::string> photos = {"brick.png",     "gravel.png",       "grass.png",
                                                    "page.png",      "Aqua.jpg",         "GreenMeadow.jpg",
                                                    "RainDrops.jpg", "YellowFlower.jpg", "GreenTraditional.jpg",
                                                    "Blinds.jpg",    "FreshFlower.jpg",  "LadyBird.jpg",
                                                    "Storm.jpg",     "TwoWings.jpg",     "Wood.jpg",
                                                    "Garden.jpg"};
    return photos;
}

std::optional<fs::path> PhotoFolder(std::string* error) {
    // An empty variable counts as unset. The folder is returned unchecked, so a wrong one only
    // shows when BuildRealSet fails to read a photo.
    if (const char* dir = std::getenv("ORBISTO_PHOTO_DIR"); dir != nullptr && *dir != '\0') return fs::path(dir);
    const std::string script = std::string(ORBISTO_REALSET_SOURCE_DIR) + "/scripts/fetch-photos.sh";
    // The quotes keep a path with spaces in one piece. Merging stderr puts the script's complaints
    // into the error text, but also means that nothing may be printed after the folder line.
    const std::string command = "'" + script + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        Fail(error, "cannot run " + script);
        return std::nullopt;
    }
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
    // Releasing the pointer first leaves this as the only pclose, which is needed for the exit
    // status; otherwise the deleter would close the stream again.
    const int status = pclose(pipe.release());
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    // Takes the text after the last newline: "fetching\n/cache", already trimmed at the end, gives
    // "/cache".
    const std::string last =
        output.substr(output.find_last_of('\n') == std::string::npos ? 0 : output.find_last_of('\n') + 1);
    std::error_code ec;
    if (status != 0 || last.empty() || !fs::is_directory(last, ec)) {
        Fail(error, "scripts/fetch-photos.sh failed: " + output);
        return std::nullopt;
    }
    return fs::path(last);
}

// Loads every photo before rendering anything, so a missing file fails early and no partial set is
// returned.
std::optional<RealSet> BuildRealSet(const fs::path& folder, const Options& options, std::string* error) {
    const cv::Size frame_size(options.frame_width, options.frame_height);
    if (frame_size.width < 64 || frame_size.height < 64) {
        Fail(error, "frames must be at least 64x64");
        return std::nullopt;
    }
    std::map<std::string, cv::Mat> photos;
    auto load = [&](const std::string& name) {
        auto photo = LoadPhoto(folder / name, kMaxPhotoSide);
        if (!photo) return Fail(error, "cannot read the photograph " + (folder / name).string());
        photos[name] = std::move(*photo);
        return true;
    };
    for (const auto& name : MarkerPhotos()) {
        if (!load(name)) return std::nullopt;
    }
    for (const auto& name : BackgroundPhotos()) {
        if (!load(name)) return std::nullopt;
    }
    // The second photo of the pair is in neither list, so it is loaded on its own.
    if (!load("motorcycle_right.png")) return std::nullopt;
    std::vector<cv::Mat> backgrounds;
    // Copying a cv::Mat shares its pixels, so this list costs little memory, but drawing into an
    // entry would alter the photo in the map too.
    for (const auto& name : BackgroundPhotos()) backgrounds.push_back(photos[name]);

    // One generator feeds crops, views and negatives in turn. Changing a count such as
    // moderate_per_marker therefore changes the random draws of everything after it.
    Random rnd(options.seed);
    RealSet set;
    std::vector<cv::Mat> marker_images;
    std::optional<std::size_t> pair_marker;
    for (const auto& name : MarkerPhotos()) {
        const cv::Mat& photo = photos[name];
        const bool large = std::min(photo.cols, photo.rows) >= 900;
        const int crops = large ? options.crops_per_photo : 1;
        for (int c = 0; c < crops; ++c) {
            // Leaves only the inner loop; the remaining photos are still visited, but each stops
            // here at once.
            if (options.max_markers > 0 && static_cast<int>(set.markers.size()) >= options.max_markers) break;
            cv::Mat crop;
            if (name == "motorcycle_left.png" && c == 0) {
                // The middle of the scene, which the second photograph sees too.
                const cv::Rect middle(photo.cols / 5, photo.rows / 8, photo.cols * 3 / 5, photo.rows * 3 / 4);
                crop = photo(middle).clone();
                // Taken before the push, so it is the index this marker is about to get.
                pair_marker = set.markers.size();
            } else {
                crop = CutMarker(photo, rnd);
            }
            Marker m;
            m.name = Stem(name) + "#" + std::to_string(c);
            m.png = Encode(crop, 0);
            m.width = crop.cols;
            m.height = crop.rows;
            set.markers.push_back(std::move(m));
            // Pushed in step with set.markers, so index i means the same marker in both. The move
            // comes last because the crop's size is read just above.
            marker_images.push_back(std::move(crop));
        }
    }
    for (std::size_t i = 0; i < marker_images.size(); ++i) {
        for (int k = 0; k < options.moderate_per_marker; ++k) {
            set.views.push_back(RenderView(marker_images[i], i, Difficulty::Moderate, backgrounds, frame_size, rnd));
        }
        for (int k = 0; k < options.hard_per_marker; ++k) {
            set.views.push_back(RenderView(marker_images[i], i, Difficulty::Hard, backgrounds, frame_size, rnd));
        }
    }
    // Unset when max_markers ends the cutting before motorcycle_left.png, the eighth photo. With
    // one crop per photo, a limit of 5 gives no pair views.
    if (pair_marker) {
        for (auto& v : PairViews(photos["motorcycle_right.png"], *pair_marker, backgrounds, frame_size, rnd)) {
            set.views.push_back(std::move(v));
        }
    }
    for (int n = 0; n < options.negatives; ++n) {
        // Cycles through the backgrounds: 40 negatives over 16 photos use the first eight three
        // times and the others twice, each time with fresh draws.
        const auto& name = BackgroundPhotos()[static_cast<std::size_t>(n) % BackgroundPhotos().size()];
        set.negatives.push_back(RenderNegative(photos[name], Stem(name), frame_size, rnd));
    }
    return set;
}

}  // namespace orbisto::realset

// An evaluation set built from real photographs: crops as markers, camera-like views of them rendered
// into other photographs, an independently taken pair of one scene, and views without any marker.
#include "realset/real_set.h"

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

constexpr int kMaxPhotoSide = 1600;  // larger wallpapers are scaled down once on load

struct Range {
    double lo;
    double hi;
};

// What a view of each difficulty may do to the marker.
struct Damage {
    Range scale;      // marker's longer side over the frame's short side
    double max_tilt;  // degrees between the marker's normal and the camera axis
    Range occlusion;  // share of the marker covered
    Range blur;       // Gaussian sigma in pixels
    Range noise;      // grey levels
    Range gain;
    double shade;  // strength of a light gradient across the frame, 0..1
    Range jpeg;    // quality
};

constexpr Damage kModerate{{0.45, 1.0}, 30.0, {0.0, 0.12}, {0.0, 1.0}, {0.0, 4.0}, {0.75, 1.2}, 0.15, {70, 95}};
constexpr Damage kHard{{0.3, 1.0}, 45.0, {0.1, 0.3}, {0.5, 2.0}, {2.0, 10.0}, {0.5, 1.4}, 0.45, {40, 80}};

class Random {
public:
    explicit Random(std::uint32_t seed) : rng_(seed) {}
    double Uniform(double lo, double hi) {
        return lo + (hi - lo) * std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    }
    double In(Range r) { return Uniform(r.lo, r.hi); }
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    std::uint32_t Next() { return static_cast<std::uint32_t>(rng_()); }

private:
    std::mt19937 rng_;
};

bool Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
}

std::optional<cv::Mat> LoadPhoto(const fs::path& path) {
    cv::Mat photo = cv::imread(path.string(), cv::IMREAD_COLOR);
    if (photo.empty()) return std::nullopt;
    const int longer = std::max(photo.cols, photo.rows);
    if (longer > kMaxPhotoSide) {
        const double f = static_cast<double>(kMaxPhotoSide) / longer;
        cv::resize(photo, photo, cv::Size(), f, f, cv::INTER_AREA);
    }
    return photo;
}

std::vector<std::uint8_t> Encode(const cv::Mat& image, int jpeg_quality) {
    std::vector<std::uint8_t> out;
    if (jpeg_quality > 0) {
        cv::imencode(".jpg", image, out, {cv::IMWRITE_JPEG_QUALITY, jpeg_quality});
    } else {
        cv::imencode(".png", image, out);
    }
    return out;
}

double Texture(const cv::Mat& bgr) {
    cv::Mat grey;
    cv::Mat gx;
    cv::Mat gy;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    cv::Sobel(grey, gx, CV_32F, 1, 0);
    cv::Sobel(grey, gy, CV_32F, 0, 1);
    cv::Mat magnitude;
    cv::magnitude(gx, gy, magnitude);
    return cv::mean(magnitude)[0];
}

// A print-like crop: of a few random rectangles, the one with the most texture (people choose
// pictures with detail as markers), scaled so that its longer side is 360..720 pixels.
cv::Mat CutMarker(const cv::Mat& photo, Random& rnd) {
    cv::Rect best;
    double best_texture = -1.0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const double side = rnd.Uniform(0.45, 0.75) * std::min(photo.cols, photo.rows);
        const double aspect = rnd.Uniform(0.65, 1.55);
        const int w = std::clamp(static_cast<int>(side * std::sqrt(aspect)), 64, photo.cols);
        const int h = std::clamp(static_cast<int>(side / std::sqrt(aspect)), 64, photo.rows);
        const cv::Rect r(rnd.Int(0, photo.cols - w), rnd.Int(0, photo.rows - h), w, h);
        const double t = Texture(photo(r));
        if (t > best_texture) {
            best_texture = t;
            best = r;
        }
    }
    cv::Mat crop = photo(best).clone();
    const double target = rnd.Uniform(360.0, 720.0);
    const double f = target / std::max(crop.cols, crop.rows);
    cv::resize(crop, crop, cv::Size(), f, f, f < 1.0 ? cv::INTER_AREA : cv::INTER_CUBIC);
    return crop;
}

// A frame-sized piece of a background photograph, at a random zoom.
cv::Mat BackgroundFrame(const cv::Mat& photo, cv::Size frame, Random& rnd) {
    const double cover =
        std::max(static_cast<double>(frame.width) / photo.cols, static_cast<double>(frame.height) / photo.rows);
    const double zoom = cover * rnd.Uniform(1.0, 1.8);
    const int w = std::min(photo.cols, static_cast<int>(std::ceil(frame.width / zoom)));
    const int h = std::min(photo.rows, static_cast<int>(std::ceil(frame.height / zoom)));
    const cv::Rect r(rnd.Int(0, photo.cols - w), rnd.Int(0, photo.rows - h), w, h);
    cv::Mat out;
    cv::resize(photo(r), out, frame, 0, 0, cv::INTER_AREA);
    return out;
}

struct Placement {
    std::vector<cv::Point2f> corners;
    double tilt_deg = 0.0;
};

// A pinhole camera looking at the marker: in-plane rotation, then a tilt about a random axis in the
// marker's plane, at the distance that makes its longer side `scale` of the frame's short side.
Placement Place(cv::Size marker, cv::Size frame, double scale, double max_tilt, Random& rnd) {
    const double longer = std::max(marker.width, marker.height);
    const double hw = marker.width / longer / 2.0;
    const double hh = marker.height / longer / 2.0;
    const double focal = std::min(frame.width, frame.height) * 1.2;
    const double distance = focal / (std::min(frame.width, frame.height) * scale);
    const double spin = rnd.Uniform(-CV_PI, CV_PI);
    const double tilt = rnd.Uniform(0.0, max_tilt) * CV_PI / 180.0;
    const double axis = rnd.Uniform(0.0, CV_PI);
    const cv::Matx33d rz(std::cos(spin), -std::sin(spin), 0, std::sin(spin), std::cos(spin), 0, 0, 0, 1);
    // Rodrigues rotation about (cos axis, sin axis, 0).
    cv::Matx33d rt;
    cv::Rodrigues(cv::Vec3d(std::cos(axis) * tilt, std::sin(axis) * tilt, 0.0), rt);
    const cv::Matx33d r = rt * rz;
    const cv::Vec3d local[4] = {{-hw, -hh, 0}, {hw, -hh, 0}, {hw, hh, 0}, {-hw, hh, 0}};
    Placement p;
    p.tilt_deg = tilt * 180.0 / CV_PI;
    for (const auto& v : local) {
        const cv::Vec3d w = r * v + cv::Vec3d(0, 0, distance);
        p.corners.emplace_back(static_cast<float>(focal * w[0] / w[2]), static_cast<float>(focal * w[1] / w[2]));
    }
    // Anywhere in the frame where the outline fits; centred on an axis where it cannot.
    const cv::Rect2f box = cv::boundingRect(p.corners);
    auto offset = [&](float size, float lo, int limit) {
        const float room = static_cast<float>(limit) - size;
        return room > 0 ? static_cast<float>(rnd.Uniform(0.0, room)) - lo : room / 2.0f - lo;
    };
    const float dx = offset(box.width, box.x, frame.width);
    const float dy = offset(box.height, box.y, frame.height);
    for (auto& c : p.corners) c += cv::Point2f(dx, dy);
    return p;
}

// Something in front of the marker (a hand, a cup): an ellipse of another photograph's texture.
double Occlude(cv::Mat& frame, const cv::Mat& marker_mask, const std::vector<cv::Point2f>& corners, double share,
               const cv::Mat& texture_photo, Random& rnd) {
    if (share <= 0.0) return 0.0;
    const double area = std::abs(cv::contourArea(corners));
    const cv::Point2f centre = corners[static_cast<std::size_t>(rnd.Int(0, 3))] * 0.6f +
                               (corners[0] + corners[1] + corners[2] + corners[3]) * 0.1f;
    const double elongation = rnd.Uniform(0.5, 2.0);
    const double angle = rnd.Uniform(0.0, 180.0);
    const double marker_pixels = cv::countNonZero(marker_mask);
    if (marker_pixels <= 0) return 0.0;
    // An ellipse at a corner lies about half on the marker; one correction brings it near the share.
    double radius = std::sqrt(2.0 * share * area / CV_PI);
    cv::Mat blob;
    double covered_share = 0.0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        blob = cv::Mat::zeros(frame.size(), CV_8UC1);
        cv::ellipse(blob, centre, cv::Size2d(radius * std::sqrt(elongation), radius / std::sqrt(elongation)), angle, 0,
                    360, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
        cv::Mat covered;
        cv::bitwise_and(blob, marker_mask, covered);
        covered_share = cv::countNonZero(covered) / marker_pixels;
        if (covered_share <= 0.0 || std::abs(covered_share - share) < 0.2 * share) break;
        radius *= std::sqrt(share / covered_share);
    }
    const cv::Mat cover = BackgroundFrame(texture_photo, frame.size(), rnd);
    cover.copyTo(frame, blob);
    return covered_share;
}

void Light(cv::Mat& frame, double gain, double shade, Random& rnd) {
    cv::Mat f;
    frame.convertTo(f, CV_32FC3);
    if (shade > 0.0) {
        // Light falling off across the frame in a random direction.
        const double a = rnd.Uniform(0.0, 2.0 * CV_PI);
        const double strength = rnd.Uniform(0.0, shade);
        cv::Mat ramp(frame.size(), CV_32FC1);
        for (int y = 0; y < ramp.rows; ++y) {
            auto* row = ramp.ptr<float>(y);
            for (int x = 0; x < ramp.cols; ++x) {
                const double t = ((x / static_cast<double>(ramp.cols) - 0.5) * std::cos(a) +
                                  (y / static_cast<double>(ramp.rows) - 0.5) * std::sin(a)) +
                                 0.5;
                row[x] = static_cast<float>(gain * (1.0 - strength * std::clamp(t, 0.0, 1.0)));
            }
        }
        cv::Mat ramp3;
        cv::merge(std::vector<cv::Mat>{ramp, ramp, ramp}, ramp3);
        cv::multiply(f, ramp3, f);
    } else {
        f *= gain;
    }
    f.convertTo(frame, CV_8UC3);
}

void Degrade(cv::Mat& frame, double blur, double noise, std::uint32_t seed) {
    if (blur > 0.05) cv::GaussianBlur(frame, frame, cv::Size(0, 0), blur);
    if (noise > 0.05) {
        cv::Mat n(frame.size(), CV_16SC3);
        cv::RNG rng(seed);
        rng.fill(n, cv::RNG::NORMAL, 0, noise);
        cv::Mat wide;
        frame.convertTo(wide, CV_16SC3);
        wide += n;
        wide.convertTo(frame, CV_8UC3);
    }
}

View RenderView(const cv::Mat& marker, std::size_t index, Difficulty difficulty,
                const std::vector<cv::Mat>& backgrounds, cv::Size frame_size, Random& rnd) {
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
    const double shown = v.scale * std::min(frame_size.width, frame_size.height);
    if (shown * 2.0 < std::max(marker.cols, marker.rows)) {
        factor = shown * 2.0 / std::max(marker.cols, marker.rows);
        cv::resize(marker, source, cv::Size(), factor, factor, cv::INTER_AREA);
    }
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
    cv::warpPerspective(cv::Mat(source.size(), CV_8UC1, cv::Scalar(255)), mask, h, frame_size, cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT);
    warped.copyTo(frame, mask > 128);
    const cv::Mat& texture =
        backgrounds[static_cast<std::size_t>(rnd.Int(0, static_cast<int>(backgrounds.size()) - 1))];
    v.occluded = Occlude(frame, mask > 128, place.corners, rnd.In(d.occlusion), texture, rnd);
    Light(frame, rnd.In(d.gain), d.shade, rnd);
    Degrade(frame, rnd.In(d.blur), rnd.In(d.noise), rnd.Next());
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
        v.scale = shot.zoom;
        v.jpeg = Encode(frame, shot.quality);
        out.push_back(std::move(v));
    }
    return out;
}

Negative RenderNegative(const cv::Mat& photo, const std::string& source, cv::Size frame_size, Random& rnd) {
    cv::Mat frame = BackgroundFrame(photo, frame_size, rnd);
    // A slanted look at it, as a camera held by hand.
    const float jx = static_cast<float>(frame_size.width) * 0.08f;
    const float jy = static_cast<float>(frame_size.height) * 0.08f;
    const float w = static_cast<float>(frame_size.width);
    const float h = static_cast<float>(frame_size.height);
    const std::vector<cv::Point2f> from = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    std::vector<cv::Point2f> to;
    for (const auto& p : from) {
        to.emplace_back(p.x + static_cast<float>(rnd.Uniform(-jx, jx)), p.y + static_cast<float>(rnd.Uniform(-jy, jy)));
    }
    cv::warpPerspective(frame, frame, cv::getPerspectiveTransform(from, to), frame_size, cv::INTER_LINEAR,
                        cv::BORDER_REFLECT);
    Light(frame, rnd.Uniform(0.6, 1.3), 0.3, rnd);
    Degrade(frame, rnd.Uniform(0.0, 1.5), rnd.Uniform(0.0, 8.0), rnd.Next());
    Negative n;
    n.source = source;
    n.width = frame_size.width;
    n.height = frame_size.height;
    n.jpeg = Encode(frame, rnd.Int(50, 92));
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
    return "?";
}

const std::vector<std::string>& MarkerPhotos() {
    static const std::vector<std::string> photos = {
        "astronaut.png", "chelsea.png", "coffee.png",          "rocket.jpg", "camera.png",
        "coins.png",     "hubble.jpg",  "motorcycle_left.png", "Dune.jpg",   "Elephants.jpg"};
    return photos;
}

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
    if (const char* dir = std::getenv("ORBISTO_PHOTO_DIR"); dir != nullptr && *dir != '\0') return fs::path(dir);
    const std::string script = std::string(ORBISTO_REALSET_SOURCE_DIR) + "/scripts/fetch-photos.sh";
    const std::string command = "'" + script + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        Fail(error, "cannot run " + script);
        return std::nullopt;
    }
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
    const int status = pclose(pipe.release());
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    const std::string last =
        output.substr(output.find_last_of('\n') == std::string::npos ? 0 : output.find_last_of('\n') + 1);
    std::error_code ec;
    if (status != 0 || last.empty() || !fs::is_directory(last, ec)) {
        Fail(error, "scripts/fetch-photos.sh failed: " + output);
        return std::nullopt;
    }
    return fs::path(last);
}

std::optional<RealSet> BuildRealSet(const fs::path& folder, const Options& options, std::string* error) {
    const cv::Size frame_size(options.frame_width, options.frame_height);
    if (frame_size.width < 64 || frame_size.height < 64) {
        Fail(error, "frames must be at least 64x64");
        return std::nullopt;
    }
    std::map<std::string, cv::Mat> photos;
    auto load = [&](const std::string& name) {
        auto photo = LoadPhoto(folder / name);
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
    if (!load("motorcycle_right.png")) return std::nullopt;
    std::vector<cv::Mat> backgrounds;
    for (const auto& name : BackgroundPhotos()) backgrounds.push_back(photos[name]);

    Random rnd(options.seed);
    RealSet set;
    std::vector<cv::Mat> marker_images;
    std::optional<std::size_t> pair_marker;
    for (const auto& name : MarkerPhotos()) {
        const cv::Mat& photo = photos[name];
        const bool large = std::min(photo.cols, photo.rows) >= 900;
        const int crops = large ? options.crops_per_photo : 1;
        for (int c = 0; c < crops; ++c) {
            if (options.max_markers > 0 && static_cast<int>(set.markers.size()) >= options.max_markers) break;
            cv::Mat crop;
            if (name == "motorcycle_left.png" && c == 0) {
                // The middle of the scene, which the second photograph sees too.
                const cv::Rect middle(photo.cols / 5, photo.rows / 8, photo.cols * 3 / 5, photo.rows * 3 / 4);
                crop = photo(middle).clone();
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
    if (pair_marker) {
        for (auto& v : PairViews(photos["motorcycle_right.png"], *pair_marker, backgrounds, frame_size, rnd)) {
            set.views.push_back(std::move(v));
        }
    }
    for (int n = 0; n < options.negatives; ++n) {
        const auto& name = BackgroundPhotos()[static_cast<std::size_t>(n) % BackgroundPhotos().size()];
        set.negatives.push_back(RenderNegative(photos[name], Stem(name), frame_size, rnd));
    }
    return set;
}

}  // namespace orbisto::realset

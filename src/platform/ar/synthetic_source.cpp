// Rendering of the synthetic camera sequence and its ground truth.
#include "platform/ar/synthetic_source.h"

#include "platform/ar/procedural_pictures.h"

#include <opencv2/imgproc.hpp>

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <numbers>
#include <thread>

namespace ar {
namespace {

constexpr double kPi = std::numbers::pi;
// Built-in marker pictures by letter: different sizes and aspects, so tests see a variety.
constexpr int kBuiltInSizes[kMaxSyntheticMarkers][2] = {{480, 360}, {360, 480}, {420, 420},
                                                        {512, 340}, {400, 300}, {300, 400}};
// Downscale of the masks that measure the visible share (a share is all that is needed).
constexpr int kMaskStep = 4;
// Frames over which the mean speed is matched; longer clips repeat the same sweeps.
constexpr std::int64_t kSpeedCalibrationFrames = 3000;
const cv::Scalar kOccluderColour(222, 176, 148);  // RGB, a thumb

cv::Mat View(Image& image) {
    return cv::Mat(image.height, image.width, CV_8UC(Channels(image.format)), image.pixels.data());
}

cv::Matx33d ToCv(const Homography& h) {
    cv::Matx33d m;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m(r, c) = h[c][r];
    }
    return m;
}

struct PathPose {
    glm::dvec2 centre;  // marker centre on screen, continuous pixels
    double zoom = 1.0;
    double pitch = 0.0;  // radians
    double yaw = 0.0;
    double roll = 0.0;
};

// Where the marker sits in its world texture (a surface twice the frame size with the marker centred).
struct Placement {
    int ox = 0;
    int oy = 0;
    int mw = 1;
    int mh = 1;
    double aspect = 1.0;  // picture height / width
};

}  // namespace

struct SyntheticSource::Impl {
    SyntheticOptions options;
    std::vector<SyntheticSpan> script;
    std::int64_t frameCount = 0;
    CameraIntrinsics intrinsics;
    std::vector<Image> markers;          // as given, Rgb8
    std::vector<cv::Mat> scaledMarkers;  // per marker: the picture at its size in the world (RGB)
    // The background with the marker of the current span on it; one at a time keeps memory bounded
    // (a world is four frames large).
    cv::Mat world;
    int worldMarker = -2;
    std::vector<Placement> placements;  // per marker
    cv::Mat emptyWorld;                 // the background alone
    bool open = false;

    // Path parameters.
    double phases[8] = {};
    double ampX = 0.0;
    double ampY = 0.0;
    double phaseStep = 0.0;

    // Playback state.
    std::int64_t next = 0;
    double phase = 0.0;
    glm::dvec2 previousCentre{0.0};
    cv::RNG noiseRng;

    // Drawing ahead (options.ahead > 0): the drawer thread owns the playback state above and fills
    // `ready` in frame order, at most options.ahead frames beyond the one being consumed.
    std::mutex aheadMutex;
    std::condition_variable_any aheadChanged;
    std::deque<CameraFrame> ready;
    bool drawnAll = false;     // the drawer reached the end of the clip, or failed
    std::string drawFailure;  // why it stopped early; empty at the clip's end
    std::jthread drawer;      // last: joined before the state it draws from is destroyed

    // The next frame of the clip from the playback state; nullopt past its end.
    std::optional<CameraFrame> Draw();
    std::optional<CameraFrame> DrawOrFail(std::string& failure);
    void DrawAhead(std::stop_token stop);

    // A hand sweeps slowly and turns the phone even more slowly: one dominant sweep per axis with a
    // smaller, faster sway, and rotations at a fraction of the sweep's rate.
    PathPose PoseAt(double phi) const {
        const FrameSize size = options.size;
        PathPose p;
        p.centre.x =
            size.width * 0.5 + ampX * (0.8 * std::sin(phi + phases[0]) + 0.2 * std::sin(1.73 * phi + phases[1]));
        p.centre.y = size.height * 0.5 +
                     ampY * (0.8 * std::sin(0.77 * phi + phases[2]) + 0.2 * std::sin(1.41 * phi + phases[3]));
        p.zoom = 1.0 + options.zoom * std::sin(0.23 * phi + phases[4]);
        const double tilt = options.tilt * kPi / 180.0;
        p.pitch = tilt * 0.7 * std::sin(0.19 * phi + phases[5]);
        p.yaw = tilt * 0.7 * std::sin(0.17 * phi + phases[6]);
        p.roll = options.roll * kPi / 180.0 * std::sin(0.13 * phi + phases[7]);
        return p;
    }

    // Camera-from-marker transform; marker units: width 1, origin at the centre, y down.
    glm::dmat4 MarkerPose(const PathPose& p, double aspect) const {
        const double longerUnits = std::max(1.0, aspect);
        const double longerPx = options.scale * options.size.height * p.zoom;
        const double z = intrinsics.fx * longerUnits / longerPx;
        const double cxc = intrinsics.cx + 0.5;
        const double cyc = intrinsics.cy + 0.5;
        const glm::dvec3 t((p.centre.x - cxc) * z / intrinsics.fx, (p.centre.y - cyc) * z / intrinsics.fy, z);
        glm::dmat4 pose(1.0);
        pose = glm::translate(pose, t);
        pose = glm::rotate(pose, p.roll, glm::dvec3(0, 0, 1));
        pose = glm::rotate(pose, p.pitch, glm::dvec3(1, 0, 0));
        pose = glm::rotate(pose, p.yaw, glm::dvec3(0, 1, 0));
        return pose;
    }

    // Marker plane (units) -> frame (continuous pixels).
    Homography PlaneToFrame(const glm::dmat4& pose) const {
        Homography k(1.0);
        k[0][0] = intrinsics.fx;
        k[1][1] = intrinsics.fy;
        k[2][0] = intrinsics.cx + 0.5;
        k[2][1] = intrinsics.cy + 0.5;
        Homography rt;
        rt[0] = glm::dvec3(pose[0]);
        rt[1] = glm::dvec3(pose[1]);
        rt[2] = glm::dvec3(pose[3]);
        return k * rt;
    }

    // World texture (continuous pixels) -> marker plane (units).
    static Homography WorldToPlane(const Placement& at) {
        return ScaleMap(1.0 / at.mw, at.aspect / at.mh) * TranslationMap(-at.ox - at.mw * 0.5, -at.oy - at.mh * 0.5);
    }

    const cv::Mat& WorldOf(int marker) {
        if (marker < 0) return emptyWorld;
        if (worldMarker != marker) {
            const Placement& at = placements[static_cast<std::size_t>(marker)];
            emptyWorld.copyTo(world);
            scaledMarkers[static_cast<std::size_t>(marker)].copyTo(world(cv::Rect(at.ox, at.oy, at.mw, at.mh)));
            worldMarker = marker;
        }
        return world;
    }

    const SyntheticSpan* SpanAt(std::int64_t index) const {
        for (const SyntheticSpan& span : script) {
            if (index >= span.begin && index < span.end) return &span;
        }
        return nullptr;
    }

    std::vector<cv::Point> OccluderPolygon(const Homography& planeToFrame, double aspect, std::int64_t index) const {
        // A disc around the bottom-right corner, in the marker's 0..1 coordinates, that covers the
        // requested share of the marker; it wobbles a little, as a holding thumb does.
        const double t = static_cast<double>(index);
        const double radius = std::sqrt(4.0 * options.occlusion / kPi) * (1.0 + 0.05 * std::sin(t * 0.21));
        const glm::dvec2 centre(1.0 + 0.03 * std::sin(t * 0.13), 1.0 + 0.03 * std::cos(t * 0.17));
        std::vector<cv::Point> polygon;
        constexpr int kSteps = 48;
        for (int i = 0; i < kSteps; ++i) {
            const double a = 2.0 * kPi * i / kSteps;
            const glm::dvec2 unit = centre + radius * glm::dvec2(std::cos(a), std::sin(a) * 1.2);
            const glm::dvec2 plane(unit.x - 0.5, (unit.y - 0.5) * aspect);
            const glm::dvec2 px = Apply(planeToFrame, plane) - glm::dvec2(0.5);
            polygon.emplace_back(static_cast<int>(std::lround(px.x * 16.0)),
                                 static_cast<int>(std::lround(px.y * 16.0)));
        }
        return polygon;
    }

    float VisibleFraction(const Corners& quad, const std::vector<cv::Point>* occluder) const {
        const double total = QuadArea(quad);
        if (!(total > 1.0)) return 0.0f;
        const cv::Size maskSize((options.size.width + kMaskStep - 1) / kMaskStep,
                                (options.size.height + kMaskStep - 1) / kMaskStep);
        cv::Mat marker = cv::Mat::zeros(maskSize, CV_8U);
        std::vector<cv::Point> points;
        for (const glm::vec2& c : quad) {
            points.emplace_back(static_cast<int>(std::lround(c.x / kMaskStep * 16.0)),
                                static_cast<int>(std::lround(c.y / kMaskStep * 16.0)));
        }
        cv::fillConvexPoly(marker, points, cv::Scalar(255), cv::LINE_8, 4);
        if (occluder) {
            std::vector<cv::Point> scaled;
            for (const cv::Point& p : *occluder) scaled.emplace_back(p.x / kMaskStep, p.y / kMaskStep);
            cv::fillPoly(marker, std::vector<std::vector<cv::Point>>{scaled}, cv::Scalar(0), cv::LINE_8, 4);
        }
        const double visible = static_cast<double>(cv::countNonZero(marker)) * kMaskStep * kMaskStep;
        return static_cast<float>(std::clamp(visible / total, 0.0, 1.0));
    }

    void Blur(cv::Mat& frame, glm::dvec2 motion) const {
        const double length = options.blur * glm::length(motion);
        if (length < 1.0) return;
        const glm::dvec2 dir = motion / glm::length(motion);
        const int half = static_cast<int>(std::ceil(length * 0.5)) + 1;
        const int n = 2 * half + 1;
        cv::Mat kernel = cv::Mat::zeros(n, n, CV_32F);
        // Splat points along the exposure's path, centred: the frame shows the mid-exposure pose.
        const int samples = std::max(2, static_cast<int>(std::ceil(length * 4.0)));
        for (int i = 0; i <= samples; ++i) {
            const double s = (static_cast<double>(i) / samples - 0.5) * length;
            const double x = half + dir.x * s;
            const double y = half + dir.y * s;
            const int x0 = static_cast<int>(std::floor(x));
            const int y0 = static_cast<int>(std::floor(y));
            const double fx = x - x0;
            const double fy = y - y0;
            kernel.at<float>(y0, x0) += static_cast<float>((1 - fx) * (1 - fy));
            kernel.at<float>(y0, x0 + 1) += static_cast<float>(fx * (1 - fy));
            kernel.at<float>(y0 + 1, x0) += static_cast<float>((1 - fx) * fy);
            kernel.at<float>(y0 + 1, x0 + 1) += static_cast<float>(fx * fy);
        }
        kernel /= cv::sum(kernel)[0];
        cv::filter2D(frame, frame, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
    }
};

SyntheticSource::SyntheticSource(SyntheticOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->script = EffectiveScript(impl_->options);
    impl_->frameCount = EffectiveFrameCount(impl_->options);
    // Out-of-range options fail in Open(); until then any sane camera will do.
    const double fov = impl_->options.fov > 1.0 && impl_->options.fov < 179.0 ? impl_->options.fov : 60.0;
    impl_->intrinsics = CameraIntrinsics::FromHorizontalFov(impl_->options.size.width, impl_->options.size.height, fov);
}

SyntheticSource::~SyntheticSource() = default;

bool SyntheticSource::Open(std::string& error) {
    Impl& s = *impl_;
    if (s.open) return true;
    const SyntheticOptions& o = s.options;
    if (!ValidateSyntheticOptions(o, error)) {
        error_ = error;
        return false;
    }
    int markerCount = static_cast<int>(std::max(o.markerFiles.size(), o.markers.size()));
    for (const SyntheticSpan& span : s.script) markerCount = std::max(markerCount, span.marker + 1);
    markerCount = std::clamp(markerCount, 1, kMaxSyntheticMarkers);

    s.markers.clear();
    for (int i = 0; i < markerCount; ++i) {
        const std::size_t at = static_cast<std::size_t>(i);
        Image picture;
        if (at < o.markers.size() && !o.markers[at].Empty()) {
            picture = ConvertImage(o.markers[at], PixelFormat::Rgb8);
            if (picture.Empty()) {
                error = error_ = "synthetic source: marker " + std::string(1, static_cast<char>('A' + i)) +
                                 " is an inconsistent picture";
                return false;
            }
        } else if (at < o.markerFiles.size() && !o.markerFiles[at].empty()) {
            std::string loadError;
            std::optional<Image> loaded = LoadImage(o.markerFiles[at], PixelFormat::Rgb8, &loadError);
            if (!loaded) {
                error = error_ = "synthetic source: " + loadError;
                return false;
            }
            picture = std::move(*loaded);
        } else {
            picture = MakeMarkerPicture(kBuiltInSizes[i][0], kBuiltInSizes[i][1],
                                        o.seed * 131 + static_cast<std::uint64_t>(i) * 7 + 1);
        }
        if (picture.width < 16 || picture.height < 16) {
            error = error_ =
                "synthetic source: marker " + std::string(1, static_cast<char>('A' + i)) + " is smaller than 16 px";
            return false;
        }
        s.markers.push_back(std::move(picture));
    }

    const cv::Size worldSize(o.size.width * 2, o.size.height * 2);
    Image background;
    if (!o.backgroundFile.empty()) {
        std::string loadError;
        std::optional<Image> loaded = LoadImage(o.backgroundFile, PixelFormat::Rgb8, &loadError);
        if (!loaded) {
            error = error_ = "synthetic source: " + loadError;
            return false;
        }
        background = ResizeImage(*loaded, worldSize.width, worldSize.height);
    } else {
        background = MakeBackgroundPicture(worldSize.width, worldSize.height, o.seed * 977 + 5);
    }
    s.emptyWorld = View(background).clone();

    s.scaledMarkers.clear();
    s.placements.clear();
    s.worldMarker = -2;
    const double longerPx = o.scale * o.size.height;
    for (Image& marker : s.markers) {
        Placement at;
        at.aspect = static_cast<double>(marker.height) / marker.width;
        const double longerUnits = std::max(1.0, at.aspect);
        at.mw = std::max(8, static_cast<int>(std::lround(longerPx / longerUnits)));
        at.mh = std::max(8, static_cast<int>(std::lround(longerPx * at.aspect / longerUnits)));
        at.mw = std::min(at.mw, worldSize.width - 2);
        at.mh = std::min(at.mh, worldSize.height - 2);
        at.ox = (worldSize.width - at.mw) / 2;
        at.oy = (worldSize.height - at.mh) / 2;
        cv::Mat scaled;
        // Area averaging maps the picture's edges exactly onto the pasted rectangle's edges.
        cv::resize(View(marker), scaled, cv::Size(at.mw, at.mh), 0, 0, cv::INTER_AREA);
        s.scaledMarkers.push_back(scaled);
        s.placements.push_back(at);
    }

    // A smooth path from a few sines with random phases; its amplitude keeps the marker mostly in view.
    cv::RNG pathRng(o.seed * 7919 + 3);
    for (double& phase : s.phases) phase = pathRng.uniform(0.0, 2.0 * kPi);
    // At the far ends of a sweep up to about a tenth of the marker leaves the frame, as it does by hand.
    const double extent = longerPx * (1.0 + o.zoom) * 1.2;
    s.ampX = std::max(0.04 * o.size.width, (o.size.width - extent) * 0.5 * 0.9 + extent * 0.1);
    s.ampY = std::max(0.04 * o.size.height, (o.size.height - extent) * 0.5 * 0.9 + extent * 0.1);
    // The phase step that gives the requested mean speed over this clip's moving frames (a long clip
    // averages over whole sweeps, a short one over the part of a sweep it shows).
    std::int64_t movingFrames = 0;
    for (std::int64_t i = 1; i < s.frameCount && movingFrames < kSpeedCalibrationFrames; ++i) {
        const SyntheticSpan* span = s.SpanAt(i);
        if (!(span && span->still)) ++movingFrames;
    }
    s.phaseStep = 0.0;
    if (o.speed > 0.0 && movingFrames > 0) {
        auto meanSpeed = [&](double step) {
            double travelled = 0.0;
            for (std::int64_t i = 0; i < movingFrames; ++i) {
                travelled += glm::length(s.PoseAt((i + 1) * step).centre - s.PoseAt(i * step).centre);
            }
            return travelled / static_cast<double>(movingFrames);
        };
        // The distance travelled grows with the step (the path only gets longer), so bisect.
        double low = 0.0;
        double high = 1e-3;
        while (meanSpeed(high) < o.speed && high < 1e3) high *= 2.0;
        for (int iteration = 0; iteration < 40; ++iteration) {
            const double middle = 0.5 * (low + high);
            (meanSpeed(middle) < o.speed ? low : high) = middle;
        }
        const double step = 0.5 * (low + high);
        s.phaseStep = step;
    }

    s.next = 0;
    s.phase = 0.0;
    s.noiseRng = cv::RNG(o.seed * 104729 + 11);
    s.open = true;
    error_.clear();
    return true;
}

bool SyntheticSource::IsOpen() const {
    return impl_->open;
}

std::optional<CameraFrame> SyntheticSource::Impl::Draw() {
    Impl& s = *this;
    if (s.next >= s.frameCount) return std::nullopt;
    const SyntheticOptions& o = s.options;
    const std::int64_t index = s.next++;
    const SyntheticSpan* span = s.SpanAt(index);
    const bool moving = !(span && span->still);
    const double previousPhase = s.phase;
    if (index > 0 && moving) s.phase += s.phaseStep;
    const bool still = index > 0 && s.phase == previousPhase;

    const int marker = span ? span->marker : -1;
    const int geometryOf = std::max(marker, 0);
    const Placement& at = s.placements[static_cast<std::size_t>(geometryOf)];
    const PathPose pathPose = s.PoseAt(s.phase);
    const glm::dmat4 pose = s.MarkerPose(pathPose, at.aspect);
    const Homography planeToFrame = s.PlaneToFrame(pose);
    const Homography worldToFrame = planeToFrame * Impl::WorldToPlane(at);
    // Pixel-centre form for the warp: frame pixel = continuous - 0.5.
    const Homography warp = TranslationMap(-0.5, -0.5) * worldToFrame * TranslationMap(0.5, 0.5);

    CameraFrame frame;
    frame.index = index;
    frame.timestampSeconds = static_cast<double>(index) / o.fps;
    frame.image = Image::Make(o.size.width, o.size.height, PixelFormat::Rgb8);
    cv::Mat out = View(frame.image);
    const cv::Mat& world = s.WorldOf(marker);
    cv::warpPerspective(world, out, ToCv(warp), out.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);

    GroundTruth truth;
    truth.marker = marker;
    truth.still = still;
    std::vector<cv::Point> occluder;
    const bool occluded = marker >= 0 && span && span->occluded && o.occlusion > 0.0;
    if (occluded) {
        occluder = s.OccluderPolygon(planeToFrame, at.aspect, index);
        cv::fillPoly(out, std::vector<std::vector<cv::Point>>{occluder}, kOccluderColour, cv::LINE_AA, 4);
    }
    if (marker >= 0) {
        truth.corners = MapRectangle(planeToFrame * TranslationMap(-0.5, -0.5 * at.aspect), 1.0, at.aspect);
        truth.cameraFromMarker = glm::mat4(pose);
        truth.occluded = occluded;
        truth.visibleFraction = s.VisibleFraction(truth.corners, occluded ? &occluder : nullptr);
    }

    if (index > 0) s.Blur(out, pathPose.centre - s.previousCentre);
    s.previousCentre = pathPose.centre;

    if (o.light > 0.0) {
        const double t = static_cast<double>(index);
        const double gain = 1.0 + o.light * (0.7 * std::sin(2.0 * kPi * t / 160.0 + s.phases[1]) +
                                             0.3 * std::sin(2.0 * kPi * t / 47.0));
        out.convertTo(out, -1, gain, 0.0);
    }
    if (o.noise > 0.0) {
        cv::Mat noise(out.size(), CV_16SC3);
        s.noiseRng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(o.noise));
        cv::Mat wide;
        out.convertTo(wide, CV_16SC3);
        wide += noise;
        wide.convertTo(out, CV_8UC3);
    }
    frame.truth = truth;
    return frame;
}

// Draws a frame, reporting a failure of the vision library (out of memory) as the end of the clip.
std::optional<CameraFrame> SyntheticSource::Impl::DrawOrFail(std::string& failure) {
    try {
        return Draw();
    } catch (const std::exception& e) {
        failure = std::string("synthetic source: drawing a frame failed: ") + e.what();
        return std::nullopt;
    }
}

void SyntheticSource::Impl::DrawAhead(std::stop_token stop) {
    for (;;) {
        {
            std::unique_lock lock(aheadMutex);
            if (!aheadChanged.wait(lock, stop, [&] { return ready.size() < static_cast<std::size_t>(options.ahead); }))
                return;
        }
        std::string failure;
        std::optional<CameraFrame> frame = DrawOrFail(failure);
        std::lock_guard lock(aheadMutex);
        if (!frame) {
            drawnAll = true;
            drawFailure = std::move(failure);
            aheadChanged.notify_all();
            return;
        }
        ready.push_back(std::move(*frame));
        aheadChanged.notify_all();
    }
}

std::optional<CameraFrame> SyntheticSource::NextFrame() {
    Impl& s = *impl_;
    if (!s.open) return std::nullopt;
    if (s.options.ahead == 0) {
        std::optional<CameraFrame> frame = s.DrawOrFail(error_);
        return frame;
    }
    if (!s.drawer.joinable()) s.drawer = std::jthread([&s](std::stop_token stop) { s.DrawAhead(stop); });
    std::unique_lock lock(s.aheadMutex);
    s.aheadChanged.wait(lock, [&] { return !s.ready.empty() || s.drawnAll; });
    if (s.ready.empty()) {
        error_ = s.drawFailure;
        return std::nullopt;
    }
    CameraFrame frame = std::move(s.ready.front());
    s.ready.pop_front();
    s.aheadChanged.notify_all();
    return frame;
}

FrameSize SyntheticSource::Size() const {
    return impl_->options.size;
}
double SyntheticSource::FrameRate() const {
    return impl_->options.fps;
}
std::optional<std::int64_t> SyntheticSource::FrameCount() const {
    return impl_->frameCount;
}
std::string SyntheticSource::Describe() const {
    return "synthetic sequence " + std::to_string(impl_->options.size.width) + "x" +
           std::to_string(impl_->options.size.height) + ", " + std::to_string(impl_->frameCount) + " frames";
}
const SyntheticOptions& SyntheticSource::Options() const {
    return impl_->options;
}
CameraIntrinsics SyntheticSource::Intrinsics() const {
    return impl_->intrinsics;
}
int SyntheticSource::MarkerCount() const {
    return static_cast<int>(impl_->markers.size());
}
const Image& SyntheticSource::MarkerPicture(int index) const {
    static const Image kEmpty;
    if (index < 0 || index >= MarkerCount()) return kEmpty;
    return impl_->markers[static_cast<std::size_t>(index)];
}

}  // namespace ar

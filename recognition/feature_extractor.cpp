// Turns an encoded picture (PNG or JPEG) into local binary features, and rates a marker picture.
#include "recognition/feature_extractor.h"

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "recognition/descriptor_distance.h"
#include "recognition/image_probe.h"
#include "recognition/picture_codec.h"

namespace orbisto::recognition {
namespace {

constexpr int kGrid = 8;
constexpr int kLevels = 8;
constexpr float kScaleFactor = 1.2f;
// Longer side over shorter side beyond which a picture is a strip, not a view of anything.
constexpr int kMaxAspect = 64;

void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// Takes the strongest point of every grid cell, then the second strongest of every cell, and so on,
// over every octave at once: features cover the whole view instead of crowding where contrast is
// highest (a cluttered frame would otherwise spend them on the clutter around the marker).
std::vector<int> GridSelection(const std::vector<cv::KeyPoint>& points, cv::Size size, int limit) {
    std::vector<std::vector<int>> cells(kGrid * kGrid);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto& p = points[i];
        const int cx = std::clamp(static_cast<int>(p.pt.x * kGrid / std::max(1, size.width)), 0, kGrid - 1);
        const int cy = std::clamp(static_cast<int>(p.pt.y * kGrid / std::max(1, size.height)), 0, kGrid - 1);
        cells[static_cast<std::size_t>(cy * kGrid + cx)].push_back(static_cast<int>(i));
    }
    for (auto& cell : cells) {
        std::stable_sort(cell.begin(), cell.end(),
                         [&](int a, int b) { return points[a].response > points[b].response; });
    }
    std::vector<int> chosen;
    chosen.reserve(static_cast<std::size_t>(limit));
    for (std::size_t round = 0; static_cast<int>(chosen.size()) < limit; ++round) {
        bool any = false;
        for (const auto& cell : cells) {
            if (round >= cell.size()) continue;
            any = true;
            chosen.push_back(cell[round]);
            if (static_cast<int>(chosen.size()) >= limit) break;
        }
        if (!any) break;
    }
    return chosen;
}

// Picks `limit` of the detected points for a marker: every pyramid level keeps the share a scale
// pyramid gives it (so that a marker seen at a third of its size still has coarse features to match),
// and inside a level the points are taken round-robin over a grid, strongest of each cell first,
// skipping near-flat ones (a corner response far below the level's typical strong one), so that
// features cover the textured parts of the picture instead of crowding on its crispest detail (a
// caption). What a level cannot fill goes to the strongest points left over.
// `first_level` and `levels` bound the levels that share the budget (the coarse pass of a marker
// fills only its coarsest levels).
std::vector<int> OctaveSelection(const std::vector<cv::KeyPoint>& points, cv::Size size, int limit,
                                 int first_level = 0, int levels = kLevels) {
    constexpr float kFlatShare = 0.05f;
    std::vector<std::vector<int>> by_level(static_cast<std::size_t>(levels));
    for (std::size_t i = 0; i < points.size(); ++i) {
        by_level[static_cast<std::size_t>(std::clamp(points[i].octave, 0, levels - 1))].push_back(static_cast<int>(i));
    }
    std::vector<double> shares(static_cast<std::size_t>(levels), 0.0);
    double share_sum = 0.0;
    for (int l = first_level; l < levels; ++l) {
        shares[static_cast<std::size_t>(l)] = std::pow(1.0 / (kScaleFactor * kScaleFactor), l);
        share_sum += shares[static_cast<std::size_t>(l)];
    }
    auto stronger = [&](int a, int b) {
        return points[a].response != points[b].response ? points[a].response > points[b].response : a < b;
    };
    std::vector<char> taken(points.size(), 0);
    std::vector<int> chosen;
    chosen.reserve(static_cast<std::size_t>(limit));
    for (int l = first_level; l < levels; ++l) {
        auto& members = by_level[static_cast<std::size_t>(l)];
        if (members.empty()) continue;
        std::sort(members.begin(), members.end(), stronger);
        const float strong = points[members[members.size() / 5]].response;
        const int quota = static_cast<int>(std::lround(limit * shares[static_cast<std::size_t>(l)] / share_sum));
        // Coarser levels see the picture at lower resolution: fewer, larger cells.
        const int grid = std::max(2, static_cast<int>(std::lround(kGrid / std::pow(kScaleFactor, l))));
        std::vector<std::vector<int>> cells(static_cast<std::size_t>(grid * grid));
        for (int idx : members) {
            const auto& p = points[idx];
            if (p.response < kFlatShare * strong) continue;
            const int cx = std::clamp(static_cast<int>(p.pt.x * grid / std::max(1, size.width)), 0, grid - 1);
            const int cy = std::clamp(static_cast<int>(p.pt.y * grid / std::max(1, size.height)), 0, grid - 1);
            cells[static_cast<std::size_t>(cy * grid + cx)].push_back(idx);
        }
        int kept = 0;
        for (std::size_t round = 0; kept < quota; ++round) {
            bool any = false;
            for (const auto& cell : cells) {
                if (round >= cell.size() || kept >= quota) continue;
                any = true;
                chosen.push_back(cell[round]);
                taken[static_cast<std::size_t>(cell[round])] = 1;
                ++kept;
            }
            if (!any) break;
        }
    }
    std::vector<int> rest;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (taken[i] == 0) rest.push_back(static_cast<int>(i));
    }
    std::sort(rest.begin(), rest.end(), stronger);
    for (int idx : rest) {
        if (static_cast<int>(chosen.size()) >= limit) break;
        chosen.push_back(idx);
    }
    return chosen;
}

}  // namespace

// As many features as the recognition index keeps per marker.
ExtractOptions MarkerExtractOptions() {
    ExtractOptions options{480, 800, Selection::PerLevel};
    options.oblique_views = 4;
    options.oblique_features = 100;
    // A 480-px marker seen 128 px wide is at its level 7; levels 8-10 reach a third smaller.
    options.coarse_features = 200;
    options.coarse_extra_levels = 3;
    options.coarse_first_level = 6;
    options.coarse_border = 12;
    return options;
}
// More features for frames than for markers, spread over the view: in a cluttered frame the marker
// may hold a small share of the strongest points.
ExtractOptions QueryExtractOptions() {
    ExtractOptions options{1280, 5000, Selection::Grid};
    options.features_per_megapixel = 4400;
    options.min_features = 2000;
    options.stretch_contrast = true;
    options.dim_smoothing = 1.0;
    // A little below the markers' threshold: a blurred or hazy frame's corners have less contrast than
    // the sharp picture's they match.
    options.corner_threshold = 10;
    return options;
}

namespace {

// Decodes the picture to grey, shrunk so that its longer side is at most `max_dimension`; `scale` is the
// decoded size over the original size.
std::optional<cv::Mat> DecodeGray(std::span<const std::uint8_t> encoded, int max_dimension, double& scale,
                                  std::string* error) {
    cv::Mat gray;
    try {
        std::string why;
        auto picture = DecodePicture(encoded, PixelLayout::Gray, &why);
        if (!picture) {
            SetError(error, std::move(why));
            return std::nullopt;
        }
        // The decoded pixels are borrowed until the shrunk copy (or the full clone) below owns its own.
        gray = cv::Mat(picture->height, picture->width, CV_8UC1, picture->pixels.data());
        const int longer = std::max(gray.cols, gray.rows);
        if (longer > max_dimension) {
            scale = static_cast<double>(max_dimension) / longer;
            // The target size is computed here, never below one pixel, rather than left to resize().
            const cv::Size target(std::max(1, static_cast<int>(std::lround(gray.cols * scale))),
                                  std::max(1, static_cast<int>(std::lround(gray.rows * scale))));
            cv::Mat small;
            cv::resize(gray, small, target, 0, 0, cv::INTER_AREA);
            // The longer side sets the scale; the shorter one's rounding would skew it for narrow pictures.
            scale = gray.cols >= gray.rows ? static_cast<double>(target.width) / gray.cols
                                           : static_cast<double>(target.height) / gray.rows;
            gray = small;
        } else {
            gray = gray.clone();
        }
    } catch (const cv::Exception& e) {
        SetError(error, std::string("the image cannot be decoded: ") + e.what());
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        SetError(error, "not enough memory to decode the image");
        return std::nullopt;
    }
    return gray;
}

}  // namespace

namespace {

// A dim picture (its brightest 0.5 % below half the grey range: a room at night, a shadowed print) is
// stretched to the full range, as if the corner detector's contrast threshold were lowered in
// proportion. A picture of normal brightness is kept: stretching a merely soft one turns its noise
// and haze into corners that crowd out the marker's. Returns the gain (1 when kept).
double StretchContrast(cv::Mat& gray) {
    constexpr int kDimHighest = 128;
    int histogram[256] = {};
    for (int y = 0; y < gray.rows; ++y) {
        const std::uint8_t* row = gray.ptr<std::uint8_t>(y);
        for (int x = 0; x < gray.cols; ++x) ++histogram[row[x]];
    }
    const std::int64_t total = static_cast<std::int64_t>(gray.rows) * gray.cols;
    const std::int64_t tail = total / 200;
    int low = 0;
    for (std::int64_t seen = 0; low < 255 && (seen += histogram[low]) <= tail;) ++low;
    int high = 255;
    for (std::int64_t seen = 0; high > 0 && (seen += histogram[high]) <= tail;) --high;
    if (high > kDimHighest || high <= low) return 1.0;
    const double gain = 255.0 / (high - low);
    gray.convertTo(gray, CV_8U, gain, -gain * low);
    return gain;
}


// Detects up to `budget` features of `gray`, chosen as `selection` says, and describes them.
void DetectAndDescribe(const cv::Mat& gray, int budget, Selection selection, std::vector<cv::KeyPoint>& keypoints,
                       cv::Mat& descriptors, int corner_threshold = 12) {
    const bool select = selection != Selection::Strongest;
    const int detect = select ? budget * 3 : budget;
    auto orb = cv::ORB::create(detect, kScaleFactor, kLevels, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, corner_threshold);
    if (!select) {
        orb->detectAndCompute(gray, cv::noArray(), keypoints, descriptors);
        return;
    }
    orb->detect(gray, keypoints);
    const auto chosen = selection == Selection::PerLevel ? OctaveSelection(keypoints, gray.size(), budget)
                                                         : GridSelection(keypoints, gray.size(), budget);
    std::vector<cv::KeyPoint> kept;
    kept.reserve(chosen.size());
    for (int idx : chosen) kept.push_back(keypoints[idx]);
    orb->compute(gray, kept, descriptors);
    keypoints = std::move(kept);
}

// The homography from the picture to a pinhole camera's look at it, tilted by `tilt` degrees about an
// axis in its plane at `axis` degrees, from about 1.4 picture sizes away (a phone held at arm's length
// over a print), shifted so the look starts at 0,0; `view` receives its size.
cv::Matx33d ObliqueLook(cv::Size size, double tilt, double axis, cv::Size& view) {
    const double focal = 1.4 * std::max(size.width, size.height);
    const double turn = tilt * CV_PI / 180.0;
    const double along = axis * CV_PI / 180.0;
    cv::Matx33d r;
    cv::Rodrigues(cv::Vec3d(std::cos(along), std::sin(along), 0.0) * turn, r);
    const cv::Matx33d centre(1, 0, -size.width / 2.0, 0, 1, -size.height / 2.0, 0, 0, 1);
    const cv::Matx33d plane(r(0, 0), r(0, 1), 0, r(1, 0), r(1, 1), 0, r(2, 0), r(2, 1), focal);
    const cv::Matx33d camera(focal, 0, 0, 0, focal, 0, 0, 0, 1);
    cv::Matx33d look = camera * plane * centre;
    std::vector<cv::Point2d> corners = {{0, 0},
                                        {static_cast<double>(size.width), 0},
                                        {static_cast<double>(size.width), static_cast<double>(size.height)},
                                        {0, static_cast<double>(size.height)}};
    cv::perspectiveTransform(corners, corners, look);
    double min_x = corners[0].x, max_x = corners[0].x, min_y = corners[0].y, max_y = corners[0].y;
    for (const auto& c : corners) {
        min_x = std::min(min_x, c.x);
        max_x = std::max(max_x, c.x);
        min_y = std::min(min_y, c.y);
        max_y = std::max(max_y, c.y);
    }
    view = cv::Size(static_cast<int>(std::ceil(max_x - min_x)), static_cast<int>(std::ceil(max_y - min_y)));
    return cv::Matx33d(1, 0, -min_x, 0, 1, -min_y, 0, 0, 1) * look;
}

// Whether some feature already kept lies near `at` (picture coordinates) with a close descriptor: the
// look adds nothing there, and a near twin would only spoil the ratio test of both.
bool AlreadyKnown(const cv::Point2f& at, const std::uint8_t* descriptor, const std::vector<cv::KeyPoint>& kept,
                  const cv::Mat& kept_descriptors, float radius) {
    constexpr int kTwinDistance = 48;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const float dx = kept[i].pt.x - at.x;
        const float dy = kept[i].pt.y - at.y;
        if (dx * dx + dy * dy > radius * radius) continue;
        if (DescriptorDistance(descriptor, kept_descriptors.ptr(static_cast<int>(i))) <= kTwinDistance) return true;
    }
    return false;
}

// A marker seen steeply shows features the square-on picture lacks (a binary descriptor copes with
// turns and scale, not with a strong foreshortening). Renders simulated oblique looks at the picture
// and adds, from each, up to `oblique_features` features that no kept feature already covers, at
// their place on the picture and with the orientation and level the look shows them at (what a
// steep frame shows), size 0 telling them from the square-on ones. Only features whose patch lies inside the picture's outline count: the border
// of the look is no part of the print.
void AddObliqueFeatures(const cv::Mat& gray, const ExtractOptions& options, std::vector<cv::KeyPoint>& keypoints,
                        cv::Mat& descriptors) {
    constexpr double kTilt = 60.0;
    const int views = std::min(options.oblique_views, 8);
    for (int v = 0; v < views; ++v) {
        const double axis = 180.0 * v / views;
        cv::Size view_size;
        const cv::Matx33d look = ObliqueLook(gray.size(), kTilt, axis, view_size);
        if (view_size.width < 32 || view_size.height < 32) continue;
        // Rendered at twice the size and averaged down, as optics average: no aliasing on the squeezed side.
        const cv::Matx33d twice = cv::Matx33d(2, 0, 0, 0, 2, 0, 0, 0, 1) * look;
        cv::Mat large;
        cv::warpPerspective(gray, large, twice, view_size * 2, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        cv::Mat view;
        cv::resize(large, view, view_size, 0, 0, cv::INTER_AREA);
        cv::Mat inside;
        cv::warpPerspective(cv::Mat(gray.size(), CV_8U, cv::Scalar(255)), inside, look, view_size, cv::INTER_NEAREST,
                            cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::Mat room;
        cv::distanceTransform(inside, room, cv::DIST_L2, 3);

        std::vector<cv::KeyPoint> found;
        cv::Mat found_descriptors;
        DetectAndDescribe(view, options.max_features, Selection::PerLevel, found, found_descriptors);
        if (found.empty() || found_descriptors.cols != static_cast<int>(FeatureSet::kDescriptorBytes)) continue;
        std::vector<cv::Point2f> in_view;
        for (const auto& k : found) in_view.push_back(k.pt);
        std::vector<cv::Point2f> on_picture;
        cv::perspectiveTransform(in_view, on_picture, look.inv());

        std::vector<cv::KeyPoint> fresh;
        std::vector<int> fresh_rows;
        for (std::size_t i = 0; i < found.size(); ++i) {
            const auto& k = found[i];
            const int x = std::clamp(static_cast<int>(k.pt.x), 0, room.cols - 1);
            const int y = std::clamp(static_cast<int>(k.pt.y), 0, room.rows - 1);
            if (room.at<float>(y, x) < 0.75f * k.size) continue;
            const auto& p = on_picture[i];
            if (p.x < 0 || p.y < 0 || p.x >= gray.cols || p.y >= gray.rows) continue;
            const float radius = 4.0f * std::pow(kScaleFactor, static_cast<float>(std::max(0, k.octave)));
            if (AlreadyKnown(p, found_descriptors.ptr(static_cast<int>(i)), keypoints, descriptors, radius)) continue;
            fresh.push_back(k);
            fresh_rows.push_back(static_cast<int>(i));
        }
        // The look's new features, spread over its levels and its area as a marker's are.
        auto chosen = OctaveSelection(fresh, view_size, options.oblique_features);
        if (chosen.size() > static_cast<std::size_t>(options.oblique_features))
            chosen.resize(static_cast<std::size_t>(options.oblique_features));
        cv::Mat added(static_cast<int>(chosen.size()), descriptors.cols, CV_8U);
        for (std::size_t c = 0; c < chosen.size(); ++c) {
            const int row = fresh_rows[static_cast<std::size_t>(chosen[c])];
            cv::KeyPoint k = found[static_cast<std::size_t>(row)];
            k.pt = on_picture[static_cast<std::size_t>(row)];
            k.size = 0.0f;  // foreshortened: its patch has no one size on the picture
            keypoints.push_back(k);
            found_descriptors.row(row).copyTo(added.row(static_cast<int>(c)));
        }
        if (!chosen.empty()) cv::vconcat(descriptors, added, descriptors);
    }
}

// A far marker fills few pixels of a frame: a 480-px picture seen 128 px wide meets the frame's finest
// level at the picture's coarsest, where the detector's border (the patch's reach) leaves a small
// middle. A second pass over a deeper pyramid, with a border of a few pixels (the patch reads the
// picture mirrored beyond its edge there), adds up to `coarse_features` features of the coarsest
// levels that no kept feature already covers: the edges of a small view and the scales beyond.
void AddCoarseFeatures(const cv::Mat& gray, const ExtractOptions& options, std::vector<cv::KeyPoint>& keypoints,
                       cv::Mat& descriptors) {
    const int levels = kLevels + std::clamp(options.coarse_extra_levels, 0, 7);
    const int first = std::clamp(options.coarse_first_level, 0, levels - 1);
    const int edge = std::clamp(options.coarse_border, 4, 31);
    auto orb = cv::ORB::create(options.coarse_features * 20, kScaleFactor, levels, edge, 0, 2, cv::ORB::HARRIS_SCORE,
                               31, 12);
    std::vector<cv::KeyPoint> found;
    orb->detect(gray, found);
    std::vector<cv::KeyPoint> coarse;
    for (const auto& k : found) {
        if (k.octave >= first) coarse.push_back(k);
    }
    cv::Mat coarse_descriptors;
    orb->compute(gray, coarse, coarse_descriptors);
    if (coarse.empty() || coarse_descriptors.cols != static_cast<int>(FeatureSet::kDescriptorBytes)) return;
    std::vector<cv::KeyPoint> fresh;
    std::vector<int> fresh_rows;
    for (std::size_t i = 0; i < coarse.size(); ++i) {
        const auto& k = coarse[i];
        const float radius = 4.0f * std::pow(kScaleFactor, static_cast<float>(k.octave));
        if (AlreadyKnown(k.pt, coarse_descriptors.ptr(static_cast<int>(i)), keypoints, descriptors, radius)) continue;
        fresh.push_back(k);
        fresh_rows.push_back(static_cast<int>(i));
    }
    auto chosen = OctaveSelection(fresh, gray.size(), options.coarse_features, first, levels);
    if (chosen.size() > static_cast<std::size_t>(options.coarse_features))
        chosen.resize(static_cast<std::size_t>(options.coarse_features));
    if (chosen.empty()) return;
    cv::Mat added(static_cast<int>(chosen.size()), descriptors.cols, CV_8U);
    for (std::size_t c = 0; c < chosen.size(); ++c) {
        const int row = fresh_rows[static_cast<std::size_t>(chosen[c])];
        keypoints.push_back(coarse[static_cast<std::size_t>(row)]);
        coarse_descriptors.row(row).copyTo(added.row(static_cast<int>(c)));
    }
    cv::vconcat(descriptors, added, descriptors);
}

}  // namespace

std::optional<FeatureSet> ExtractFeatures(std::span<const std::uint8_t> encoded, const ExtractOptions& options,
                                          std::string* error, double* scale_to_original) {
    const auto info = ProbeImage(encoded);
    if (!info) {
        SetError(error, "not a PNG or JPEG image");
        return std::nullopt;
    }
    if (static_cast<std::int64_t>(info->width) * info->height > kMaxPixels) {
        SetError(error, "image too large (" + std::to_string(info->width) + "x" + std::to_string(info->height) + ")");
        return std::nullopt;
    }
    if (info->width <= 0 || info->height <= 0 ||
        std::max(info->width, info->height) >
            kMaxAspect * static_cast<std::int64_t>(std::min(info->width, info->height))) {
        SetError(error,
                 "degenerate image size (" + std::to_string(info->width) + "x" + std::to_string(info->height) + ")");
        return std::nullopt;
    }
    if (options.max_dimension < 32 || options.max_features < 1) {
        SetError(error, "invalid extraction options");
        return std::nullopt;
    }
    double scale = 1.0;
    auto decoded = DecodeGray(encoded, options.max_dimension, scale, error);
    if (!decoded) return std::nullopt;
    cv::Mat gray = std::move(*decoded);
    if (scale_to_original != nullptr) *scale_to_original = 1.0 / scale;

    FeatureSet out;
    out.image_width = gray.cols;
    out.image_height = gray.rows;
    if (gray.cols < 32 || gray.rows < 32) return out;  // too small for any feature: a valid, empty set

    int budget = options.max_features;
    if (options.features_per_megapixel > 0) {
        const double megapixels = static_cast<double>(gray.cols) * gray.rows / 1e6;
        budget = std::clamp(static_cast<int>(megapixels * options.features_per_megapixel),
                            std::max(1, options.min_features), std::max(options.max_features, options.min_features));
    }
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    try {
        if (options.stretch_contrast && StretchContrast(gray) > 1.0 && options.dim_smoothing > 0.0)
            cv::GaussianBlur(gray, gray, cv::Size(), options.dim_smoothing);
        DetectAndDescribe(gray, budget, options.selection, keypoints, descriptors, options.corner_threshold);
        if (options.oblique_views > 0 && options.oblique_features > 0 && !keypoints.empty() &&
            descriptors.type() == CV_8U && static_cast<std::size_t>(descriptors.cols) == FeatureSet::kDescriptorBytes) {
            AddObliqueFeatures(gray, options, keypoints, descriptors);
        }
        if (options.coarse_features > 0 && !keypoints.empty() && descriptors.type() == CV_8U &&
            static_cast<std::size_t>(descriptors.cols) == FeatureSet::kDescriptorBytes) {
            AddCoarseFeatures(gray, options, keypoints, descriptors);
        }
    } catch (const cv::Exception& e) {
        SetError(error, std::string("feature extraction failed: ") + e.what());
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        SetError(error, "not enough memory for feature extraction");
        return std::nullopt;
    }
    if (descriptors.empty() || keypoints.empty()) return out;
    if (descriptors.type() != CV_8U || static_cast<std::size_t>(descriptors.cols) != FeatureSet::kDescriptorBytes) {
        SetError(error, "unexpected descriptor layout");
        return std::nullopt;
    }
    out.points.reserve(keypoints.size());
    out.descriptors.resize(keypoints.size() * FeatureSet::kDescriptorBytes);
    for (std::size_t i = 0; i < keypoints.size(); ++i) {
        const auto& k = keypoints[i];
        out.points.push_back({k.pt.x, k.pt.y, k.size, k.angle, k.response, k.octave});
        std::memcpy(out.descriptors.data() + i * FeatureSet::kDescriptorBytes, descriptors.ptr(static_cast<int>(i)),
                    FeatureSet::kDescriptorBytes);
    }
    return out;
}

MarkerQuality RateMarker(const FeatureSet& features) {
    MarkerQuality q;
    q.feature_count = features.Count();
    if (q.feature_count == 0 || features.image_width <= 0 || features.image_height <= 0) {
        q.poor = true;
        q.advice = "no distinctive features: use a picture with detail, edges and contrast";
        return q;
    }
    constexpr int kCells = 6;
    std::vector<int> cells(kCells * kCells, 0);
    for (const auto& p : features.points) {
        const int cx = std::clamp(static_cast<int>(p.x * kCells / features.image_width), 0, kCells - 1);
        const int cy = std::clamp(static_cast<int>(p.y * kCells / features.image_height), 0, kCells - 1);
        ++cells[cy * kCells + cx];
    }
    const int min_per_cell = std::max<int>(3, static_cast<int>(q.feature_count / (kCells * kCells * 4)));
    q.coverage =
        static_cast<double>(std::count_if(cells.begin(), cells.end(), [&](int c) { return c >= min_per_cell; })) /
        (kCells * kCells);

    // A feature that has a near twin elsewhere in the picture (repeated pattern) helps neither
    // recognition nor tracking.
    constexpr int kTwinDistance = 40;
    std::size_t distinct = 0;
    const std::size_t n = features.Count();
    for (std::size_t i = 0; i < n; ++i) {
        bool twin = false;
        for (std::size_t j = 0; j < n && !twin; ++j) {
            if (i == j) continue;
            const auto& a = features.points[i];
            const auto& b = features.points[j];
            const float dx = a.x - b.x;
            const float dy = a.y - b.y;
            if (dx * dx + dy * dy < 100.0f) continue;  // the same spot at another scale
            twin = DescriptorDistance(&features.descriptors[i * FeatureSet::kDescriptorBytes],
                                      &features.descriptors[j * FeatureSet::kDescriptorBytes]) < kTwinDistance;
        }
        if (!twin) ++distinct;
    }
    q.distinctiveness = static_cast<double>(distinct) / static_cast<double>(n);

    const double count_part = std::min(1.0, static_cast<double>(q.feature_count) / 500.0);
    q.score = static_cast<int>(100.0 * (0.4 * count_part + 0.35 * q.coverage + 0.25 * q.distinctiveness) + 0.5);
    std::string advice;
    if (q.feature_count < 150) advice += "few distinctive features; ";
    if (q.coverage < 0.5) advice += "features cluster in part of the picture (add detail to plain areas); ";
    if (q.distinctiveness < 0.5) advice += "much repeated pattern; ";
    if (!advice.empty()) {
        q.poor = true;
        advice.resize(advice.size() - 2);
        q.advice = advice;
    }
    // The score, its stars and the verdict say the same: a poor picture scores below 50 (two stars at
    // most), any other at least 50.
    q.score = q.poor ? std::min(q.score, 49) : std::max(q.score, 50);
    return q;
}

}  // namespace orbisto::recognition

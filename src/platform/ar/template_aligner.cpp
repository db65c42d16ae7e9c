// Template alignment and appearance verification.
#include "platform/ar/template_aligner.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

namespace ar {
namespace {

constexpr int kVerifyGrid = 4;
constexpr int kVerifySide = 128;
constexpr double kMinBlockDeviation = 6.0;
constexpr int kMinVerifyBlocks = 4;
// Share of the target's size added around it in the grey region, so that later passes stay inside.
// The region is most of the cost of a tracked frame (every pixel is read, converted and averaged),
// so the margin is only as wide as the corrections of the later passes need: 0.04 of the size
// leaves the corner error as it was with 0.1, for 10 % less time per frame.
constexpr float kRegionMargin = 0.04f;

cv::Mat View(const Image& image) {
    return cv::Mat(image.height, image.width, CV_8UC(Channels(image.format)),
                   const_cast<std::uint8_t*>(image.pixels.data()));
}

cv::Matx33d ToCv(const Homography& h) {
    cv::Matx33d m;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m(r, c) = h[c][r];
    }
    return m;
}

Homography FromCv(const cv::Mat& m) {
    Homography h;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) h[c][r] = m.at<double>(r, c);
    }
    return h;
}

float LongerSide(const Corners& q) {
    float longest = 0.0f;
    for (std::size_t i = 0; i < 4; ++i) longest = std::max(longest, glm::length(q[i] - q[(i + 1) % 4]));
    return longest;
}

// The smallest level at least about the target's size on screen (capped, and shrunk by `shrink`),
// else the largest.
const TemplateLevel& ChooseLevel(const TargetModel& target, const Homography& baseToFrame, float cap,
                                 float shrink = 1.0f) {
    const float onScreen =
        std::min(cap, LongerSide(MapRectangle(baseToFrame, target.baseWidth, target.baseHeight)) * 0.8f * shrink);
    const TemplateLevel* chosen = &target.levels.front();
    for (const TemplateLevel& level : target.levels) {
        if (std::max(level.gray.width, level.gray.height) >= onScreen) chosen = &level;
    }
    return *chosen;
}

Homography LevelToFrame(const TemplateLevel& level, const Homography& baseToFrame) {
    return baseToFrame * ScaleMap(1.0 / level.scaleX, 1.0 / level.scaleY);
}

// Frame pixels per level pixel, on average over the target.
double Footprint(const TemplateLevel& level, const Homography& levelToFrame) {
    const Corners quad = MapRectangle(levelToFrame, level.gray.width, level.gray.height);
    return std::sqrt(std::max(0.0, static_cast<double>(QuadArea(quad))) /
                     (static_cast<double>(level.gray.width) * level.gray.height));
}

// The part of a frame around a target, in grey, shrunk by a whole factor towards the scale of the
// template it is aligned with. A target larger on screen than its template must be shrunk by
// averaging before the warp: a warp alone samples it every few frame pixels, and what it then sees
// depends on where those samples fall, so the alignment would move with the predicted pose instead
// of settling on the target (a still target flickers between two answers). A whole factor keeps the
// averaging cheap (a fraction of the cost of an arbitrary one).
struct FrameRegion {
    cv::Mat gray;
    cv::Rect box;  // of the frame, clipped
    int factor = 1;
    Homography frameToRegion{1.0};  // continuous coordinates

    bool Holds(const Corners& quad, const Image& frame) const {
        for (const glm::vec2& c : quad) {
            const bool insideX = c.x >= box.x + 2 || box.x == 0;
            const bool insideRight = c.x <= box.x + box.width - 2 || box.x + box.width == frame.width;
            const bool insideY = c.y >= box.y + 2 || box.y == 0;
            const bool insideBottom = c.y <= box.y + box.height - 2 || box.y + box.height == frame.height;
            if (!(insideX && insideRight && insideY && insideBottom)) return false;
        }
        return true;
    }
};

// sums[x] += row[x] for x < n.
void AddRow(const std::uint8_t* row, std::uint16_t* sums, int n) {
    int x = 0;
#if CV_SIMD128
    for (; x + 16 <= n; x += 16) {
        cv::v_uint16x8 low, high;
        cv::v_expand(cv::v_load(row + x), low, high);
        cv::v_store(sums + x, cv::v_load(sums + x) + low);
        cv::v_store(sums + x + 8, cv::v_load(sums + x + 8) + high);
    }
#endif
    for (; x < n; ++x) sums[x] = static_cast<std::uint16_t>(sums[x] + row[x]);
}

// The mean of every f x f block of a grey picture whose sides are multiples of f (rounded). The
// library's area resize takes a general, scalar path for factors above 2 that costs about twice
// this: here the f rows are added in vector registers and only their sums are added across.
cv::Mat AverageBlocks(const cv::Mat& gray, int f) {
    const int outWidth = gray.cols / f;
    cv::Mat out(gray.rows / f, outWidth, CV_8U);
    std::vector<std::uint16_t> columnSums(static_cast<std::size_t>(gray.cols));
    const unsigned area = static_cast<unsigned>(f * f);
    for (int y = 0; y < out.rows; ++y) {
        std::fill(columnSums.begin(), columnSums.end(), std::uint16_t{0});
        for (int r = 0; r < f; ++r) AddRow(gray.ptr<std::uint8_t>(y * f + r), columnSums.data(), gray.cols);
        std::uint8_t* target = out.ptr<std::uint8_t>(y);
        const std::uint16_t* sums = columnSums.data();
        for (int x = 0; x < outWidth; ++x, sums += f) {
            unsigned total = 0;
            for (int k = 0; k < f; ++k) total += sums[k];
            target[x] = static_cast<std::uint8_t>((total + area / 2) / area);
        }
    }
    return out;
}

FrameRegion MakeRegion(const Image& frame, const Corners& quad, double footprint, float marginShare) {
    FrameRegion region;
    float x0 = quad[0].x, x1 = quad[0].x, y0 = quad[0].y, y1 = quad[0].y;
    for (const glm::vec2& c : quad) {
        x0 = std::min(x0, c.x);
        x1 = std::max(x1, c.x);
        y0 = std::min(y0, c.y);
        y1 = std::max(y1, c.y);
    }
    // A margin for the bilinear neighbours and for later passes; then clip to the frame.
    const float margin = 3.0f + marginShare * std::max(x1 - x0, y1 - y0);
    region.factor = std::clamp(static_cast<int>(std::floor(footprint + 0.3)), 1, 16);
    const int f = region.factor;
    const int left = std::clamp(static_cast<int>(std::floor(x0 - margin)), 0, frame.width);
    const int top = std::clamp(static_cast<int>(std::floor(y0 - margin)), 0, frame.height);
    int right = std::clamp(static_cast<int>(std::ceil(x1 + margin)), 0, frame.width);
    int bottom = std::clamp(static_cast<int>(std::ceil(y1 + margin)), 0, frame.height);
    // Whole multiples of the factor, so that every region pixel averages a full block.
    right = left + (right - left) / f * f;
    bottom = top + (bottom - top) / f * f;
    if (right - left < 2 * f || bottom - top < 2 * f) return region;
    region.box = cv::Rect(left, top, right - left, bottom - top);
    cv::Mat gray;
    if (frame.format == PixelFormat::Gray8) {
        gray = View(frame)(region.box);
    } else {
        cv::cvtColor(View(frame)(region.box), gray,
                     frame.format == PixelFormat::Rgba8 ? cv::COLOR_RGBA2GRAY : cv::COLOR_RGB2GRAY);
    }
    if (f > 1) {
        region.gray = AverageBlocks(gray, f);
    } else {
        region.gray = gray;
    }
    region.frameToRegion = ScaleMap(1.0 / f, 1.0 / f) * TranslationMap(-left, -top);
    return region;
}

// The region seen through a level-to-frame map, as a grey picture of the level's size.
cv::Mat Rectify(const FrameRegion& region, const TemplateLevel& level, const Homography& levelToFrame, int border) {
    const cv::Size size(level.gray.width, level.gray.height);
    if (region.gray.empty()) return cv::Mat::zeros(size, CV_8U);
    const Homography pixelMap =
        TranslationMap(-0.5, -0.5) * region.frameToRegion * levelToFrame * TranslationMap(0.5, 0.5);
    cv::Mat warped;
    cv::warpPerspective(region.gray, warped, ToCv(pixelMap), size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, border);
    return warped;
}

float VerifyOnRegion(const Image& frame, const FrameRegion& region, const TargetModel& target,
                     const Homography& baseToFrame, const AlignTemplates* prepared);

// Normalised correlation of a rectified view with the level's picture, in [-1, 1].
double Resemblance(const cv::Mat& rectified, const TemplateLevel& level) {
    const cv::Mat picture = View(level.gray);
    if (rectified.size() != picture.size() || rectified.empty()) return -1.0;
    cv::Scalar mean, deviation;
    cv::meanStdDev(rectified, mean, deviation);
    if (deviation[0] < 1e-6) return -1.0;
    const double n = static_cast<double>(picture.total());
    const double covariance = rectified.dot(picture) / n - mean[0] * level.mean;
    return covariance / (deviation[0] * level.deviation);
}

bool InsideFrame(const Homography& levelToFrame, glm::dvec2 levelPixel, const Image& frame, double margin) {
    const glm::dvec2 p = Apply(levelToFrame, levelPixel + glm::dvec2(0.5));
    return p.x >= margin && p.y >= margin && p.x <= frame.width - margin && p.y <= frame.height - margin;
}

bool ValidFrame(const Image& frame) {
    return !frame.Empty() && frame.Consistent();
}

// A little blur on both sides makes the appearance check indifferent to motion blur and resampling.
constexpr double kVerifyBlurSigma = 1.0;

cv::Mat VerifyPicture(const TemplateLevel& level) {
    cv::Mat blurred;
    cv::GaussianBlur(View(level.gray), blurred, cv::Size(0, 0), kVerifyBlurSigma);
    return blurred;
}

std::vector<cv::Mat> TemplatePyramid(const TemplateLevel& level, const AlignSettings& settings) {
    std::vector<cv::Mat> pyramid;
    const cv::Size window(settings.window, settings.window);
    // The copy keeps the pyramid independent of the model's pixel buffer.
    cv::buildOpticalFlowPyramid(View(level.gray).clone(), pyramid, window, settings.pyramidLevels);
    return pyramid;
}

}  // namespace

struct AlignTemplates {
    std::vector<std::vector<cv::Mat>> pyramids;  // per level of the model
    std::vector<cv::Mat> verifyPictures;         // per level: the picture as the appearance check sees it
    int window = 0;
    int levels = 0;
};

std::shared_ptr<const AlignTemplates> PrepareAlignTemplates(const TargetModel& target, const AlignSettings& settings) {
    auto prepared = std::make_shared<AlignTemplates>();
    prepared->window = settings.window;
    prepared->levels = settings.pyramidLevels;
    for (const TemplateLevel& level : target.levels) {
        prepared->pyramids.push_back(TemplatePyramid(level, settings));
        prepared->verifyPictures.push_back(VerifyPicture(level));
    }
    return prepared;
}

AlignResult AlignTarget(const Image& frame, const TargetModel& target, const Homography& predicted,
                        const AlignSettings& settings, float motionPx, const AlignTemplates* prepared) {
    AlignResult result;
    if (!ValidFrame(frame) || target.levels.empty()) return result;
    Homography current = predicted;
    std::optional<AlignResult> lastGood;  // a later pass that fails leaves the earlier answer standing
    // Every pose a pass starts from is compared with the template; the answer is the one that looks
    // most like it. On a picture with two nearby optima the flow can leave a good start for a worse
    // one, and the appearance check is too coarse to tell: this way a pass never makes it worse.
    std::optional<Homography> best;
    double bestResemblance = -2.0;
    bool lastGoodCompared = false;
    bool bestIsLastStart = false;  // the best pose so far is the start of the latest pass
    bool converged = false;        // a later pass moved its start by less than `repassShift`
    auto consider = [&](const Homography& pose, double resemblance) {
        bestIsLastStart = resemblance >= bestResemblance;
        if (!bestIsLastStart) return;
        bestResemblance = resemblance;
        best = pose;
    };
    // Every way out of the passes ends here: the best pose, verified.
    auto finish = [&]() {
        if (!lastGood) return result;
        if (best) lastGood->baseToFrame = *best;
        return *lastGood;
    };
    const cv::Size window(settings.window, settings.window);
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, settings.flowIterations, 0.03);
    FrameRegion region;
    const TemplateLevel* regionLevel = nullptr;
    for (int pass = 0; pass < settings.maxPasses; ++pass) {
        const Corners quad = MapRectangle(current, target.baseWidth, target.baseHeight);
        if (!IsConvexQuad(quad)) break;
        // The smear is in the frame whatever the pass: every pass uses the same reduced level.
        const float shrink = static_cast<float>(
            std::min(1.0, settings.motionPerTemplatePixel / std::max(1e-3, static_cast<double>(motionPx))));
        const TemplateLevel& level = ChooseLevel(target, current, static_cast<float>(settings.maxTemplateSide), shrink);
        const Homography levelToFrame = LevelToFrame(level, current);
        // One grey region serves every pass (and the appearance check) while the target stays in it.
        if (regionLevel != &level || !region.Holds(quad, frame)) {
            region = MakeRegion(frame, quad, Footprint(level, levelToFrame), kRegionMargin);
            regionLevel = &level;
        }
        cv::Mat rectified = Rectify(region, level, levelToFrame, cv::BORDER_REPLICATE);
        consider(current, Resemblance(rectified, level));
        if (lastGood) lastGoodCompared = true;  // `current` is the last pass's answer

        // Brightness compensation: the flow assumes constant grey levels, lighting does not.
        cv::Scalar mean, deviation;
        cv::meanStdDev(rectified, mean, deviation);
        if (deviation[0] < 1.0) break;  // a flat view: nothing of the target is there
        const double gain = level.deviation / deviation[0];
        rectified.convertTo(rectified, -1, gain, level.mean - mean[0] * gain);

        const std::size_t levelIndex = static_cast<std::size_t>(&level - target.levels.data());
        const bool usable = prepared && prepared->window == settings.window &&
                            prepared->levels == settings.pyramidLevels && levelIndex < prepared->pyramids.size();
        std::vector<cv::Mat> ownPyramid;
        if (!usable) ownPyramid = TemplatePyramid(level, settings);
        const std::vector<cv::Mat>& templatePyramid = usable ? prepared->pyramids[levelIndex] : ownPyramid;
        // Later passes only refine what the first one found: the coarse levels would add nothing.
        const int pyramidLevels = pass == 0 ? settings.pyramidLevels : std::min(settings.pyramidLevels, 1);
        std::vector<cv::Mat> framePyramid;
        // The frame side needs no derivatives: the flow takes them from the template side.
        cv::buildOpticalFlowPyramid(rectified, framePyramid, window, pyramidLevels, false);
        std::vector<cv::Point2f> from;
        from.reserve(level.points.size());
        for (const glm::vec2& p : level.points) from.emplace_back(p.x, p.y);
        std::vector<cv::Point2f> to = from;
        std::vector<unsigned char> status;
        std::vector<float> errors;
        cv::calcOpticalFlowPyrLK(templatePyramid, framePyramid, from, to, status, errors, window, pyramidLevels,
                                 criteria, cv::OPTFLOW_USE_INITIAL_FLOW);

        std::vector<cv::Point2f> goodFrom;
        std::vector<cv::Point2f> goodTo;
        for (std::size_t i = 0; i < from.size(); ++i) {
            if (!status[i] || !(errors[i] < settings.maxFlowError)) continue;
            if (!std::isfinite(to[i].x) || !std::isfinite(to[i].y)) continue;
            if (!InsideFrame(levelToFrame, {to[i].x, to[i].y}, frame, 1.0)) continue;
            goodFrom.push_back(from[i]);
            goodTo.push_back(to[i]);
        }
        result.followed = static_cast<int>(goodFrom.size());
        const int needed =
            std::max(settings.minInliers,
                     static_cast<int>(std::ceil(settings.minInlierShare * static_cast<double>(level.points.size()))));
        if (result.followed < needed) break;
        cv::Mat inlierMask;
        const cv::Mat h =
            cv::findHomography(goodFrom, goodTo, cv::RANSAC, settings.ransacThreshold, inlierMask, 500, 0.995);
        if (h.empty()) break;
        result.inliers = cv::countNonZero(inlierMask);
        if (result.inliers < needed) break;

        const Homography correction = TranslationMap(0.5, 0.5) * FromCv(h) * TranslationMap(-0.5, -0.5);
        current = levelToFrame * correction * ScaleMap(level.scaleX, level.scaleY);
        const Corners aligned = MapRectangle(current, target.baseWidth, target.baseHeight);
        if (!IsConvexQuad(aligned) || QuadArea(aligned) < 64.0f) break;
        result.ok = true;
        result.baseToFrame = current;
        lastGood = result;
        lastGoodCompared = false;

        std::vector<float> shifts;
        for (std::size_t i = 0; i < goodFrom.size(); ++i) {
            if (inlierMask.at<unsigned char>(static_cast<int>(i)))
                shifts.push_back(static_cast<float>(cv::norm(goodTo[i] - goodFrom[i])));
        }
        std::nth_element(shifts.begin(), shifts.begin() + static_cast<std::ptrdiff_t>(shifts.size() / 2), shifts.end());
        const double medianShift = shifts.empty() ? 0.0 : shifts[shifts.size() / 2];
        if (medianShift < settings.repassShift) {
            // A first pass that hardly moved its start (a still target) is compared as before: the
            // start that looks best holds a still target still.
            converged = pass > 0;
            break;
        }
    }
    if (lastGood && !lastGoodCompared && converged) {
        // The answer is within a tenth of a template pixel of the start it refined: it looks as much
        // like the template as that start, and is the more precise of the two.
        if (bestIsLastStart) best = lastGood->baseToFrame;
    } else if (lastGood && !lastGoodCompared) {
        const TemplateLevel& level =
            ChooseLevel(target, lastGood->baseToFrame, static_cast<float>(settings.maxTemplateSide));
        const Corners quad = MapRectangle(lastGood->baseToFrame, target.baseWidth, target.baseHeight);
        if (!region.gray.empty() && region.Holds(quad, frame)) {
            consider(lastGood->baseToFrame, Resemblance(Rectify(region, level, LevelToFrame(level, lastGood->baseToFrame),
                                                                cv::BORDER_REPLICATE),
                                                        level));
        } else {
            best = lastGood->baseToFrame;
        }
    }
    if (lastGood) {
        if (best) lastGood->baseToFrame = *best;
        const Corners quad = MapRectangle(lastGood->baseToFrame, target.baseWidth, target.baseHeight);
        lastGood->score = region.gray.empty() || !region.Holds(quad, frame)
                              ? VerifyTarget(frame, target, lastGood->baseToFrame)
                              : VerifyOnRegion(frame, region, target, lastGood->baseToFrame, prepared);
    }
    return finish();
}

float VerifyTarget(const Image& frame, const TargetModel& target, const Homography& baseToFrame) {
    if (!ValidFrame(frame) || target.levels.empty()) return 0.0f;
    const Corners quad = MapRectangle(baseToFrame, target.baseWidth, target.baseHeight);
    if (!IsConvexQuad(quad)) return 0.0f;
    const TemplateLevel& level = ChooseLevel(target, baseToFrame, static_cast<float>(kVerifySide));
    const FrameRegion region = MakeRegion(frame, quad, Footprint(level, LevelToFrame(level, baseToFrame)), 0.0f);
    return VerifyOnRegion(frame, region, target, baseToFrame, nullptr);
}

namespace {

float VerifyOnRegion(const Image& frame, const FrameRegion& region, const TargetModel& target,
                     const Homography& baseToFrame, const AlignTemplates* prepared) {
    const Corners quad = MapRectangle(baseToFrame, target.baseWidth, target.baseHeight);
    if (!IsConvexQuad(quad)) return 0.0f;
    const TemplateLevel& level = ChooseLevel(target, baseToFrame, static_cast<float>(kVerifySide));
    const Homography levelToFrame = LevelToFrame(level, baseToFrame);
    cv::Mat seen = Rectify(region, level, levelToFrame, cv::BORDER_CONSTANT);
    const std::size_t levelIndex = static_cast<std::size_t>(&level - target.levels.data());
    const cv::Mat expected = prepared && levelIndex < prepared->verifyPictures.size()
                                 ? prepared->verifyPictures[levelIndex]
                                 : VerifyPicture(level);
    cv::GaussianBlur(seen, seen, cv::Size(0, 0), kVerifyBlurSigma);

    std::vector<float> scores;
    const int w = level.gray.width;
    const int h = level.gray.height;
    for (int by = 0; by < kVerifyGrid; ++by) {
        for (int bx = 0; bx < kVerifyGrid; ++bx) {
            const cv::Rect block(bx * w / kVerifyGrid, by * h / kVerifyGrid,
                                 (bx + 1) * w / kVerifyGrid - bx * w / kVerifyGrid,
                                 (by + 1) * h / kVerifyGrid - by * h / kVerifyGrid);
            if (block.width < 4 || block.height < 4) continue;
            const bool inside =
                InsideFrame(levelToFrame, {block.x, block.y}, frame, 0.0) &&
                InsideFrame(levelToFrame, {block.x + block.width - 1, block.y}, frame, 0.0) &&
                InsideFrame(levelToFrame, {block.x, block.y + block.height - 1}, frame, 0.0) &&
                InsideFrame(levelToFrame, {block.x + block.width - 1, block.y + block.height - 1}, frame, 0.0);
            if (!inside) continue;
            cv::Scalar meanT, devT, meanS, devS;
            cv::meanStdDev(expected(block), meanT, devT);
            if (devT[0] < kMinBlockDeviation) continue;
            cv::meanStdDev(seen(block), meanS, devS);
            if (devS[0] < 1.0) {
                scores.push_back(0.0f);
                continue;
            }
            cv::Mat t, s;
            expected(block).convertTo(t, CV_32F, 1.0, -meanT[0]);
            seen(block).convertTo(s, CV_32F, 1.0, -meanS[0]);
            const double cov = t.dot(s) / static_cast<double>(block.area());
            scores.push_back(static_cast<float>(cov / (devT[0] * devS[0])));
        }
    }
    if (static_cast<int>(scores.size()) < kMinVerifyBlocks) return 0.0f;
    std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(scores.size() / 2), scores.end());
    return scores[scores.size() / 2];
}

}  // namespace

}  // namespace ar

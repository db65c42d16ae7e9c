// Finds registered marker pictures in a camera frame: binary words with an inverted file rank the
// targets, the best-ranked are matched feature by feature and checked by a homography.
#include "recognition/recognition_index.h"

#include "recognition/descriptor_distance.h"
#include "recognition/popcount_dispatch.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bit>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <unordered_map>

#include "recognition/feature_extractor.h"

namespace orbisto::recognition {
namespace {

constexpr std::size_t kBytes = FeatureSet::kDescriptorBytes;

struct BestTwo {
    int best = INT_MAX;
    int second = INT_MAX;
    std::uint32_t index = 0;

    void Offer(int d, std::uint32_t i) {
        if (d < best) {
            second = best;
            best = d;
            index = i;
        } else if (d < second) {
            second = d;
        }
    }
};

[[gnu::always_inline]] inline void ScanContiguousBody(const std::uint8_t* q, const std::uint8_t* base, std::size_t count,
                                                      BestTwo& r) {
    for (std::size_t p = 0; p < count; ++p)
        r.Offer(DescriptorDistance(q, base + p * kBytes), static_cast<std::uint32_t>(p));
}
ORBISTO_POPCOUNT_KERNEL(void, ScanContiguous, (const std::uint8_t* q, const std::uint8_t* base, std::size_t count, BestTwo& r),
                        (q, base, count, r))

double Cross(const cv::Point2f& o, const cv::Point2f& a, const cv::Point2f& b) {
    return static_cast<double>(a.x - o.x) * (b.y - o.y) - static_cast<double>(a.y - o.y) * (b.x - o.x);
}

// A real view of a flat picture projects to a convex quadrilateral of sensible size and proportions.
bool PlausibleOutline(const std::vector<cv::Point2f>& q) {
    double sign = 0.0;
    for (int i = 0; i < 4; ++i) {
        const double c = Cross(q[i], q[(i + 1) % 4], q[(i + 2) % 4]);
        if (!std::isfinite(c) || c == 0.0) return false;
        if (sign == 0.0) sign = c;
        if ((c > 0) != (sign > 0)) return false;
    }
    double area = 0.0;
    double sides[4];
    for (int i = 0; i < 4; ++i) {
        const auto& a = q[i];
        const auto& b = q[(i + 1) % 4];
        area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
        sides[i] = std::hypot(b.x - a.x, b.y - a.y);
    }
    area = std::abs(area) / 2.0;
    if (area < 400.0) return false;
    for (int i = 0; i < 2; ++i) {
        const double lo = std::min(sides[i], sides[i + 2]);
        const double hi = std::max(sides[i], sides[i + 2]);
        if (lo < 8.0 || hi / lo > 6.0) return false;
    }
    return true;
}

std::vector<cv::Point2f> OutlineOf(const std::array<float, 8>& c) {
    return {{c[0], c[1]}, {c[2], c[3]}, {c[4], c[5]}, {c[6], c[7]}};
}

bool OutlinesOverlap(const std::array<float, 8>& a, const std::array<float, 8>& b) {
    const auto pa = OutlineOf(a);
    const auto pb = OutlineOf(b);
    try {
        std::vector<cv::Point2f> common;
        const float shared = cv::intersectConvexConvex(pa, pb, common, true);
        const double smaller = std::min(cv::contourArea(pa), cv::contourArea(pb));
        return smaller > 0 && shared > 0.3 * smaller;
    } catch (const cv::Exception&) {
        return false;
    }
}

// Inliers bunched in a corner of the picture are what chance agreement looks like; a real view of the
// picture agrees over a good part of it.
bool InliersSpread(const std::vector<cv::Point2f>& target_points, const cv::Mat& mask, int width, int height,
                   const IndexOptions& options) {
    constexpr int kCells = 4;
    bool cells[kCells * kCells] = {};
    std::vector<cv::Point2f> inliers;
    for (int i = 0; i < mask.rows; ++i) {
        if (mask.at<unsigned char>(i) == 0) continue;
        const auto& p = target_points[static_cast<std::size_t>(i)];
        inliers.push_back(p);
        const int cx = std::clamp(static_cast<int>(p.x * kCells / std::max(1, width)), 0, kCells - 1);
        const int cy = std::clamp(static_cast<int>(p.y * kCells / std::max(1, height)), 0, kCells - 1);
        cells[cy * kCells + cx] = true;
    }
    // A caption or logo that another picture shares covers a strip; a view of the picture covers more.
    if (std::count(std::begin(cells), std::end(cells), true) < options.min_inlier_cells) return false;
    std::vector<cv::Point2f> hull;
    cv::convexHull(inliers, hull);
    return cv::contourArea(hull) >= options.min_inlier_area * static_cast<double>(width) * height;
}

}  // namespace

namespace {

struct Correspondence {
    std::uint32_t frame_point;
    std::uint32_t target_point;
    int distance;
};

// One registered picture: the strongest of its features, positions and descriptors side by side.
struct Slot {
    IndexTarget target;
    bool live = true;
    int width = 0;
    int height = 0;
    std::vector<WordId> posted_words;  // distinct words this target is filed under, to take it out again
    // Features in the order of their vocabulary branch; branch b holds [branch_start[b], branch_start[b+1]).
    std::vector<std::uint16_t> branch_start;
    std::vector<std::uint16_t> xy;   // x0 y0 x1 y1 ... in 1/kPositionSteps pixels
    // Per feature: orientation (256 steps a turn), then pyramid level with kFromLook set for a feature of
    // a simulated oblique look.
    std::vector<std::uint8_t> pose;
    std::vector<std::uint8_t> descriptors;

    std::size_t Count() const { return xy.size() / 2; }
};

constexpr std::uint8_t kFromLook = 0x80;
constexpr std::uint8_t kLevelBits = 0x0f;

// Positions are kept in sixteenths of a pixel: pictures are indexed at most 4095 pixels wide.
constexpr float kPositionSteps = 16.0f;

std::uint16_t Position(float v) {
    return static_cast<std::uint16_t>(std::clamp(std::lround(v * kPositionSteps), 0L, 65535L));
}

struct FrameWords {
    std::vector<WordId> words;             // per frame feature
    std::vector<std::uint16_t> runner_up;  // per frame feature: its second-nearest branch
    std::vector<WordId> second_words;      // per frame feature: its nearest word in that branch
    std::vector<std::uint16_t> third;      // per frame feature: its third-nearest branch
};

// A target feature filed under its word: whose it is, its pose, and the leading bits of its descriptor
// (close for true matches, far for most features that only share the word).
struct Posting {
    std::uint32_t slot;
    std::uint8_t angle;  // 256 steps a turn
    std::uint8_t level;
    std::uint8_t signature[6];
};
static_assert(sizeof(Posting) == 12, "postings are the bulk of a large index");

constexpr std::size_t kSignatureBytes = sizeof(Posting::signature);

std::uint64_t SignatureOf(const std::uint8_t* descriptor) {
    std::uint64_t s = 0;
    std::memcpy(&s, descriptor, kSignatureBytes);
    return s;
}

std::uint64_t SignatureOf(const Posting& p) {
    std::uint64_t s = 0;
    std::memcpy(&s, p.signature, kSignatureBytes);
    return s;
}

// The postings of a list whose signatures lie within `threshold` bits of `signature`: their places in
// the list and distances, written to `close` (room for `count`), how many returned. The scan over every
// posting a frame feature's words hold is the bulk of a query in a large index, and a count of bits
// without the instruction is a library call per posting.
[[gnu::always_inline]] inline std::size_t ClosePostingsBody(const Posting* list, std::size_t count,
                                                            std::uint64_t signature, int threshold,
                                                            std::pair<std::uint32_t, int>* close) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const int d = std::popcount(signature ^ SignatureOf(list[k]));
        if (d <= threshold) close[n++] = {static_cast<std::uint32_t>(k), d};
    }
    return n;
}
ORBISTO_POPCOUNT_KERNEL(std::size_t, ClosePostings,
                        (const Posting* list, std::size_t count, std::uint64_t signature, int threshold,
                         std::pair<std::uint32_t, int>* close),
                        (list, count, signature, threshold, close))

std::uint8_t AngleStep(float degrees) {
    if (!std::isfinite(degrees)) return 0;
    const double turns = std::fmod(static_cast<double>(degrees) / 360.0 + 1.0, 1.0);
    return static_cast<std::uint8_t>(std::clamp(static_cast<int>(turns * 256.0), 0, 255));
}

// A view of a flat picture turns all its features by about the same angle and scales them by about
// the same pyramid step; chance matches spread over every angle and step. Keeps the matches in the
// densest 3 x 3 window of (angle difference in 16ths of a turn, level difference).
constexpr int kAngleBins = 16;
constexpr int kLevelBins = 16;

struct PoseBin {
    int angle;
    int level;
};

PoseBin BinOf(std::uint8_t frame_angle, int frame_level, std::uint8_t target_angle, int target_level) {
    const int angle = ((static_cast<int>(frame_angle) - static_cast<int>(target_angle)) & 255) >> 4;
    const int level = std::clamp(frame_level - target_level + kLevelBins / 2, 0, kLevelBins - 1);
    return {angle, level};
}

// Thins the features `among` (all when empty) to `keep`, the same share of every pyramid level
// (strongest first), so that what the extractor chose for far and near views keeps its balance.
std::vector<std::size_t> ThinEvenly(const FeatureSet& f, std::size_t keep, std::vector<std::size_t> among = {}) {
    if (among.empty()) {
        among.resize(f.Count());
        std::iota(among.begin(), among.end(), std::size_t{0});
    }
    if (keep >= among.size()) return among;
    std::vector<std::vector<std::size_t>> levels(16);
    for (std::size_t i : among) levels[static_cast<std::size_t>(std::clamp(f.points[i].octave, 0, 15))].push_back(i);
    std::vector<std::size_t> out;
    for (auto& level : levels) {
        std::stable_sort(level.begin(), level.end(),
                         [&](std::size_t a, std::size_t b) { return f.points[a].response > f.points[b].response; });
        const std::size_t share = (level.size() * keep + among.size() - 1) / among.size();
        out.insert(out.end(), level.begin(),
                   level.begin() + static_cast<std::ptrdiff_t>(std::min(share, level.size())));
    }
    if (out.size() > keep) {
        std::stable_sort(out.begin(), out.end(),
                         [&](std::size_t a, std::size_t b) { return f.points[a].response > f.points[b].response; });
        out.resize(keep);
    }
    return out;
}

// The extractor's pyramid has this many levels; square-on features beyond come from its coarse pass
// (what a far view meets).
constexpr int kPyramidLevels = 8;

// The features that vote in the inverted file: the square-on ones' share and, apart, the share of the
// coarse levels beyond the pyramid and the simulated looks' (size 0), so that none crowds out
// another. A set whose every feature has size 0 (a marker pack keeps no sizes) is taken as square-on.
std::vector<std::size_t> Voters(const FeatureSet& f, const std::vector<std::size_t>& kept, const IndexOptions& options) {
    std::vector<std::size_t> square_on;
    std::vector<std::size_t> coarse;
    std::vector<std::size_t> looks;
    for (std::size_t i : kept) {
        const FeaturePoint& p = f.points[i];
        (p.size <= 0.0f ? looks : p.octave >= kPyramidLevels ? coarse : square_on).push_back(i);
    }
    if (square_on.empty()) std::swap(square_on, looks);
    const auto budget = [](int n) { return static_cast<std::size_t>(std::clamp(n, 0, 65535)); };
    auto voters = square_on.empty() ? square_on : ThinEvenly(f, budget(options.indexed_features), square_on);
    if (!coarse.empty()) {
        const auto from_coarse = ThinEvenly(f, budget(options.indexed_coarse_features), coarse);
        voters.insert(voters.end(), from_coarse.begin(), from_coarse.end());
    }
    if (!looks.empty()) {
        const auto from_looks = ThinEvenly(f, budget(options.indexed_look_features), looks);
        voters.insert(voters.end(), from_looks.begin(), from_looks.end());
    }
    return voters;
}

std::vector<WordId> Distinct(std::vector<WordId> words) {
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

}  // namespace

struct RecognitionIndex::Impl {
    IndexOptions options;
    std::shared_ptr<const BinaryVocabulary> vocabulary;
    mutable std::shared_mutex mutex;
    std::deque<Slot> slots;  // a deque: references stay valid as it grows
    std::unordered_map<std::string, std::size_t> live_by_uid;
    std::vector<std::vector<Posting>> postings;  // word -> target features filed under it, by ascending slot
    std::size_t live_descriptors = 0;

    void RemoveSlot(std::size_t slot);
    std::vector<std::uint32_t> Shortlist(const FeatureSet& frame, const FrameWords& located,
                                         std::vector<std::size_t>* ranking) const;
    std::vector<Correspondence> Match(const FeatureSet& frame, const FrameWords& located, std::size_t target) const;
    void Verify(const std::vector<Correspondence>& matches, const FeatureSet& frame, std::size_t target, double scale,
                std::vector<TargetMatch>& out) const;
};

RecognitionIndex::RecognitionIndex(IndexOptions options, std::shared_ptr<const BinaryVocabulary> vocabulary)
    : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->vocabulary = vocabulary ? std::move(vocabulary) : BuiltinVocabulary();
    impl_->postings.resize(impl_->vocabulary->WordCount());
}
RecognitionIndex::RecognitionIndex(RecognitionIndex&&) noexcept = default;
RecognitionIndex& RecognitionIndex::operator=(RecognitionIndex&&) noexcept = default;
RecognitionIndex::~RecognitionIndex() = default;

const BinaryVocabulary& RecognitionIndex::Vocabulary() const {
    return *impl_->vocabulary;
}

void RecognitionIndex::Add(IndexTarget target, FeatureSet features, std::vector<WordId> words) {
    Impl& m = *impl_;
    if (!features.Consistent()) return;
    if (words.size() != features.Count()) words = m.vocabulary->Words(features);
    // A bounded number of features in a compact form: the index holds tens of thousands of targets.
    const std::size_t keep =
        std::min(features.Count(), static_cast<std::size_t>(std::clamp(m.options.max_features, 0, 65535)));
    std::vector<std::size_t> order = ThinEvenly(features, keep);
    // Grouped by branch: a frame feature is compared with the features of its own three nearest branches.
    const auto& vocabulary = *m.vocabulary;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return vocabulary.BranchOf(words[a]) < vocabulary.BranchOf(words[b]);
    });
    const bool has_square_on = std::any_of(features.points.begin(), features.points.end(),
                                           [](const FeaturePoint& p) { return p.size > 0.0f; });
    Slot slot;
    slot.target = std::move(target);
    slot.width = features.image_width;
    slot.height = features.image_height;
    slot.xy.reserve(keep * 2);
    slot.descriptors.reserve(keep * kBytes);
    slot.branch_start.assign(vocabulary.BranchCount() + 1, 0);
    for (std::size_t i : order) ++slot.branch_start[static_cast<std::size_t>(vocabulary.BranchOf(words[i])) + 1];
    for (std::size_t b = 0; b < vocabulary.BranchCount(); ++b)
        slot.branch_start[b + 1] = static_cast<std::uint16_t>(slot.branch_start[b + 1] + slot.branch_start[b]);
    for (std::size_t i : order) {
        slot.xy.push_back(Position(features.points[i].x));
        slot.xy.push_back(Position(features.points[i].y));
        slot.pose.push_back(AngleStep(features.points[i].angle));
        const bool from_look = features.points[i].size <= 0.0f && has_square_on;
        slot.pose.push_back(static_cast<std::uint8_t>(std::clamp(features.points[i].octave, 0, 15) |
                                                      (from_look ? kFromLook : 0)));
        slot.descriptors.insert(slot.descriptors.end(),
                                features.descriptors.begin() + static_cast<std::ptrdiff_t>(i * kBytes),
                                features.descriptors.begin() + static_cast<std::ptrdiff_t>((i + 1) * kBytes));
    }

    // The strongest share of every level votes in the inverted file.
    const std::vector<std::size_t> voters = Voters(features, ThinEvenly(features, keep), m.options);
    std::vector<std::pair<WordId, Posting>> filed;
    filed.reserve(voters.size());
    for (std::size_t i : voters) {
        Posting p{};
        p.angle = AngleStep(features.points[i].angle);
        p.level = static_cast<std::uint8_t>(std::clamp(features.points[i].octave, 0, 15));
        std::memcpy(p.signature, &features.descriptors[i * kBytes], kSignatureBytes);
        filed.emplace_back(words[i], p);
    }
    std::vector<WordId> posted;
    posted.reserve(filed.size());
    for (const auto& f : filed) posted.push_back(f.first);
    slot.posted_words = Distinct(std::move(posted));
    slot.posted_words.shrink_to_fit();

    std::unique_lock lock(m.mutex);
    if (auto it = m.live_by_uid.find(slot.target.uid); it != m.live_by_uid.end()) m.RemoveSlot(it->second);
    const auto index = static_cast<std::uint32_t>(m.slots.size());
    m.live_by_uid[slot.target.uid] = index;
    m.live_descriptors += slot.Count();
    m.slots.push_back(std::move(slot));
    // Slots only grow, so every list stays sorted by appending.
    for (auto& [word, posting] : filed) {
        posting.slot = index;
        m.postings[word].push_back(posting);
    }
}

void RecognitionIndex::Impl::RemoveSlot(std::size_t index) {
    Slot& slot = slots[index];
    const auto by_slot = [](const Posting& p, std::uint32_t at) { return p.slot < at; };
    for (WordId w : slot.posted_words) {
        auto& list = postings[w];
        const auto from = std::lower_bound(list.begin(), list.end(), static_cast<std::uint32_t>(index), by_slot);
        auto to = from;
        while (to != list.end() && to->slot == index) ++to;
        list.erase(from, to);
    }
    live_by_uid.erase(slot.target.uid);
    live_descriptors -= slot.Count();
    slot.live = false;
    // The uid and name stay for a reader still holding this slot's number; the features go.
    std::vector<std::uint16_t>().swap(slot.xy);
    std::vector<std::uint8_t>().swap(slot.descriptors);
    std::vector<std::uint8_t>().swap(slot.pose);
    std::vector<std::uint16_t>().swap(slot.branch_start);
    std::vector<WordId>().swap(slot.posted_words);
}

bool RecognitionIndex::Remove(const std::string& uid) {
    std::unique_lock lock(impl_->mutex);
    auto it = impl_->live_by_uid.find(uid);
    if (it == impl_->live_by_uid.end()) return false;
    impl_->RemoveSlot(it->second);
    return true;
}

bool RecognitionIndex::Contains(const std::string& uid) const {
    std::shared_lock lock(impl_->mutex);
    return impl_->live_by_uid.contains(uid);
}

std::size_t RecognitionIndex::Size() const {
    std::shared_lock lock(impl_->mutex);
    return impl_->live_by_uid.size();
}

std::size_t RecognitionIndex::DescriptorCount() const {
    std::shared_lock lock(impl_->mutex);
    return impl_->live_descriptors;
}

std::size_t RecognitionIndex::MemoryBytes() const {
    std::shared_lock lock(impl_->mutex);
    std::size_t bytes = 0;
    for (const Slot& s : impl_->slots) {
        bytes += sizeof(Slot) + s.target.uid.capacity() + s.target.name.capacity() + s.target.image_file.capacity() +
                 s.xy.capacity() * sizeof(std::uint16_t) + s.descriptors.capacity() + s.pose.capacity() +
                 s.branch_start.capacity() * sizeof(std::uint16_t) + s.posted_words.capacity() * sizeof(WordId);
    }
    for (const auto& list : impl_->postings) bytes += sizeof(list) + list.capacity() * sizeof(Posting);
    // A hash map node per live uid: the key's copy and two pointers' worth of bookkeeping.
    bytes += impl_->live_by_uid.size() * (sizeof(std::string) + sizeof(std::size_t) + 2 * sizeof(void*) + 40);
    return bytes;
}

const IndexTarget& RecognitionIndex::Target(std::size_t slot) const {
    std::shared_lock lock(impl_->mutex);
    assert(slot < impl_->slots.size() && "RecognitionIndex::Target(): slot out of range");
    return impl_->slots[slot].target;
}

std::vector<std::string> RecognitionIndex::Uids() const {
    std::shared_lock lock(impl_->mutex);
    std::vector<std::string> out;
    out.reserve(impl_->live_by_uid.size());
    for (const auto& [uid, slot] : impl_->live_by_uid) out.push_back(uid);
    return out;
}

QueryResult RecognitionIndex::Query(std::span<const std::uint8_t> encoded_frame,
                                    std::vector<std::size_t>* ranking) const {
    QueryResult result;
    std::string error;
    double scale = 1.0;
    auto features = ExtractFeatures(encoded_frame, QueryExtractOptions(), &error, &scale);
    if (!features) {
        result.error = error.rfind("image too large", 0) == 0         ? QueryError::TooLarge
                       : error.rfind("degenerate image size", 0) == 0 ? QueryError::BadSize
                                                                      : QueryError::NotAnImage;
        result.message = error;
        return result;
    }
    result.matches = QueryFeatures(*features, scale, ranking);
    return result;
}

std::vector<TargetMatch> RecognitionIndex::QueryFeatures(const FeatureSet& frame, double scale_to_original,
                                                         std::vector<std::size_t>* ranking) const {
    const Impl& m = *impl_;
    std::vector<TargetMatch> out;
    if (ranking != nullptr) ranking->clear();
    if (frame.Count() == 0 || !frame.Consistent()) return out;
    FrameWords located;
    located.words.reserve(frame.Count());
    located.runner_up.reserve(frame.Count());
    located.second_words.reserve(frame.Count());
    for (std::size_t i = 0; i < frame.Count(); ++i) {
        int second = 0;
        const std::uint8_t* d = &frame.descriptors[i * kBytes];
        located.words.push_back(m.vocabulary->Word(d, &second));
        located.runner_up.push_back(static_cast<std::uint16_t>(second));
        located.second_words.push_back(m.vocabulary->NearestWordInBranch(d, second));
        located.third.push_back(static_cast<std::uint16_t>(
            m.vocabulary->ThirdBranch(d, m.vocabulary->BranchOf(located.words.back()), second)));
    }

    std::shared_lock lock(m.mutex);
    const std::size_t live = m.live_by_uid.size();
    if (live == 0) return out;
    const auto candidates = m.Shortlist(frame, located, ranking);

    std::vector<TargetMatch> verified;
    for (std::uint32_t t : candidates) m.Verify(m.Match(frame, located, t), frame, t, scale_to_original, verified);
    std::sort(verified.begin(), verified.end(), [](const TargetMatch& a, const TargetMatch& b) {
        return a.inliers != b.inliers ? a.inliers > b.inliers : a.target < b.target;
    });
    // Two pictures cannot lie on the same spot of the frame: a weaker match overlapping a stronger
    // one is a look-alike of it.
    for (const TargetMatch& candidate : verified) {
        bool shadowed = false;
        for (const TargetMatch& kept : out) shadowed = shadowed || OutlinesOverlap(candidate.corners, kept.corners);
        if (!shadowed) out.push_back(candidate);
    }
    return out;
}

std::vector<TargetMatch> RecognitionIndex::LookAlikes(const FeatureSet& marker) const {
    return QueryFeatures(marker, 1.0);
}

// Every frame feature votes once for each target holding a feature filed under one of its two words
// with close leading bits; a vote weighs more for a rarer word and closer bits. The best-voted targets
// are then re-ranked by their votes that agree in orientation and scale, as a true view's do.
std::vector<std::uint32_t> RecognitionIndex::Impl::Shortlist(const FeatureSet& frame, const FrameWords& located,
                                                             std::vector<std::size_t>* ranking) const {
    struct Vote {
        std::uint32_t slot;
        std::uint8_t angle;  // pose bin of the pair
        std::uint8_t level;
        float weight;
    };
    const std::size_t live = live_by_uid.size();
    const int threshold = std::clamp(options.signature_distance, 0, static_cast<int>(kSignatureBytes * 8));
    std::vector<float> score(slots.size(), 0.0f);
    std::vector<std::uint32_t> last_voter(slots.size(), std::numeric_limits<std::uint32_t>::max());
    std::vector<Vote> votes;
    std::vector<std::pair<std::uint32_t, int>> close;
    for (std::size_t i = 0; i < frame.Count(); ++i) {
        const std::uint64_t signature = SignatureOf(&frame.descriptors[i * kBytes]);
        const FeaturePoint& fp = frame.points[i];
        const std::uint8_t frame_angle = AngleStep(fp.angle);
        for (WordId w : {located.words[i], located.second_words[i]}) {
            const auto& list = postings[w];
            if (list.empty()) continue;
            const float idf = std::log1p(static_cast<float>(live) / static_cast<float>(list.size()));
            if (close.size() < list.size()) close.resize(list.size());
            const std::size_t found = ClosePostings(list.data(), list.size(), signature, threshold, close.data());
            for (std::size_t c = 0; c < found; ++c) {
                const Posting& p = list[close[c].first];
                const int d = close[c].second;
                if (last_voter[p.slot] == i) continue;
                last_voter[p.slot] = static_cast<std::uint32_t>(i);
                const float weight = idf * (1.0f - static_cast<float>(d) / static_cast<float>(threshold + 1));
                score[p.slot] += weight;
                const PoseBin b = BinOf(frame_angle, fp.octave, p.angle, p.level);
                votes.push_back({p.slot, static_cast<std::uint8_t>(b.angle), static_cast<std::uint8_t>(b.level), weight});
            }
        }
    }
    std::vector<std::uint32_t> ranked;
    for (std::uint32_t slot = 0; slot < score.size(); ++slot) {
        if (score[slot] > 0.0f) ranked.push_back(slot);
    }
    const auto by_score = [](const std::vector<float>& by) {
        return [&by](std::uint32_t a, std::uint32_t b) { return by[a] != by[b] ? by[a] > by[b] : a < b; };
    };
    const std::size_t shortlisted = std::min(ranked.size(), std::max(options.shortlist, options.max_candidates));
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(shortlisted), ranked.end(),
                      by_score(score));
    std::vector<std::uint32_t> beyond;  // asked for the whole ranking only: the voted targets past the shortlist
    if (ranking != nullptr) {
        beyond.assign(ranked.begin() + static_cast<std::ptrdiff_t>(shortlisted), ranked.end());
        std::sort(beyond.begin(), beyond.end(), by_score(score));
    }
    ranked.resize(shortlisted);

    // Pose histograms of the shortlisted targets only.
    std::vector<std::int32_t> place(slots.size(), -1);
    for (std::size_t r = 0; r < ranked.size(); ++r) place[ranked[r]] = static_cast<std::int32_t>(r);
    std::vector<float> histograms(ranked.size() * kAngleBins * kLevelBins, 0.0f);
    for (const Vote& v : votes) {
        const std::int32_t r = place[v.slot];
        if (r >= 0) histograms[(static_cast<std::size_t>(r) * kAngleBins + v.angle) * kLevelBins + v.level] += v.weight;
    }
    std::vector<float> agreement(slots.size(), 0.0f);
    for (std::size_t r = 0; r < ranked.size(); ++r) {
        const float* h = &histograms[r * kAngleBins * kLevelBins];
        float best = 0.0f;
        for (int a = 0; a < kAngleBins; ++a) {
            for (int l = 0; l < kLevelBins; ++l) {
                float sum = 0.0f;
                for (int da = -1; da <= 1; ++da) {
                    for (int dl = -1; dl <= 1; ++dl) {
                        const int ll = l + dl;
                        if (ll >= 0 && ll < kLevelBins) sum += h[((a + da + kAngleBins) % kAngleBins) * kLevelBins + ll];
                    }
                }
                best = std::max(best, sum);
            }
        }
        agreement[ranked[r]] = best;
    }
    const std::size_t wanted = std::min(ranked.size(), options.max_candidates);
    if (ranking != nullptr) {
        std::sort(ranked.begin(), ranked.end(), by_score(agreement));
        ranking->assign(ranked.begin(), ranked.end());
        ranking->insert(ranking->end(), beyond.begin(), beyond.end());
    } else {
        std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(wanted), ranked.end(),
                          by_score(agreement));
    }
    ranked.resize(wanted);
    return ranked;
}

// Ratio-tested nearest neighbours of the frame's features among the target's, each searched in its
// three nearest vocabulary branches only: true matches almost always share one of them, and the search
// costs a thirtieth of a full scan.
std::vector<Correspondence> RecognitionIndex::Impl::Match(const FeatureSet& frame, const FrameWords& located,
                                                          std::size_t target) const {
    const Slot& tf = slots[target];
    std::vector<Correspondence> out;
    if (tf.Count() == 0) return out;
    for (std::size_t i = 0; i < frame.Count(); ++i) {
        const std::uint8_t* q = &frame.descriptors[i * kBytes];
        BestTwo nearest;
        const std::size_t branches[3] = {static_cast<std::size_t>(vocabulary->BranchOf(located.words[i])),
                                         located.runner_up[i], located.third[i]};
        for (std::size_t b : branches) {
            const std::size_t from = tf.branch_start[b];
            const std::size_t to = tf.branch_start[b + 1];
            BestTwo part;
            ScanContiguous(q, tf.descriptors.data() + from * kBytes, to - from, part);
            if (part.best != INT_MAX) nearest.Offer(part.best, static_cast<std::uint32_t>(from + part.index));
            if (part.second != INT_MAX) nearest.Offer(part.second, static_cast<std::uint32_t>(-1));
        }
        if (nearest.best <= options.max_match_distance &&
            (nearest.second == INT_MAX ||
             static_cast<float>(nearest.best) < options.ratio * static_cast<float>(nearest.second))) {
            out.push_back({static_cast<std::uint32_t>(i), nearest.index, nearest.best});
        }
    }
    return out;
}

namespace {

// The 3x3 block of pose bins (angles wrap around) that holds the most votes: its centre and its votes.
std::pair<PoseBin, int> DensestPoseBins(const int (&histogram)[kAngleBins][kLevelBins]) {
    int best_sum = -1;
    PoseBin centre{0, 0};
    for (int a = 0; a < kAngleBins; ++a) {
        for (int l = 0; l < kLevelBins; ++l) {
            int sum = 0;
            for (int da = -1; da <= 1; ++da) {
                for (int dl = -1; dl <= 1; ++dl) {
                    const int ll = l + dl;
                    if (ll >= 0 && ll < kLevelBins) sum += histogram[(a + da + kAngleBins) % kAngleBins][ll];
                }
            }
            if (sum > best_sum) {
                best_sum = sum;
                centre = {a, l};
            }
        }
    }
    return {centre, best_sum};
}

// Refits the homography on every inlier: the RANSAC model comes from four points only. Keeps `ransac`
// when the refit fails.
cv::Mat RefitOnInliers(const std::vector<cv::Point2f>& src, const std::vector<cv::Point2f>& dst, const cv::Mat& mask,
                       cv::Mat ransac) {
    std::vector<cv::Point2f> src_in;
    std::vector<cv::Point2f> dst_in;
    for (int i = 0; i < mask.rows; ++i) {
        if (mask.at<unsigned char>(i) == 0) continue;
        src_in.push_back(src[static_cast<std::size_t>(i)]);
        dst_in.push_back(dst[static_cast<std::size_t>(i)]);
    }
    try {
        cv::Mat refined = cv::findHomography(src_in, dst_in, 0);
        if (!refined.empty()) return refined;
    } catch (const cv::Exception&) {
        // keep the RANSAC model
    }
    return ransac;
}

}  // namespace

void RecognitionIndex::Impl::Verify(const std::vector<Correspondence>& matches, const FeatureSet& frame,
                                    std::size_t target, double scale, std::vector<TargetMatch>& out) const {
    const Slot& tf = slots[target];
    if (static_cast<int>(matches.size()) < options.min_inliers) return;
    // One frame feature per target feature: the closest.
    std::vector<int> best_for_train(tf.Count(), -1);
    std::vector<int> best_distance(tf.Count(), INT_MAX);
    for (const Correspondence& c : matches) {
        if (c.distance < best_distance[c.target_point]) {
            best_distance[c.target_point] = c.distance;
            best_for_train[c.target_point] = static_cast<int>(c.frame_point);
        }
    }
    int histogram[kAngleBins][kLevelBins] = {};
    auto bin_of = [&](std::size_t train, int qi) {
        const FeaturePoint& f = frame.points[static_cast<std::size_t>(qi)];
        return BinOf(AngleStep(f.angle), f.octave, tf.pose[2 * train], tf.pose[2 * train + 1] & kLevelBits);
    };
    for (std::size_t train = 0; train < tf.Count(); ++train) {
        if (best_for_train[train] < 0) continue;
        const PoseBin b = bin_of(train, best_for_train[train]);
        ++histogram[b.angle][b.level];
    }
    const auto [centre, best_sum] = DensestPoseBins(histogram);
    if (best_sum < options.min_inliers) return;
    std::vector<cv::Point2f> src;
    std::vector<cv::Point2f> dst;
    std::vector<bool> from_look;
    for (std::size_t train = 0; train < tf.Count(); ++train) {
        const int qi = best_for_train[train];
        if (qi < 0) continue;
        const PoseBin b = bin_of(train, qi);
        const int da = std::min((b.angle - centre.angle + kAngleBins) % kAngleBins,
                                (centre.angle - b.angle + kAngleBins) % kAngleBins);
        if (da > 1 || std::abs(b.level - centre.level) > 1) continue;
        src.emplace_back(tf.xy[2 * train] / kPositionSteps, tf.xy[2 * train + 1] / kPositionSteps);
        dst.emplace_back(frame.points[static_cast<std::size_t>(qi)].x, frame.points[static_cast<std::size_t>(qi)].y);
        from_look.push_back((tf.pose[2 * train + 1] & kFromLook) != 0);
    }
    if (static_cast<int>(src.size()) < options.min_inliers) return;
    cv::Mat mask;
    cv::Mat h;
    try {
        h = cv::findHomography(src, dst, cv::RANSAC, options.ransac_threshold, mask, 1000, 0.995);
    } catch (const cv::Exception&) {
        return;
    }
    if (h.empty() || mask.empty()) return;
    const int inliers = cv::countNonZero(mask);
    if (inliers < options.min_inliers ||
        inliers < static_cast<int>(std::ceil(options.min_inlier_share * static_cast<double>(src.size())))) {
        return;
    }
    if (inliers < options.strong_inliers && !InliersSpread(src, mask, tf.width, tf.height, options)) return;
    // A look's feature sits where its look maps it back to, less exactly than a square-on one: the
    // outline is refitted on the square-on inliers alone when there are enough of them.
    constexpr int kEnoughSquareOn = 12;
    cv::Mat square_on = mask.clone();
    for (int i = 0; i < square_on.rows; ++i) {
        if (from_look[static_cast<std::size_t>(i)]) square_on.at<unsigned char>(i) = 0;
    }
    h = RefitOnInliers(src, dst, cv::countNonZero(square_on) >= kEnoughSquareOn ? square_on : mask, h);
    const float w = static_cast<float>(tf.width);
    const float hgt = static_cast<float>(tf.height);
    std::vector<cv::Point2f> outline = {{0, 0}, {w, 0}, {w, hgt}, {0, hgt}};
    std::vector<cv::Point2f> projected;
    try {
        cv::perspectiveTransform(outline, projected, h);
    } catch (const cv::Exception&) {
        return;
    }
    if (projected.size() != 4 || !PlausibleOutline(projected)) return;
    TargetMatch match;
    match.target = target;
    match.inliers = inliers;
    for (std::size_t i = 0; i < 4; ++i) {
        match.corners[2 * i] = static_cast<float>(projected[i].x * scale);
        match.corners[2 * i + 1] = static_cast<float>(projected[i].y * scale);
    }
    out.push_back(match);
}

}  // namespace orbisto::recognition

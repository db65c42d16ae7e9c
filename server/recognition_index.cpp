// Finds registered marker pictures in a camera frame: binary words with an inverted file rank the
// targets, the best-ranked are matched feature by feature and checked by a homography.
#include "server/recognition_index.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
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

#include "server/feature_extractor.h"

namespace orbisto::server {
namespace {

constexpr std::size_t kBytes = FeatureSet::kDescriptorBytes;

// Counts the differing bits of two descriptors, eight bytes at a time, so kBytes must stay a
// multiple of 8 or the last step reads past the end. The memcpy calls read the words without
// needing aligned pointers. Forced inlining puts the loop inside each clone of ScanContiguous, so
// the popcount there follows that clone's instruction set.
[[gnu::always_inline]] inline int Hamming(const std::uint8_t* a, const std::uint8_t* b) {
    int d = 0;
    for (std::size_t i = 0; i < kBytes; i += 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        d += __builtin_popcountll(x ^ y);
    }
    return d;
}

// Running minimum and runner-up of a scan, as the ratio test in MatchExhaustively needs them.
// Distances 40, 25, 30 end with best 25, second 30 and the index of the 25. With fewer than two
// offers, second stays INT_MAX.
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

// The hot loops are built twice, with and without the popcount instruction, and picked at load time.
[[gnu::target_clones("popcnt", "default")]] void ScanContiguous(const std::uint8_t* q, const std::uint8_t* base,
                                                                std::size_t count, BestTwo& r) {
    for (std::size_t p = 0; p < count; ++p) r.Offer(Hamming(q, base + p * kBytes), static_cast<std::uint32_t>(p));
}

// Twice the signed area of the triangle o, a, b: the sign tells which way the path turns, and zero
// means the three points lie on one line.
double Cross(const cv::Point2f& o, const cv::Point2f& a, const cv::Point2f& b) {
    return static_cast<double>(a.x - o.x) * (b.y - o.y) - static_cast<double>(a.y - o.y) * (b.x - o.x);
}

// A real view of a flat picture projects to a convex quadrilateral of sensible size and proportions.
bool PlausibleOutline(const std::vector<cv::Point2f>& q) {
    double sign = 0.0;
    for (int i = 0; i < 4; ++i) {
        const double c = Cross(q[i], q[(i + 1) % 4], q[(i + 2) % 4]);
        if (!std::isfinite(c) || c == 0.0) return false;
        // The first corner fixes the turning direction and the other three must share it. A dented
        // or self-crossing outline turns both ways and fails, while a mirrored one still passes,
        // since either direction is accepted.
        if (sign == 0.0) sign = c;
        if ((c > 0) != (sign > 0)) return false;
    }
    double area = 0.0;
    double sides[4];
    for (int i = 0; i < 4; ++i) {
        const auto& a = q[i];
        const auto& b = q[(i + 1) % 4];
        // Shoelace sum: it gives twice the area, signed by direction, hence the abs and the
        // halving below. The limit of 400 equals a square of 20 by 20 pixels.
        area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
        sides[i] = std::hypot(b.x - a.x, b.y - a.y);
    }
    area = std::abs(area) / 2.0;
    if (area < 400.0) return false;
    for (int i = 0; i < 2; ++i) {
        // Compares opposite sides, 0 with 2 and 1 with 3. Lengths of 8 and 48 just pass at a ratio
        // of 6, 8 and 49 do not. Testing lo first also keeps the division away from zero.
        const double lo = std::min(sides[i], sides[i + 2]);
        const double hi = std::max(sides[i], sides[i + 2]);
        if (lo < 8.0 || hi / lo > 6.0) return false;
    }
    return true;
}

std::vector<cv::Point2f> OutlineOf(const std::array<float, 8>& c) {
    return {{c[0], c[1]}, {c[2], c[3]}, {c[4], c[5]}, {c[6], c[7]}};
}

// Measures the shared area against the smaller outline, so a small outline lying wholly inside a
// large one counts as overlapping. With areas of 1000 and 5000, anything above 300 shared is an
// overlap. An OpenCV failure counts as no overlap, which keeps both matches.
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
        // For a width of 400, x = 250 gives 2.5 and so column 2. A point at x = 400 would give 4
        // and is clamped to 3. The max keeps a zero width from dividing by zero.
        const int cx = std::clamp(static_cast<int>(p.x * kCells / std::max(1, width)), 0, kCells - 1);
        const int cy = std::clamp(static_cast<int>(p.y * kCells / std::max(1, height)), 0, kCells - 1);
        cells[cy * kCells + cx] = true;
    }
    // A caption or logo that another picture shares covers a strip; a view of the picture covers more.
    if (std::count(std::begin(cells), std::end(cells), true) < options.min_inlier_cells) return false;
    std::vector<cv::Point2f> hull;
    // The cell count alone would accept points strung along a diagonal; their hull has almost no
    // area, so this test turns them down.
    cv::convexHull(inliers, hull);
    return cv::contourArea(hull) >= options.min_inlier_area * static_cast<double>(width) * height;
}

}  // namespace


namespace {

// Both numbers are positions in feature lists: frame_point in the frame's set, target_point in the
// slot's kept features, which are ordered by strength and not as the caller passed them to Add.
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
    std::uint32_t word_count = 0;        // distinct words, for the score's normalisation
    std::vector<float> xy;               // x0 y0 x1 y1 ...
    std::vector<std::uint8_t> descriptors;

    // Derived from the positions, so it drops to 0 once RemoveSlot has freed them, and matching
    // against such a slot finds nothing.
    std::size_t Count() const { return xy.size() / 2; }
};

// Sorting comes first because std::unique only drops neighbouring repeats: 7, 3, 7 becomes 3, 7.
std::vector<WordId> Distinct(std::vector<WordId> words) {
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

}  // namespace

// The member functions here take no lock themselves: RemoveSlot needs the mutex held exclusively,
// the matching functions at least shared. The mutex is not recursive, so they must not call back
// into the public methods that lock it. A slot's number is its position in the deque and is never
// reused, which is why removal empties a slot instead of erasing it.
struct RecognitionIndex::Impl {
    IndexOptions options;
    std::shared_ptr<const BinaryVocabulary> vocabulary;
    mutable std::shared_mutex mutex;
    std::deque<Slot> slots;  // a deque: references stay valid as it grows
    std::unordered_map<std::string, std::size_t> live_by_uid;
    std::vector<std::vector<std::uint32_t>> postings;  // word -> slots holding it, ascending
    std::size_t live_descriptors = 0;

    void RemoveSlot(std::size_t slot);
    std::vector<Correspondence> MatchExhaustively(const FeatureSet& frame, std::size_t target) const;
    void Verify(const std::vector<Correspondence>& matches, const FeatureSet& frame, std::size_t target,
                double scale, std::vector<TargetMatch>& out) const;
};

RecognitionIndex::RecognitionIndex(IndexOptions options, std::shared_ptr<const BinaryVocabulary> vocabulary)
    : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->vocabulary = vocabulary ? std::move(vocabulary) : BuiltinVocabulary();
    // One list per word, sized once here. Add and the queries index it directly by word without a
    // bounds check, so every WordId must be below WordCount().
    impl_->postings.resize(impl_->vocabulary->WordCount());
}
// Moving passes on the Impl pointer without taking the mutex, so no other thread may be using
// either index meanwhile. A moved-from index holds no Impl and can only be assigned to or
// destroyed.
RecognitionIndex::RecognitionIndex(RecognitionIndex&&) noexcept = default;
RecognitionIndex& RecognitionIndex::operator=(RecognitionIndex&&) noexcept = default;
RecognitionIndex::~RecognitionIndex() = default;

const BinaryVocabulary& RecognitionIndex::Vocabulary() const { return *impl_->vocabulary; }

// Sorting, copying and word lookup happen before the lock is taken, so queries are held up only
// for the short bookkeeping at the end. An inconsistent feature set is ignored without a report
// and leaves any target already registered under that uid in place.
void RecognitionIndex::Add(IndexTarget target, FeatureSet features, std::vector<WordId> words) {
    Impl& m = *impl_;
    if (!features.Consistent()) return;
    // Words must run parallel to the features, one each in the same order; a list of another
    // length is discarded and computed afresh. RemoveSlot later recomputes words from the
    // descriptors, so those passed in must be the ones this vocabulary gives.
    if (words.size() != features.Count()) words = m.vocabulary->Words(features);
    // The strongest features, in a compact form: the index holds tens of thousands of targets.
    std::vector<std::size_t> order(features.Count());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t keep = std::min(order.size(), static_cast<std::size_t>(std::max(0, m.options.max_features)));
    // Sorts indices rather than features, so points, descriptors and words can be picked by the
    // same number below. The stable sort keeps features of equal response in their given order,
    // which makes the cut at keep repeatable.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return features.points[a].response > features.points[b].response;
    });
    order.resize(keep);
    Slot slot;
    slot.target = std::move(target);
    slot.width = features.image_width;
    slot.height = features.image_height;
    slot.xy.reserve(keep * 2);
    slot.descriptors.reserve(keep * kBytes);
    std::vector<WordId> kept_words;
    kept_words.reserve(keep);
    for (std::size_t i : order) {
        slot.xy.push_back(features.points[i].x);
        slot.xy.push_back(features.points[i].y);
        slot.descriptors.insert(slot.descriptors.end(), features.descriptors.begin() + static_cast<std::ptrdiff_t>(i * kBytes),
                                features.descriptors.begin() + static_cast<std::ptrdiff_t>((i + 1) * kBytes));
        kept_words.push_back(words[i]);
    }
    const auto distinct = Distinct(std::move(kept_words));
    slot.word_count = static_cast<std::uint32_t>(distinct.size());

    std::unique_lock lock(m.mutex);
    // The old slot goes under the same lock that brings in the new one, so a reader sees the uid
    // with either its old or its new features, never twice or absent. Replacing a uid in slot 3 of
    // 10 empties slot 3 and creates slot 10.
    if (auto it = m.live_by_uid.find(slot.target.uid); it != m.live_by_uid.end()) m.RemoveSlot(it->second);
    const auto index = static_cast<std::uint32_t>(m.slots.size());
    // This and the descriptor count must come before the move below, which empties slot.
    m.live_by_uid[slot.target.uid] = index;
    m.live_descriptors += slot.Count();
    m.slots.push_back(std::move(slot));
    // Slots only grow, so every list stays sorted by appending.
    for (WordId w : distinct) m.postings[w].push_back(index);
}

// The words are not stored per slot, so they are worked out again from the kept descriptors to
// find the posting lists. That has to happen before the descriptors are freed at the end.
void RecognitionIndex::Impl::RemoveSlot(std::size_t index) {
    Slot& slot = slots[index];
    FeatureSet as_features;
    as_features.descriptors = slot.descriptors;
    as_features.points.resize(slot.Count());
    for (WordId w : Distinct(vocabulary->Words(as_features))) {
        auto& list = postings[w];
        // The binary search relies on the lists being ascending, and the equality check leaves a
        // list alone if it does not hold this slot.
        const auto at = std::lower_bound(list.begin(), list.end(), static_cast<std::uint32_t>(index));
        if (at != list.end() && *at == index) list.erase(at);
    }
    live_by_uid.erase(slot.target.uid);
    // Count() reads xy, so the subtraction must precede the swap that empties it.
    live_descriptors -= slot.Count();
    slot.live = false;
    // The uid and name stay for a reader still holding this slot's number; the features go.
    std::vector<float>().swap(slot.xy);
    std::vector<std::uint8_t>().swap(slot.descriptors);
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

// An estimate built from capacities rather than sizes. Removed slots still count with their fixed
// size and strings, because they stay in the deque.
std::size_t RecognitionIndex::MemoryBytes() const {
    std::shared_lock lock(impl_->mutex);
    std::size_t bytes = 0;
    for (const Slot& s : impl_->slots) {
        bytes += sizeof(Slot) + s.target.uid.capacity() + s.target.name.capacity() + s.target.image_file.capacity() +
                 s.xy.capacity() * sizeof(float) + s.descriptors.capacity();
    }
    for (const auto& list : impl_->postings) bytes += sizeof(list) + list.capacity() * sizeof(std::uint32_t);
    // A hash map node per live uid: the key's copy and two pointers' worth of bookkeeping.
    bytes += impl_->live_by_uid.size() * (sizeof(std::string) + sizeof(std::size_t) + 2 * sizeof(void*) + 40);
    return bytes;
}

// The reference remains usable after the lock is released: the deque grows only at its end, slots
// are not erased, and removal leaves target untouched. A slot number from an earlier query
// therefore still resolves after its target is removed. The range check is an assert and
// disappears in builds with NDEBUG.
const IndexTarget& RecognitionIndex::Target(std::size_t slot) const {
    std::shared_lock lock(impl_->mutex);
    assert(slot < impl_->slots.size() && "RecognitionIndex::Target(): slot out of range");
    return impl_->slots[slot].target;
}

// A snapshot in the hash map's order, which is unspecified; it may be outdated as soon as the lock
// is released.
std::vector<std::string> RecognitionIndex::Uids() const {
    std::shared_lock lock(impl_->mutex);
    std::vector<std::string> out;
    out.reserve(impl_->live_by_uid.size());
    for (const auto& [uid, slot] : impl_->live_by_uid) out.push_back(uid);
    return out;
}

QueryResult RecognitionIndex::Query(std::span<const std::uint8_t> encoded_frame) const {
    QueryResult result;
    std::string error;
    double scale = 1.0;
    auto features = ExtractFeatures(encoded_frame, QueryExtractOptions(), &error, &scale);
    if (!features) {
        // rfind with position 0 is a starts-with test. The error kind hangs on the wording of the
        // extractor's messages, so rewording either prefix there would turn its errors into
        // NotAnImage.
        result.error = error.rfind("image too large", 0) == 0       ? QueryError::TooLarge
                       : error.rfind("degenerate image size", 0) == 0 ? QueryError::BadSize
                                                                      : QueryError::NotAnImage;
        result.message = error;
        return result;
    }
    result.matches = QueryFeatures(*features, scale);
    return result;
}

// Ranks by shared words, verifies the best candidates geometrically, then drops overlapping weaker
// matches. The shared lock is held from ranking to return, so queries run side by side while Add
// and Remove wait. The word lookup comes before it because it needs only the frame and the
// vocabulary.
std::vector<TargetMatch> RecognitionIndex::QueryFeatures(const FeatureSet& frame, double scale_to_original) const {
    const Impl& m = *impl_;
    std::vector<TargetMatch> out;
    if (frame.Count() == 0 || !frame.Consistent()) return out;
    const auto words = Distinct(m.vocabulary->Words(frame));

    std::shared_lock lock(m.mutex);
    const std::size_t live = m.live_by_uid.size();
    if (live == 0) return out;
    // Rank every target by the words it shares with the frame; a word that many targets hold says
    // little (inverse document frequency).
    std::vector<float> score(m.slots.size(), 0.0f);
    for (WordId w : words) {
        const auto& list = m.postings[w];
        if (list.empty()) continue;
        // With 9 live targets, a word held by one weighs log(10/1) = 2.30 and a word held by all
        // nine log(10/9) = 0.11. The +1 keeps that last weight above zero; without it, an index
        // with a single target would score 0 and find nothing.
        const float weight = std::log(static_cast<float>(live + 1) / static_cast<float>(list.size()));
        for (std::uint32_t slot : list) score[slot] += weight;
    }
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t slot = 0; slot < score.size(); ++slot) {
        if (score[slot] > 0.0f) {
            // Offsets the advantage of targets with many words: a raw score of 6 becomes 0.6 for
            // 100 distinct words but 0.3 for 400.
            score[slot] /= std::sqrt(static_cast<float>(std::max<std::uint32_t>(1, m.slots[slot].word_count)));
            candidates.push_back(slot);
        }
    }
    const std::size_t wanted = std::min(candidates.size(), m.options.max_candidates);
    // Only the first wanted places need sorting. Equal scores fall back to the slot number, so the
    // same index and frame give the same candidates.
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(wanted), candidates.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return score[a] != score[b] ? score[a] > score[b] : a < b; });
    candidates.resize(wanted);

    std::vector<TargetMatch> verified;
    for (std::uint32_t t : candidates) m.Verify(m.MatchExhaustively(frame, t), frame, t, scale_to_original, verified);
    // The overlap filter below depends on this order: it takes matches strongest first, and equal
    // inlier counts go to the lower slot.
    std::sort(verified.begin(), verified.end(), [](const TargetMatch& a, const TargetMatch& b) {
        return a.inliers != b.inliers ? a.inliers > b.inliers : a.target < b.target;
    });
    // Two pictures cannot lie on the same spot of the frame: a weaker match overlapping a stronger
    // one is a look-alike of it.
    for (const TargetMatch& candidate : verified) {
        bool shadowed = false;
        // Compares with kept matches only. If B overlaps the stronger A, and C overlaps just B,
        // then B is dropped and C stays.
        for (const TargetMatch& kept : out) shadowed = shadowed || OutlinesOverlap(candidate.corners, kept.corners);
        if (!shadowed) out.push_back(candidate);
    }
    return out;
}

// Treats the marker as if it were a camera frame; at scale 1.0 the corners come back in the
// marker's own feature coordinates.
std::vector<TargetMatch> RecognitionIndex::LookAlikes(const FeatureSet& marker) const { return QueryFeatures(marker, 1.0); }

// Compares each frame feature with every kept feature of the target. Several frame features may
// choose the same target feature; Verify settles that.
std::vector<Correspondence> RecognitionIndex::Impl::MatchExhaustively(const FeatureSet& frame, std::size_t target) const {
    const Slot& tf = slots[target];
    std::vector<Correspondence> out;
    if (tf.Count() == 0) return out;
    for (std::size_t i = 0; i < frame.Count(); ++i) {
        const std::uint8_t* q = &frame.descriptors[i * kBytes];
        BestTwo nearest;
        ScanContiguous(q, tf.descriptors.data(), tf.Count(), nearest);
        // A match must be close and also clearly closer than the runner-up in the same target,
        // since repeated detail gives two near-equal distances. With a ratio of 0.8 and a second
        // of 40, a best of 31 passes and 32 does not. A target with a single feature has no
        // runner-up and needs only the distance limit.
        if (nearest.best <= options.max_match_distance &&
            (nearest.second == INT_MAX ||
             static_cast<float>(nearest.best) < options.ratio * static_cast<float>(nearest.second))) {
            out.push_back({static_cast<std::uint32_t>(i), nearest.index, nearest.best});
        }
    }
    return out;
}

// Appends at most one match to out, and each failed check returns without touching it. The cheap
// count tests come before RANSAC, which is the costly step.
void RecognitionIndex::Impl::Verify(const std::vector<Correspondence>& matches, const FeatureSet& frame,
                                    std::size_t target, double scale, std::vector<TargetMatch>& out) const {
    const Slot& tf = slots[target];
    if (static_cast<int>(matches.size()) < options.min_inliers) return;
    // One frame feature per target feature: the closest.
    std::vector<int> best_for_train(tf.Count(), -1);
    std::vector<int> best_distance(tf.Count(), INT_MAX);
    for (const Correspondence& c : matches) {
        // The strict comparison lets the earlier frame feature win a tie.
        if (c.distance < best_distance[c.target_point]) {
            best_distance[c.target_point] = c.distance;
            best_for_train[c.target_point] = static_cast<int>(c.frame_point);
        }
    }
    std::vector<cv::Point2f> src;
    std::vector<cv::Point2f> dst;
    for (std::size_t train = 0; train < tf.Count(); ++train) {
        const int qi = best_for_train[train];
        if (qi < 0) continue;
        src.emplace_back(tf.xy[2 * train], tf.xy[2 * train + 1]);
        dst.emplace_back(frame.points[static_cast<std::size_t>(qi)].x, frame.points[static_cast<std::size_t>(qi)].y);
    }
    // Counted again because the pairing above can shrink the list: 12 matches that fall on 5
    // target features leave 5 pairs.
    if (static_cast<int>(src.size()) < options.min_inliers) return;
    cv::Mat mask;
    cv::Mat h;
    try {
        // The model maps picture coordinates to frame coordinates, so ransac_threshold is a
        // distance in frame pixels. At most 1000 rounds are tried, fewer once 99.5 % confidence is
        // reached.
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
    if (!InliersSpread(src, mask, tf.width, tf.height, options)) return;
    {
        // Refit on every inlier: the RANSAC model comes from four points only.
        std::vector<cv::Point2f> src_in;
        std::vector<cv::Point2f> dst_in;
        for (int i = 0; i < mask.rows; ++i) {
            if (mask.at<unsigned char>(i) == 0) continue;
            src_in.push_back(src[static_cast<std::size_t>(i)]);
            dst_in.push_back(dst[static_cast<std::size_t>(i)]);
        }
        try {
            // Method 0 is a plain least-squares fit over all points given, suitable only because
            // the outliers were left out above. The inlier count reported later is still the one
            // from RANSAC.
            cv::Mat refined = cv::findHomography(src_in, dst_in, 0);
            if (!refined.empty()) h = refined;
        } catch (const cv::Exception&) {
            // keep the RANSAC model
        }
    }
    const float w = static_cast<float>(tf.width);
    const float hgt = static_cast<float>(tf.height);
    // The order of these corners, starting at the picture's origin and going round by (w, 0), is
    // the order of the x, y pairs in TargetMatch::corners, and going round is what
    // PlausibleOutline needs.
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
        // Scaling comes last, so the size limits in PlausibleOutline apply to the image the
        // features came from, while callers get corners in original frame pixels.
        match.corners[2 * i] = static_cast<float>(projected[i].x * scale);
        match.corners[2 * i + 1] = static_cast<float>(projected[i].y * scale);
    }
    out.push_back(match);
}

}  // namespace orbisto::server

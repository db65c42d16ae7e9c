// Finds registered marker pictures in a camera frame: hashed feature lookup, voting, geometric check.
#include "server/recognition_index.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "server/feature_extractor.h"

namespace orbisto::server {
namespace {

constexpr std::size_t kBytes = FeatureSet::kDescriptorBytes;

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

[[gnu::always_inline]] inline void ScanEntries(const std::uint8_t* q, const std::uint8_t* all,
                                               const std::uint32_t* entries, std::size_t count, BestTwo& r) {
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t e = entries[k];
        if (e == r.index && r.best != INT_MAX) continue;  // the same neighbour found through another table
        r.Offer(Hamming(q, all + std::size_t{e} * kBytes), e);
    }
}

struct HashTable {
    std::vector<int> bits;                // bit positions inside a descriptor
    std::vector<std::uint32_t> offsets;   // bucket b holds entries[offsets[b] .. offsets[b+1])
    std::vector<std::uint32_t> entries;   // global descriptor numbers

    std::uint32_t Key(const std::uint8_t* d) const {
        std::uint32_t key = 0;
        for (std::size_t j = 0; j < bits.size(); ++j) {
            const int p = bits[j];
            key |= static_cast<std::uint32_t>((d[p >> 3] >> (p & 7)) & 1u) << j;
        }
        return key;
    }
};

// Nearest and second-nearest indexed descriptor of `q` over every table (and the keys one bit away).
[[gnu::target_clones("popcnt", "default")]] BestTwo NearestInTables(const std::vector<HashTable>& tables,
                                                                    const std::uint8_t* q, const std::uint8_t* all,
                                                                    bool probe_neighbours, std::uint32_t max_bucket) {
    BestTwo nearest;
    auto visit = [&](const HashTable& table, std::uint32_t key) {
        const std::uint32_t size = table.offsets[key + 1] - table.offsets[key];
        // An overfull bucket holds the commonplace (flat or blurred spots) and tells nothing.
        if (size == 0 || size > max_bucket) return;
        ScanEntries(q, all, &table.entries[table.offsets[key]], size, nearest);
    };
    for (const auto& table : tables) {
        const std::uint32_t key = table.Key(q);
        visit(table, key);
        if (probe_neighbours) {
            for (std::size_t j = 0; j < table.bits.size(); ++j) visit(table, key ^ (1u << j));
        }
    }
    return nearest;
}

// Whether `d` has a near twin owned by another target, through the tables' own buckets.
[[gnu::target_clones("popcnt", "default")]] bool HasTwinElsewhere(const std::vector<HashTable>& tables,
                                                                  const std::uint8_t* d, std::uint32_t self,
                                                                  const std::uint8_t* all,
                                                                  const std::vector<std::uint32_t>& owner,
                                                                  std::uint32_t max_bucket, int distance,
                                                                  std::uint32_t* twin) {
    for (const auto& table : tables) {
        const std::uint32_t key = table.Key(d);
        const std::uint32_t size = table.offsets[key + 1] - table.offsets[key];
        if (size > max_bucket) continue;
        for (std::uint32_t k = table.offsets[key]; k < table.offsets[key + 1]; ++k) {
            const std::uint32_t other = table.entries[k];
            if (owner[other] == owner[self]) continue;
            if (Hamming(d, all + std::size_t{other} * kBytes) <= distance) {
                *twin = other;
                return true;
            }
        }
    }
    return false;
}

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

struct Correspondence {
    std::uint32_t frame_point;
    std::uint32_t target_point;
    int distance;
};

struct RecognitionIndex::Impl {
    IndexOptions options;
    std::vector<IndexTarget> targets;
    std::vector<FeatureSet> features;
    std::vector<std::uint8_t> all_descriptors;
    std::vector<std::uint32_t> owner;  // global descriptor -> target
    std::vector<std::uint32_t> local;  // global descriptor -> point of its target
    std::vector<HashTable> tables;
    bool built = false;

    void BuildTables();
    bool DropSharedFeatures();

    std::vector<Correspondence> MatchExhaustively(const FeatureSet& frame, std::size_t target) const;
    void Verify(const std::vector<Correspondence>& matches, const FeatureSet& frame, std::size_t target,
                double scale, std::vector<TargetMatch>& out) const;
};

RecognitionIndex::RecognitionIndex(IndexOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
}
RecognitionIndex::RecognitionIndex(RecognitionIndex&&) noexcept = default;
RecognitionIndex& RecognitionIndex::operator=(RecognitionIndex&&) noexcept = default;
RecognitionIndex::~RecognitionIndex() = default;

void RecognitionIndex::Add(IndexTarget target, FeatureSet features) {
    assert(!impl_->built && "RecognitionIndex::Add(): the index is already built; make a new one");
    assert(features.Consistent() && "RecognitionIndex::Add(): descriptors do not match the points");
    impl_->targets.push_back(std::move(target));
    impl_->features.push_back(std::move(features));
}

void RecognitionIndex::Build() {
    Impl& m = *impl_;
    assert(!m.built && "RecognitionIndex::Build(): called twice");
    m.BuildTables();
    // Features that several pictures share (a common logo, caption or frame) cannot tell them apart,
    // but they agree with a geometry in each of them: drop them, then index what stays.
    if (m.options.drop_shared_features && m.DropSharedFeatures()) m.BuildTables();
    m.built = true;
}

void RecognitionIndex::Impl::BuildTables() {
    std::size_t total = 0;
    for (const auto& f : features) total += f.Count();
    all_descriptors.clear();
    owner.clear();
    local.clear();
    all_descriptors.reserve(total * kBytes);
    owner.reserve(total);
    local.reserve(total);
    for (std::size_t t = 0; t < features.size(); ++t) {
        const auto& f = features[t];
        all_descriptors.insert(all_descriptors.end(), f.descriptors.begin(), f.descriptors.end());
        owner.insert(owner.end(), f.Count(), static_cast<std::uint32_t>(t));
        for (std::size_t p = 0; p < f.Count(); ++p) local.push_back(static_cast<std::uint32_t>(p));
    }
    // About four descriptors per bucket: fewer buckets make long scans, more make lookups miss.
    const int automatic = std::clamp(static_cast<int>(std::lround(std::log2(std::max<double>(1.0, static_cast<double>(total))))) - 2, 12, 18);
    const int bits = options.hash_bits > 0 ? std::clamp(options.hash_bits, 4, 24) : automatic;
    const std::size_t buckets = std::size_t{1} << bits;
    std::mt19937 rng(0x0b15u);  // fixed, so that an index always hashes the same way
    // Hash on the best balanced bits: a bit that is almost always 0 (or 1) crowds one bucket.
    std::vector<std::size_t> ones(kBytes * 8, 0);
    for (std::size_t e = 0; e < total; ++e) {
        const std::uint8_t* d = &all_descriptors[e * kBytes];
        for (std::size_t b = 0; b < kBytes * 8; ++b) ones[b] += (d[b >> 3] >> (b & 7)) & 1u;
    }
    std::vector<int> pool(kBytes * 8);
    for (std::size_t i = 0; i < pool.size(); ++i) pool[i] = static_cast<int>(i);
    const double half = static_cast<double>(total) / 2.0;
    std::stable_sort(pool.begin(), pool.end(), [&](int a, int b) {
        return std::abs(static_cast<double>(ones[static_cast<std::size_t>(a)]) - half) <
               std::abs(static_cast<double>(ones[static_cast<std::size_t>(b)]) - half);
    });
    pool.resize(std::max<std::size_t>(static_cast<std::size_t>(bits), pool.size() * 5 / 8));
    tables.assign(static_cast<std::size_t>(std::max(1, options.hash_tables)), HashTable{});
    for (auto& table : tables) {
        std::vector<int> positions = pool;
        std::shuffle(positions.begin(), positions.end(), rng);
        table.bits.assign(positions.begin(), positions.begin() + bits);
        std::vector<std::uint32_t> keys(total);
        table.offsets.assign(buckets + 1, 0);
        for (std::size_t e = 0; e < total; ++e) {
            keys[e] = table.Key(&all_descriptors[e * kBytes]);
            ++table.offsets[keys[e] + 1];
        }
        for (std::size_t b = 0; b < buckets; ++b) table.offsets[b + 1] += table.offsets[b];
        table.entries.resize(total);
        std::vector<std::uint32_t> fill(table.offsets.begin(), table.offsets.end() - 1);
        for (std::size_t e = 0; e < total; ++e) table.entries[fill[keys[e]]++] = static_cast<std::uint32_t>(e);
    }
}

bool RecognitionIndex::Impl::DropSharedFeatures() {
    const std::size_t total = owner.size();
    std::vector<char> shared(total, 0);
    for (std::size_t e = 0; e < total; ++e) {
        std::uint32_t twin = 0;
        if (HasTwinElsewhere(tables, &all_descriptors[e * kBytes], static_cast<std::uint32_t>(e), all_descriptors.data(),
                             owner, options.max_bucket, options.shared_distance, &twin)) {
            shared[e] = 1;
            shared[twin] = 1;
        }
    }
    if (std::none_of(shared.begin(), shared.end(), [](char c) { return c != 0; })) return false;
    std::size_t e = 0;
    for (auto& f : features) {
        FeatureSet kept;
        kept.image_width = f.image_width;
        kept.image_height = f.image_height;
        for (std::size_t p = 0; p < f.Count(); ++p, ++e) {
            if (shared[e]) continue;
            kept.points.push_back(f.points[p]);
            kept.descriptors.insert(kept.descriptors.end(), f.descriptors.begin() + static_cast<std::ptrdiff_t>(p * kBytes),
                                    f.descriptors.begin() + static_cast<std::ptrdiff_t>((p + 1) * kBytes));
        }
        f = std::move(kept);
    }
    return true;
}

std::size_t RecognitionIndex::Size() const { return impl_->targets.size(); }
std::size_t RecognitionIndex::DescriptorCount() const { return impl_->owner.size(); }

const IndexTarget& RecognitionIndex::Target(std::size_t index) const {
    assert(index < impl_->targets.size() && "RecognitionIndex::Target(): index out of range");
    return impl_->targets[index];
}

QueryResult RecognitionIndex::Query(std::span<const std::uint8_t> encoded_frame) const {
    QueryResult result;
    std::string error;
    double scale = 1.0;
    auto features = ExtractFeatures(encoded_frame, QueryExtractOptions(), &error, &scale);
    if (!features) {
        result.error = error.rfind("image too large", 0) == 0       ? QueryError::TooLarge
                       : error.rfind("degenerate image size", 0) == 0 ? QueryError::BadSize
                                                                      : QueryError::NotAnImage;
        result.message = error;
        return result;
    }
    result.matches = QueryFeatures(*features, scale);
    return result;
}

std::vector<TargetMatch> RecognitionIndex::QueryFeatures(const FeatureSet& frame, double scale_to_original) const {
    const Impl& m = *impl_;
    assert(m.built && "RecognitionIndex::QueryFeatures(): call Build() first");
    std::vector<TargetMatch> out;
    if (m.targets.empty() || frame.Count() == 0 || !frame.Consistent()) return out;

    // Nearest and second-nearest indexed descriptor of every frame feature, from the hash tables.
    std::vector<int> votes(m.targets.size(), 0);
    std::vector<std::vector<Correspondence>> per_target(m.targets.size());
    for (std::size_t i = 0; i < frame.Count(); ++i) {
        const std::uint8_t* q = &frame.descriptors[i * kBytes];
        const BestTwo nearest = NearestInTables(m.tables, q, m.all_descriptors.data(), m.options.probe_neighbours,
                                                m.options.max_bucket);
        if (nearest.best > m.options.max_vote_distance) continue;
        const std::uint32_t target = m.owner[nearest.index];
        ++votes[target];
        if (nearest.second == INT_MAX ||
            static_cast<float>(nearest.best) < m.options.ratio * static_cast<float>(nearest.second)) {
            per_target[target].push_back({static_cast<std::uint32_t>(i), m.local[nearest.index], nearest.best});
        }
    }

    std::vector<std::size_t> candidates;
    for (std::size_t t = 0; t < votes.size(); ++t) {
        if (votes[t] >= m.options.min_votes) candidates.push_back(t);
    }
    std::sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
        return votes[a] != votes[b] ? votes[a] > votes[b] : a < b;
    });
    if (candidates.size() > m.options.max_candidates) candidates.resize(m.options.max_candidates);

    std::vector<TargetMatch> verified;
    for (std::size_t rank = 0; rank < candidates.size(); ++rank) {
        const std::size_t t = candidates[rank];
        const std::size_t before = verified.size();
        m.Verify(per_target[t], frame, t, scale_to_original, verified);
        // Matching against the best candidates alone finds the correspondences that look-alike features
        // of other pictures took from them in the global search.
        if (verified.size() == before && m.options.exhaustive_verification && rank < m.options.exhaustive_candidates) {
            m.Verify(m.MatchExhaustively(frame, t), frame, t, scale_to_original, verified);
        }
    }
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

std::vector<Correspondence> RecognitionIndex::Impl::MatchExhaustively(const FeatureSet& frame,
                                                                      std::size_t target) const {
    const FeatureSet& tf = features[target];
    std::vector<Correspondence> out;
    for (std::size_t i = 0; i < frame.Count(); ++i) {
        const std::uint8_t* q = &frame.descriptors[i * kBytes];
        BestTwo nearest;
        ScanContiguous(q, tf.descriptors.data(), tf.Count(), nearest);
        if (nearest.best <= options.max_vote_distance &&
            (nearest.second == INT_MAX ||
             static_cast<float>(nearest.best) < options.ratio * static_cast<float>(nearest.second))) {
            out.push_back({static_cast<std::uint32_t>(i), nearest.index, nearest.best});
        }
    }
    return out;
}

void RecognitionIndex::Impl::Verify(const std::vector<Correspondence>& matches, const FeatureSet& frame,
                                    std::size_t target, double scale, std::vector<TargetMatch>& out) const {
    const FeatureSet& tf = features[target];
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
    std::vector<cv::Point2f> src;
    std::vector<cv::Point2f> dst;
    for (std::size_t train = 0; train < tf.Count(); ++train) {
        const int qi = best_for_train[train];
        if (qi < 0) continue;
        src.emplace_back(tf.points[train].x, tf.points[train].y);
        dst.emplace_back(frame.points[static_cast<std::size_t>(qi)].x, frame.points[static_cast<std::size_t>(qi)].y);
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
    if (!InliersSpread(src, mask, tf.image_width, tf.image_height, options)) return;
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
            cv::Mat refined = cv::findHomography(src_in, dst_in, 0);
            if (!refined.empty()) h = refined;
        } catch (const cv::Exception&) {
            // keep the RANSAC model
        }
    }
    const float w = static_cast<float>(tf.image_width);
    const float hgt = static_cast<float>(tf.image_height);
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

}  // namespace orbisto::server

// Finds registered marker pictures in a camera frame: binary words with an inverted file rank the
// targets, the best-ranked are matched feature by feature and checked by a homography.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recognition/binary_vocabulary.h"
#include "recognition/feature_set.h"

// Supports: adding and removing targets at any time (each a bounded amount of work, whatever the
// index size), queries with an encoded frame or with ready features, a look-alike check for a new
// marker picture. Pipeline: binary features of the frame -> their two nearest words -> every target
// feature filed under those words whose leading bits lie close to the frame feature's votes for its
// target (rare words weigh more) -> the best-voted targets are re-ranked by how many of their votes
// agree in orientation and scale -> the best of those are matched feature by feature (ratio test,
// within the features' nearest vocabulary branches), kept where orientation and scale agree, and
// verified by a RANSAC homography with sanity checks on the inliers and the projected outline.
// Thread guarantees: every member may be called from any number of threads at once; queries run in
// parallel, an add or remove waits for the queries in flight and holds new ones only briefly.
// References returned by Target() stay valid for the index's lifetime (slots are never reused).
namespace orbisto::recognition {

struct IndexTarget {
    std::string uid;
    std::string name;
    std::string image_file;  // file name inside the markers folder
};

struct IndexOptions {
    std::size_t max_candidates = 16;  // targets verified per query, best first after the pose re-ranking
    std::size_t shortlist = 1000;     // targets re-ranked by the pose agreement of their votes
    int max_features = 1400;          // features kept per target (each level its share), bounds memory; at most 65,535
    int indexed_features = 460;       // of those, how many vote in the inverted file
    int indexed_look_features = 200;  // and how many of the features of simulated oblique looks (size 0) besides
    int indexed_coarse_features = 100;  // and how many of the coarse levels beyond the marker's pyramid besides
    int signature_distance = 10;      // of a feature's 48 leading bits, how many may differ for a vote
    int max_match_distance = 64;      // Hamming distance beyond which two features do not match
    float ratio = 0.8f;
    double ransac_threshold = 5.0;  // pixels of the frame's working size
    int min_inliers = 15;
    double min_inlier_share = 0.25;
    // Below `strong_inliers`, the inliers must spread over the target: a shared caption or logo agrees
    // on a strip of it. A view with more (a part of the picture, the rest hidden) needs no spread.
    int strong_inliers = 40;
    int min_inlier_cells = 4;       // of the target's 4 x 4 grid cells, how many must hold inliers
    double min_inlier_area = 0.08;  // share of the target covered by the inliers' convex hull
};

struct TargetMatch {
    std::size_t target = 0;  // slot of the target, for Target()
    int inliers = 0;
    std::array<float, 8> corners{};  // target outline in the frame's file pixels: x0 y0 x1 y1 x2 y2 x3 y3
};

enum class QueryError { None, NotAnImage, TooLarge, BadSize };

struct QueryResult {
    QueryError error = QueryError::None;
    std::string message;
    std::vector<TargetMatch> matches;  // best first
};

class RecognitionIndex {
public:
    // Without a vocabulary the built-in one is used.
    explicit RecognitionIndex(IndexOptions options = {}, std::shared_ptr<const BinaryVocabulary> vocabulary = nullptr);
    RecognitionIndex(RecognitionIndex&&) noexcept;
    RecognitionIndex& operator=(RecognitionIndex&&) noexcept;
    ~RecognitionIndex();

    const BinaryVocabulary& Vocabulary() const;

    // `words` (optional) are the features' words under this index's vocabulary, as stored; they are
    // computed when empty or of the wrong length. Adding a uid that is present replaces it.
    void Add(IndexTarget target, FeatureSet features, std::vector<WordId> words = {});
    // false when no live target has that uid.
    bool Remove(const std::string& uid);
    bool Contains(const std::string& uid) const;
    // Kept for callers that fill an index, then serve it; adds are searchable at once.
    void Build() {}

    std::size_t Size() const;             // live targets
    std::size_t DescriptorCount() const;  // over the live targets
    std::size_t MemoryBytes() const;      // what the targets, their features and the inverted file hold
    const IndexTarget& Target(std::size_t slot) const;
    std::vector<std::string> Uids() const;

    // `ranking` (for measuring the retrieval, not for serving): every target that got a vote, in the
    // order the query ranked them (the first `max_candidates` were verified), as slots for Target().
    QueryResult Query(std::span<const std::uint8_t> encoded_frame, std::vector<std::size_t>* ranking = nullptr) const;
    // `scale_to_original` maps the features' coordinates to the reported corners' coordinates.
    std::vector<TargetMatch> QueryFeatures(const FeatureSet& frame, double scale_to_original = 1.0,
                                           std::vector<std::size_t>* ranking = nullptr) const;
    // Registered targets that a new marker picture would be confused with: those found in it.
    std::vector<TargetMatch> LookAlikes(const FeatureSet& marker) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orbisto::recognition

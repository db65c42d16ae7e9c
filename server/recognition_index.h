// Finds registered marker pictures in a camera frame: hashed feature lookup, voting, geometric check.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/feature_set.h"

// Supports: adding targets (uid, name, picture file, features) then Build(); queries with an encoded
// frame or with ready features. Features shared between targets are dropped at Build(). Pipeline: binary features of the frame -> locality-sensitive hash
// tables over every target descriptor -> one vote per frame feature for the target of its nearest
// neighbour -> the best-voted candidates are verified by ratio-tested matching and a RANSAC homography
// with sanity checks on the projected outline.
// Thread guarantees: Add/Build from one thread; after Build every const member is safe from any
// number of threads at once. Lifetime: a built index is immutable; rebuild a new one to change it.
namespace orbisto::server {

struct IndexTarget {
    std::string uid;
    std::string name;
    std::string image_file;  // file name inside the markers folder
};

struct IndexOptions {
    int hash_tables = 8;
    int hash_bits = 0;            // key length per table (buckets = 2^bits); 0: from the index size
    bool probe_neighbours = false;  // also probe the keys one bit away (more recall, 5x the lookups)
    std::uint32_t max_bucket = 256;  // buckets fuller than this are skipped
    int max_vote_distance = 64;    // Hamming distance beyond which a neighbour does not vote
    std::size_t max_candidates = 4;
    bool exhaustive_verification = true;  // when the hashed matches fail, match the best candidates fully
    std::size_t exhaustive_candidates = 1;
    bool drop_shared_features = true;     // forget features that have a near twin in another target
    int shared_distance = 25;
    int min_votes = 6;
    float ratio = 0.8f;
    double ransac_threshold = 5.0;  // pixels of the frame's working size
    int min_inliers = 15;
    double min_inlier_share = 0.25;
    int min_inlier_cells = 4;        // of the target's 4 x 4 grid cells, how many must hold inliers
    double min_inlier_area = 0.08;   // share of the target covered by the inliers' convex hull
};

struct TargetMatch {
    std::size_t target = 0;             // index into the targets
    int inliers = 0;
    std::array<float, 8> corners{};     // target outline in the frame's file pixels: x0 y0 x1 y1 x2 y2 x3 y3
};

enum class QueryError { None, NotAnImage, TooLarge, BadSize };

struct QueryResult {
    QueryError error = QueryError::None;
    std::string message;
    std::vector<TargetMatch> matches;  // best first
};

class RecognitionIndex {
public:
    explicit RecognitionIndex(IndexOptions options = {});
    RecognitionIndex(RecognitionIndex&&) noexcept;
    RecognitionIndex& operator=(RecognitionIndex&&) noexcept;
    ~RecognitionIndex();

    void Add(IndexTarget target, FeatureSet features);
    void Build();

    std::size_t Size() const;
    std::size_t DescriptorCount() const;
    const IndexTarget& Target(std::size_t index) const;

    QueryResult Query(std::span<const std::uint8_t> encoded_frame) const;
    // `scale_to_original` maps the features' coordinates to the reported corners' coordinates.
    std::vector<TargetMatch> QueryFeatures(const FeatureSet& frame, double scale_to_original = 1.0) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orbisto::server

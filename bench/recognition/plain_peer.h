// The plain pipeline recognition is compared with, built from the vision library alone: ORB 1000 on
// each picture, every marker descriptor in one LSH index, a frame's 2 nearest neighbours per feature
// with the ratio test voting for markers, the 5 best-voted verified by a RANSAC homography.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/flann.hpp>

// Supports: adding markers (as pictures or as ready features), one build, then queries from any
// number of threads. Thread guarantees: Add and Build from one thread before the first Query;
// Query is const and may run concurrently.
namespace orbisto::bench {

struct PeerFeatures {
    std::vector<cv::Point2f> points;
    cv::Mat descriptors;  // CV_8U, 32 bytes a row
};

// ORB 1000 of an encoded picture; empty when it does not decode.
PeerFeatures PeerExtract(const std::vector<std::uint8_t>& encoded);

struct PeerAnswer {
    std::vector<std::size_t> verified;  // markers that pass, most inliers first
    std::optional<int> true_rank;       // 1-based vote rank of `want`, when it got any vote
};

// 12 tables of 24-bit keys probing 1-bit neighbours: on 1,000 markers as many right answers as the
// textbook 20-bit keys probing 2 bits, at a twentieth of the time (71 against 1,314 ms a query).
struct LshSettings {
    int tables = 12;
    int key_bits = 24;
    int probe_level = 1;
};

class PlainPeer {
public:
    explicit PlainPeer(LshSettings lsh = {}) : lsh_(lsh) {}
    void Add(PeerFeatures features);
    void Build();
    std::size_t Size() const { return markers_.size(); }
    std::size_t MemoryBytes() const;
    // `want`: the marker whose vote rank is reported (SIZE_MAX: none).
    PeerAnswer Query(const std::vector<std::uint8_t>& encoded_frame, std::size_t want) const;

private:
    std::vector<PeerFeatures> markers_;
    cv::Mat all_descriptors_;
    std::vector<std::uint32_t> owner_;  // row of all_descriptors_ -> marker
    std::vector<std::uint32_t> local_;  // row -> the marker's own feature index
    LshSettings lsh_;
    std::unique_ptr<cv::flann::Index> index_;
};

}  // namespace orbisto::bench

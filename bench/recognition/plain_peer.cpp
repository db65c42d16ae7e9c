// The plain pipeline recognition is compared with.
#include "bench/recognition/plain_peer.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace orbisto::bench {
namespace {

constexpr int kFeatures = 1000;
constexpr float kRatio = 0.8f;
constexpr std::size_t kVerified = 5;
// Used twice: as the fewest votes worth a geometric check and as the fewest inliers to pass it.
constexpr int kMinInliers = 15;
constexpr double kRansacPixels = 5.0;

// The library gives Hamming distances as integers, other metrics as floats.
float Distance(const cv::Mat& distances, int row, int col) {
    return distances.type() == CV_32S ? static_cast<float>(distances.at<int>(row, col)) : distances.at<float>(row, col);
}

}  // namespace

// Serves markers and frames alike, so both sides have the same kind of features. Point i belongs
// to descriptor row i; a picture that does not decode gives neither.
PeerFeatures PeerExtract(const std::vector<std::uint8_t>& encoded) {
    PeerFeatures out;
    const cv::Mat grey = cv::imdecode(encoded, cv::IMREAD_GRAYSCALE);
    if (grey.empty()) return out;
    std::vector<cv::KeyPoint> keypoints;
    cv::ORB::create(kFeatures)->detectAndCompute(grey, cv::noArray(), keypoints, out.descriptors);
    for (const auto& k : keypoints) out.points.push_back(k.pt);
    return out;
}

// A marker is known by its place in the order of adding, which is also what `want` and the answers
// refer to. It can be found only after the next Build.
void PlainPeer::Add(PeerFeatures features) {
    markers_.push_back(std::move(features));
}

// Stacks all descriptors into one matrix and notes for each row its marker and its row there.
// Markers with 3 and 2 descriptors give owners 0 0 0 1 1 and local rows 0 1 2 0 1.
void PlainPeer::Build() {
    std::size_t rows = 0;
    for (const auto& m : markers_) rows += static_cast<std::size_t>(m.descriptors.rows);
    all_descriptors_.create(static_cast<int>(rows), 32, CV_8U);
    owner_.clear();
    local_.clear();
    int at = 0;
    for (std::size_t m = 0; m < markers_.size(); ++m) {
        const cv::Mat& d = markers_[m].descriptors;
        // A marker without features adds no rows but keeps its number, so the later ones do not
        // shift.
        if (d.empty()) continue;
        // Copies in place only because the target rows already have the right size and type: 32
        // bytes a row, the length of an ORB descriptor.
        d.copyTo(all_descriptors_.rowRange(at, at + d.rows));
        for (int r = 0; r < d.rows; ++r) {
            owner_.push_back(static_cast<std::uint32_t>(m));
            local_.push_back(static_cast<std::uint32_t>(r));
        }
        at += d.rows;
    }
    std::srand(1);  // the LSH hash functions are drawn with rand(): the same ones every run
    index_ = std::make_unique<cv::flann::Index>(all_descriptors_,
                                                cv::flann::LshIndexParams(lsh_.tables, lsh_.key_bits, lsh_.probe_level),
                                                cvflann::FLANN_DIST_HAMMING);
}

std::size_t PlainPeer::MemoryBytes() const {
    // Descriptors, points and the row maps; the LSH tables hold one entry per row and table.
    std::size_t bytes = all_descriptors_.total() + owner_.size() * 8;
    // Each marker's own descriptors are kept beside the stacked copy, so both count. A row costs
    // 32 + 8 + 8 + 32 = 80 bytes before the tables.
    for (const auto& m : markers_) bytes += m.points.size() * sizeof(cv::Point2f) + m.descriptors.total();
    return bytes + owner_.size() * static_cast<std::size_t>(lsh_.tables) * sizeof(std::uint32_t);
}

// Matches each frame descriptor to its two nearest rows, lets the clear matches vote for their
// markers and checks the best-voted by a homography. The answer stays empty before Build or with
// fewer than two frame descriptors.
PeerAnswer PlainPeer::Query(const std::vector<std::uint8_t>& encoded_frame, std::size_t want) const {
    PeerAnswer answer;
    if (!index_ || all_descriptors_.empty()) return answer;
    const PeerFeatures frame = PeerExtract(encoded_frame);
    if (frame.descriptors.rows < 2) return answer;
    cv::Mat indices;
    cv::Mat distances;
    index_->knnSearch(frame.descriptors, indices, distances, 2, cv::flann::SearchParams(32));
    struct Vote {
        std::vector<cv::Point2f> marker_points;
        std::vector<cv::Point2f> frame_points;
    };
    std::map<std::uint32_t, Vote> votes;
    for (int q = 0; q < indices.rows; ++q) {
        const int first = indices.at<int>(q, 0);
        const int second = indices.at<int>(q, 1);
        if (first < 0 || static_cast<std::size_t>(first) >= owner_.size()) continue;
        // A lone neighbour (the second bucket empty) passes; otherwise the ratio test.
        if (second >= 0 && static_cast<std::size_t>(second) < owner_.size()) {
            const float d1 = Distance(distances, q, 0);
            const float d2 = Distance(distances, q, 1);
            // Distances 30 and 40 pass, as 30 is below 32; 35 and 40 do not. Two equal distances,
            // even both 0, never pass.
            if (!(d1 < kRatio * d2)) continue;
        }
        const std::uint32_t m = owner_[static_cast<std::size_t>(first)];
        Vote& v = votes[m];
        // Both lists grow together, so equal positions form one point pair for the homography.
        v.marker_points.push_back(markers_[m].points[local_[static_cast<std::size_t>(first)]]);
        v.frame_points.push_back(frame.points[static_cast<std::size_t>(q)]);
    }
    std::vector<std::pair<std::size_t, std::uint32_t>> ranked;  // votes, marker
    for (const auto& [m, v] : votes) ranked.emplace_back(v.frame_points.size(), m);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    // Taken from the votes alone, over the whole ranking and before any geometric check; a marker
    // without votes leaves it unset.
    for (std::size_t r = 0; r < ranked.size(); ++r) {
        if (ranked[r].second == want) answer.true_rank = static_cast<int>(r + 1);
    }
    std::vector<std::pair<int, std::size_t>> passed;  // inliers, marker
    for (std::size_t r = 0; r < std::min(kVerified, ranked.size()); ++r) {
        const Vote& v = votes.at(ranked[r].second);
        // The ranking falls in votes, so no later marker can have enough either.
        if (static_cast<int>(v.frame_points.size()) < kMinInliers) break;
        cv::Mat mask;
        const cv::Mat h = cv::findHomography(v.marker_points, v.frame_points, cv::RANSAC, kRansacPixels, mask, 2000,
                                             0.995);
        // Without a homography the mask is not consulted and the marker counts 0 inliers.
        const int inliers = h.empty() ? 0 : cv::countNonZero(mask);
        if (inliers >= kMinInliers) passed.emplace_back(inliers, ranked[r].second);
    }
    std::sort(passed.begin(), passed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [inliers, m] : passed) answer.verified.push_back(m);
    return answer;
}

}  // namespace orbisto::bench

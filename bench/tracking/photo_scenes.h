// Scenes made of real photographs for the detection and tracking benchmarks: marker crops, frames
// without a marker, and camera-like views of a marker printed on a photographed surface.
#pragma once

// The photographs come from Debian packages (scripts/fetch-photos.sh); nothing is committed.
// Threads: plain functions; deterministic for the same arguments.

#include "platform/ar/geometry.h"
#include "platform/ar/image.h"

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace photos {

struct Photo {
    std::string name;  // file name without extension
    cv::Mat rgb;       // CV_8UC3, RGB order
};

// The folder from $ORBISTO_PHOTO_DIR, else the one scripts/fetch-photos.sh prints (it downloads once).
// Empty when neither works; `error` then says why.
std::filesystem::path PhotoFolder(std::string& error);
// Every .jpg/.png in the folder, sorted by name.
std::vector<Photo> LoadPhotos(const std::filesystem::path& folder);

// The photo scaled to cover `size` and cropped; `shift` (-1..1 per axis) moves the crop off-centre.
cv::Mat CoverCrop(const cv::Mat& rgb, cv::Size size, cv::Point2d shift = {0, 0});
// A 4:3 marker picture cut from the middle of a photo, `width` pixels wide.
cv::Mat MarkerCrop(const cv::Mat& rgb, int width = 480);

struct ViewParams {
    double width = 320;   // the marker's width on screen before tilting, pixels
    cv::Point2d centre;   // where its centre lands, frame pixels
    double rollDeg = 0;   // in-plane turn
    double pitchDeg = 0;  // out-of-plane tilts
    double yawDeg = 0;
    double blurSigma = 0.6;   // Gaussian, pixels
    double noiseSigma = 3.0;  // grey levels
    int jpegQuality = 85;     // 0: no compression
    int seed = 1;             // noise
};

struct View {
    cv::Mat rgb;
    ar::Corners corners{};  // the marker's corners, continuous frame coordinates
};

// The marker printed flat on the background (the background is the surface around it).
View RenderView(const cv::Mat& background, const cv::Mat& marker, const ViewParams& params);

ar::Image ToImage(const cv::Mat& rgb);
// The same frame after a JPEG round trip at `quality` (what a compressed camera stream delivers).
cv::Mat JpegRoundTrip(const cv::Mat& rgb, int quality);

// The peer: the vision library's plain pipeline. The target's features once (ORB 1000), then per
// frame ORB 1000 on the full frame, brute-force Hamming 2-NN, ratio 0.8, RANSAC (3 px), found with
// at least 15 inliers. It has no tracking: every frame is a fresh search.
class PlainPipeline {
public:
    explicit PlainPipeline(const cv::Mat& markerRgb);
    // The marker's corners (continuous coordinates) when found.
    std::optional<ar::Corners> Find(const cv::Mat& frameRgb);

private:
    cv::Ptr<cv::ORB> orb_;
    cv::BFMatcher matcher_;
    std::vector<cv::KeyPoint> keypoints_;
    cv::Mat descriptors_;
    cv::Size size_;
};

}  // namespace photos

// The pieces every rendered camera view is made of: a seeded random source, photographs loaded at a
// bounded size, a pinhole camera's look at a flat marker, the marker pasted into a frame, and what a
// camera and a hand add (occlusion, uneven light, blur, noise, JPEG).
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

// Deterministic: the same inputs and seed give the same pixels. Thread guarantees: stateless apart
// from the Random object, which belongs to one thread.
namespace orbisto::realset {

struct Range {
    double lo;
    double hi;
};

class Random {
public:
    explicit Random(std::uint32_t seed) : rng_(seed) {}
    double Uniform(double lo, double hi) {
        return lo + (hi - lo) * std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    }
    double In(Range r) { return Uniform(r.lo, r.hi); }
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    std::uint32_t Next() { return static_cast<std::uint32_t>(rng_()); }

private:
    std::mt19937 rng_;
};

// A stable 32-bit hash of a text (FNV-1a), for seeds and splits that do not depend on the order of a list.
std::uint32_t StableHash(std::string_view text);

// BGR, the longer side scaled down to `max_side` when it is longer; nullopt when unreadable.
std::optional<cv::Mat> LoadPhoto(const std::filesystem::path& path, int max_side);

// JPEG at `jpeg_quality`, or PNG when it is 0.
std::vector<std::uint8_t> Encode(const cv::Mat& image, int jpeg_quality);

// Mean gradient magnitude of the grey picture: how much detail it has.
double Texture(const cv::Mat& bgr);

// A frame-sized piece of a photograph, at a random zoom and place.
cv::Mat BackgroundFrame(const cv::Mat& photo, cv::Size frame, Random& rnd);

// Where a flat marker's corners (0,0) (w,0) (w,h) (0,h) fall in a pinhole camera of focal length
// `focal` (pixels): the marker turned by `spin` in its plane, then tilted by `tilt` about an axis in
// its plane at angle `axis` (radians), at the distance that shows its longer side `longer_px` pixels
// long when seen square on. Centred on the origin.
std::vector<cv::Point2f> ProjectMarker(cv::Size marker, double focal, double longer_px, double spin, double tilt,
                                       double axis);

// Moves the outline to a random place where it fits in the frame, centred on an axis where it cannot.
void PlaceInFrame(std::vector<cv::Point2f>& corners, cv::Size frame, Random& rnd);

// Warps the marker onto the frame at `corners`; returns the mask of the marker's pixels. The marker is
// first shrunk to about twice its size in the frame, as a camera's optics average (a plain warp aliases).
cv::Mat PasteMarker(cv::Mat& frame, const cv::Mat& marker, const std::vector<cv::Point2f>& corners);

// Something in front of the marker (a hand, a cup): an ellipse of another photograph's texture
// covering about `share` of the marker. Returns the share covered.
double Occlude(cv::Mat& frame, const cv::Mat& marker_mask, const std::vector<cv::Point2f>& corners, double share,
               const cv::Mat& texture_photo, Random& rnd);

// Multiplies the frame by `gain`, with light falling off across it by up to `shade` (0..1).
void Light(cv::Mat& frame, double gain, double shade, Random& rnd);

// Gaussian blur of `blur` sigma, then Gaussian noise of `noise` grey levels.
void Degrade(cv::Mat& frame, double blur, double noise, std::uint32_t seed);

// A straight smear of `length` pixels at `angle` radians: a camera moved during the exposure.
void MotionBlur(cv::Mat& frame, double length, double angle);

// A hand-held, slanted look at a photograph with no marker in it, JPEG-encoded.
std::vector<std::uint8_t> MarkerFreeShot(const cv::Mat& photo, cv::Size frame, Random& rnd);

}  // namespace orbisto::realset

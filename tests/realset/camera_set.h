// The camera evaluation set: what a person's phone would send. Markers cut from packaged photos,
// 1280x720 camera frames of them rendered into other photos in named difficulty classes, real view
// pairs (a second photo of the marker's scene), marker-free frames, and distractor markers cut from a
// third group of photos. Everything is split once into a tuning half and a check half.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// Supports: building either half (or both) from the photo cache; the frame a phone app sends (shrunk,
// re-encoded); distractor markers by number, any number, each the same whatever else is asked for.
// Deterministic: the same photos, options and seed give the same bytes; the split does not depend on
// the seed or the options, so that tuning never sees a check marker, background or pair.
// Thread guarantees: BuildCameraSet and SendFrame are stateless; a DistractorSource may be used from
// any number of threads once made.
namespace orbisto::realset {

enum class Half { Tuning, Check };
const char* HalfName(Half half);

enum class ViewClass {
    Tilt30,      // the marker seen 30 degrees off its normal
    Tilt45,
    Tilt60,
    Width25,     // its longer side a quarter of the frame width
    Width15,
    Width10,
    Rotated,     // any in-plane rotation
    Jpeg30,      // the camera's picture at JPEG quality 30
    Blurred,     // the camera moved during the exposure, and focus is soft
    Dim,         // a dark room: a fifth to a third of the light, more sensor noise
    Occluded30,  // 30 % of the marker covered
    Pair,        // a real second photograph of the marker's scene
};
const char* ViewClassName(ViewClass view_class);
// The rendered classes, in report order (Pair is not among them).
const std::vector<ViewClass>& RenderedClasses();

struct CameraMarker {
    std::string name;    // "<photo stem>", "<photo stem>#<crop>" when a photo gives more than one
    std::string source;  // "<package>:<file>"
    Half half = Half::Check;
    std::vector<std::uint8_t> png;  // the picture as registered
    int width = 0;
    int height = 0;
};

struct CameraView {
    std::size_t marker = 0;  // index into CameraSet::markers
    ViewClass view_class = ViewClass::Tilt30;
    Half half = Half::Check;
    std::vector<std::uint8_t> jpeg;  // the camera's frame (CameraOptions::frame_width x frame_height)
    // The marker's corners (0,0) (w,0) (w,h) (0,h) in the frame, x0 y0 .. x3 y3; zero for a pair.
    std::array<float, 8> corners{};
    double width_share = 0.0;  // the marker's longer side, seen square on, over the frame width
    double tilt_deg = 0.0;
    double occluded = 0.0;  // share of the marker covered
    std::string background;
};

struct MarkerFreeFrame {
    std::string source;  // the background photograph
    Half half = Half::Check;
    std::vector<std::uint8_t> jpeg;
};

struct CameraSet {
    std::vector<CameraMarker> markers;
    std::vector<CameraView> views;  // rendered classes, then pairs
    std::vector<MarkerFreeFrame> marker_free;
};

struct CameraOptions {
    std::uint32_t seed = 1;
    int frame_width = 1280;
    int frame_height = 720;
    int views_per_class = 2;  // per marker and rendered class
    int marker_free = 1000;   // per half built
    std::optional<Half> only;  // one half, or both
    int max_markers = 0;       // of each half's marker photos, the first N (0: all), for quick tests
    int max_pairs = -1;        // of each half's view pairs, the first N (-1: all)
};

// The photo cache folder; see PhotoFolder in real_set.h (the same script fetches both sets' photos).
std::optional<CameraSet> BuildCameraSet(const std::filesystem::path& folder, const CameraOptions& options,
                                        std::string* error);

// The frame as the phone app sends it: the longer side shrunk to at most `longest_side` (0: kept),
// then JPEG at `jpeg_quality`. Empty when the frame does not decode.
std::vector<std::uint8_t> SendFrame(const std::vector<std::uint8_t>& camera_jpeg, int longest_side, int jpeg_quality);

// Distractor markers: crops at many places and sizes of the distractor photos, picked for detail.
// Crop `i` is the same for every caller and count.
class DistractorSource {
public:
    // nullopt with the reason when a distractor photo is missing.
    static std::optional<DistractorSource> Open(const std::filesystem::path& folder, std::string* error);

    std::size_t PhotoCount() const { return photos_.size(); }
    // A crop, its longer side 360..720 px, and the photo it comes from; empty when that photo does
    // not decode. Photos are read on first use.
    cv::Mat Crop(std::size_t i, std::string* source = nullptr) const;
    // The crop as the picture file a user would upload (JPEG, quality 92); empty as Crop.
    std::vector<std::uint8_t> Picture(std::size_t i) const;

private:
    struct Photo {
        std::string name;
        std::filesystem::path path;
        std::once_flag loaded;
        cv::Mat pixels;
        cv::Mat small;  // a quarter of the size, to judge a crop's detail cheaply
    };
    const Photo& Loaded(std::size_t i) const;
    std::vector<std::unique_ptr<Photo>> photos_;
};

}  // namespace orbisto::realset

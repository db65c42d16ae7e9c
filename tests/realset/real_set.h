// An evaluation set built from real photographs: crops as markers, camera-like views of them rendered
// into other photographs, an independently taken pair of one scene, and views without any marker.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Supports: locating the photo cache (through scripts/fetch-photos.sh), building the set from it.
// Deterministic: the same photos, options and seed give the same bytes. Thread guarantees: stateless.
namespace orbisto::realset {

enum class Difficulty {
    Moderate,  // up to 30 degrees of perspective, marker 0.45..1.0 of the short side, light damage
    Hard,      // up to 45 degrees, 0.3..1.0, more occlusion, blur, noise, uneven light, low JPEG quality
    Pair,      // an independent photograph of the marker's scene
};

const char* DifficultyName(Difficulty difficulty);

struct Marker {
    std::string name;               // "<photo>#<crop>", e.g. "coffee#0"
    std::vector<std::uint8_t> png;  // the marker picture as registered
    int width = 0;
    int height = 0;
};

struct View {
    std::size_t marker = 0;  // index into RealSet::markers
    Difficulty difficulty = Difficulty::Moderate;
    std::vector<std::uint8_t> jpeg;  // the camera frame
    int width = 0;
    int height = 0;
    // Where the marker's corners (0,0) (w,0) (w,h) (0,h) lie in the frame: x0 y0 .. x3 y3; for a Pair
    // view the marker's scene is seen from elsewhere, so the corners are unknown (all zero).
    std::array<float, 8> corners{};
    double scale = 0.0;     // marker's longer side over the frame's short side
    double tilt_deg = 0.0;  // angle between the marker's normal and the camera axis
    double occluded = 0.0;  // share of the marker's area covered
};

struct Negative {
    std::string source;  // the photograph it was taken from
    std::vector<std::uint8_t> jpeg;
    int width = 0;
    int height = 0;
};

struct RealSet {
    std::vector<Marker> markers;
    std::vector<View> views;          // moderate, hard and pair views
    std::vector<Negative> negatives;  // frames that hold no marker
};

struct Options {
    std::uint32_t seed = 1;
    int frame_width = 640;
    int frame_height = 480;
    int crops_per_photo = 1;  // markers cut from each marker photograph (large ones give more)
    int moderate_per_marker = 4;
    int hard_per_marker = 4;
    int negatives = 40;
    int max_markers = 0;  // 0: every crop
};

// The photo cache folder: $ORBISTO_PHOTO_DIR if set, else what scripts/fetch-photos.sh prints (it
// downloads the packages on first use). nullopt with the reason when the photos cannot be had.
std::optional<std::filesystem::path> PhotoFolder(std::string* error);

// nullopt with the reason when a photograph is missing or unreadable.
std::optional<RealSet> BuildRealSet(const std::filesystem::path& folder, const Options& options, std::string* error);

// The photographs markers are cut from, and those used only as backgrounds and marker-free frames.
const std::vector<std::string>& MarkerPhotos();
const std::vector<std::string>& BackgroundPhotos();

}  // namespace orbisto::realset

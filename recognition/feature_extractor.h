// Turns an encoded picture (PNG or JPEG) into local binary features, and rates a marker picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "recognition/feature_set.h"

// Supports: PNG and JPEG input up to kMaxPixels (checked from the header before decoding), colour or
// grey; downscale to a working size; oriented binary features spread over the picture (see Selection).
// Degenerate sizes (a side that would vanish at the working size, strips) are an error, never an abort.
// Thread guarantees: stateless; any number of threads may extract at once.
namespace orbisto::recognition {

enum class Selection {
    Strongest,  // the strongest points, as the detector ranks them
    Grid,       // round-robin over a grid of the picture, every level at once (frames)
    PerLevel,   // each pyramid level its share, spread over a grid inside it, near-flat points left out (markers)
};

struct ExtractOptions {
    int max_dimension = 640;  // longer side after downscale; pictures already smaller are kept
    int max_features = 1000;
    Selection selection = Selection::Grid;
    // When set, the budget grows with the working picture's area (a larger frame shows a far marker
    // with more pixels, and needs more features to keep some on it), between min_features and max_features.
    int features_per_megapixel = 0;
    int min_features = 0;
    // Markers: how many simulated oblique looks at the picture add the features a steep view shows
    // and the square-on picture lacks (mapped back to the picture's coordinates), and how many each
    // may add at most.
    int oblique_views = 0;
    int oblique_features = 0;
    // Markers: a second pass over a pyramid `coarse_extra_levels` deeper, with a border of
    // `coarse_border` pixels, adds up to `coarse_features` features of its levels from
    // `coarse_first_level` on (what a far view of the marker meets).
    int coarse_features = 0;
    int coarse_extra_levels = 0;
    int coarse_first_level = 0;
    int coarse_border = 31;
    // Frames: a dim picture is stretched to the full grey range before detection, so
    // that the corner detector's fixed contrast threshold still finds the marker's corners.
    bool stretch_contrast = false;
    // The stretch amplifies a dim picture's sensor noise with its contrast: a Gaussian of this sigma
    // (pixels; 0 for none) smooths a stretched picture, so that its grain does not pass for corners.
    double dim_smoothing = 0.0;
    // The corner detector's contrast threshold (grey levels).
    int corner_threshold = 12;
};

// Working sizes: markers are indexed a little smaller than query frames are searched.
ExtractOptions MarkerExtractOptions();
ExtractOptions QueryExtractOptions();

inline constexpr std::int64_t kMaxPixels = 4096LL * 4096LL;

// Features of an encoded picture; nullopt with a reason for anything that is not a usable image.
// `scale_to_original` (optional) receives the factor from working coordinates back to the file's pixels.
std::optional<FeatureSet> ExtractFeatures(std::span<const std::uint8_t> encoded, const ExtractOptions& options,
                                          std::string* error, double* scale_to_original = nullptr);

// How well a marker picture will be recognised and tracked.
struct MarkerQuality {
    std::size_t feature_count = 0;
    double coverage = 0.0;         // share of grid cells (over the picture) holding features, 0..1
    double distinctiveness = 0.0;  // share of features unlike every other feature of the picture, 0..1
    int score = 0;                 // 0..100; below 50 exactly when poor
    bool poor = false;
    std::string advice;  // what to improve when poor; empty otherwise
};

MarkerQuality RateMarker(const FeatureSet& features);

}  // namespace orbisto::recognition

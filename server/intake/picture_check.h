// Why a picture cannot serve as a marker, in figures an operator can act on: a file cut short, a
// picture too small, or one too flat to hold the features recognition and tracking need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "recognition/feature_set.h"

// Thread guarantees: stateless.
namespace orbisto::server {

enum class PictureProblem {
    None,
    NotAPicture,  // neither PNG nor JPEG
    CutShort,     // the file ends before the picture does (an interrupted copy or download)
    TooSmall,     // a side below kMinMarkerSide
    Flat,         // fewer than kMinMarkerFeatures features
    Unreadable,   // a PNG or JPEG header, but the picture does not decode
};

// A printed marker is found from its features at a few dozen pixels across; below this the picture
// holds too few of them to be told apart from any other.
inline constexpr int kMinMarkerSide = 64;
// A marker with fewer features cannot be found in a camera frame at all.
inline constexpr std::size_t kMinMarkerFeatures = 8;

// The areas of a 3x3 grid over the picture, row by row, as the CLI names them.
inline constexpr const char* kAreaNames[9] = {"top left",    "top",    "top right",    "left",        "centre",
                                              "right",       "bottom left", "bottom", "bottom right"};

struct PictureRefusal {
    PictureProblem problem = PictureProblem::None;
    int width = 0;  // pixels of the file
    int height = 0;
    std::size_t features = 0;
    std::vector<int> flat_areas;  // indexes into kAreaNames of the areas holding no feature
    std::string detail;           // Unreadable: the decoder's reason
};

// True when a PNG's chunks or a JPEG's last scan stop before the file's end marker.
bool IsCutShort(std::span<const std::uint8_t> encoded);

// The 3x3 areas of the picture in which no feature lies.
std::vector<int> FlatAreas(const recognition::FeatureSet& features);

// "cut_short", "too_small", "flat", ...: the kind the admin API reports, for the console's own texts.
const char* PictureProblemKind(PictureProblem problem);

// The operator's English explanation of a refusal, with its figures and what to do.
std::string RefusalText(const PictureRefusal& refusal);

}  // namespace orbisto::server

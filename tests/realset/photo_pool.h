// Which packaged photographs play which part in the camera evaluation set. Markers, backgrounds
// (with the marker-free frames) and distractor markers come from disjoint files, and each part from
// packages of its own where the packages allow (see photo_pool.cpp for the list and its reasons).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Thread guarantees: constant data.
namespace orbisto::realset {

struct PoolPhoto {
    std::string file;     // inside the photo cache folder (scripts/fetch-photos.sh)
    std::string package;  // the Debian package it comes from
};

// Two photographs of one scene taken from different places (or in different light): the marker is
// cut from `first`, the query is `second`. `marker_box` is the part of `first` that `second` shows
// too, as shares of its width and height (x, y, w, h).
struct ViewPair {
    std::string name;
    PoolPhoto first;
    PoolPhoto second;
    double marker_box[4];
};

const std::vector<PoolPhoto>& MarkerPool();
const std::vector<PoolPhoto>& BackgroundPool();
const std::vector<PoolPhoto>& DistractorPool();
const std::vector<ViewPair>& ViewPairs();

}  // namespace orbisto::realset

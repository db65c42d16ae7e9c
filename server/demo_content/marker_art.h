// Procedural demo pictures: feature-rich, visibly distinct markers and pictures that are no marker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Thread guarantees: stateless and deterministic (the same arguments give the same bytes); any number
// of threads may draw at once.
namespace orbisto::demo {

// A PNG marker picture: shapes, text and noise textures in a palette chosen by `index`.
std::vector<std::uint8_t> MakeMarkerPng(int index, int width, int height, const std::string& caption = {});

// A PNG picture of similar kind (texture, stripes, blobs) that shares nothing with any marker.
std::vector<std::uint8_t> MakeNonMarkerPng(int seed, int width, int height);

}  // namespace orbisto::demo

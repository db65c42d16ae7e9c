// Registering and removing markers: checks the inputs, copies the files, stores record and features.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <string>

#include "server/data_dir.h"
#include "server/feature_extractor.h"
#include "server/marker_record.h"
#include "server/recognition_index.h"
#include "server/store.h"

// A registration either completes (files in place, one committed transaction) or leaves the data
// directory as it was. Thread guarantees: one registration per Store at a time.
namespace orbisto::server {

struct NewMarker {
    std::string name;
    std::filesystem::path image;
    ContentKind kind = ContentKind::Model;
    std::filesystem::path video;        // video only
    std::int64_t aspect_mode = 3;       // video only: 0..4
    std::string transform_json;         // video and model; empty for the default placement
    std::string special_template;       // special only
    std::int64_t clip = 0;              // special only
};

struct RegisteredMarker {
    MarkerRecord record;
    MarkerQuality quality;
};

std::optional<RegisteredMarker> RegisterMarker(const DataDir& dir, Store& store, const NewMarker& marker,
                                               std::string* error);

// Removes the marker's record, then its files. nullopt with an empty `error` when there is no such uid.
std::optional<MarkerRecord> UnregisterMarker(const DataDir& dir, Store& store, const std::string& uid,
                                             std::string* error);

// The database's recognition vocabulary; the first caller stores the built-in one.
std::shared_ptr<const BinaryVocabulary> StoredVocabulary(Store& store, std::string* error);

struct LookAlike {
    std::string uid;
    std::string name;
};

// Registered markers that would be confused with a new marker picture (found in it). A bounded
// amount of work whatever the number of markers beyond one pass over their stored words: the few
// markers sharing the most words with the picture are matched feature by feature.
std::optional<std::vector<LookAlike>> FindLookAlikes(Store& store, const FeatureSet& picture, std::string* error);
std::optional<std::vector<LookAlike>> FindLookAlikes(Store& store, std::span<const std::uint8_t> encoded_picture,
                                                     std::string* error);

inline constexpr std::uintmax_t kMaxMarkerImageBytes = 20u * 1024u * 1024u;
inline constexpr std::uintmax_t kMaxVideoBytes = 2ull * 1024u * 1024u * 1024u;

}  // namespace orbisto::server

// The recognition engine as the camera evaluation drives it in-process: markers added from their
// picture files (or from features made once and cached), frames queried as the service queries them.
// The one place that knows the engine's interface, so that a change there is followed here alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "recognition/feature_set.h"
#include "recognition/recognition_index.h"

namespace orbisto::bench {

struct EngineAnswer {
    std::vector<std::string> uids;  // verified targets, best first
};

// The features a marker picture is indexed with; nullopt with the reason when it is refused.
std::optional<recognition::FeatureSet> EngineMarkerFeatures(const std::vector<std::uint8_t>& picture,
                                                            std::string* error);

// A digest of what the engine extracts from the probe pictures, so that cached features are dropped when
// extraction changes. Give it several: a change can leave a plain picture's features as they were.
std::string EngineFeatureFingerprint(const std::vector<std::vector<std::uint8_t>>& probe_pictures);

class EngineUnderTest {
public:
    explicit EngineUnderTest(const recognition::IndexOptions& options = {});
    void Add(const std::string& uid, recognition::FeatureSet features);
    void SetOptions(const recognition::IndexOptions& options) { index_.SetOptions(options); }
    std::size_t Size() const { return index_.Size(); }
    std::size_t MemoryBytes() const { return index_.MemoryBytes(); }
    EngineAnswer Query(const std::vector<std::uint8_t>& frame, const std::string& want) const;
    // The 1-based place of `want` in the engine's ranking of its candidates (nullopt: no vote at all).
    // A query of its own, so that the timed one costs what serving costs.
    std::optional<int> TrueRank(const std::vector<std::uint8_t>& frame, const std::string& want) const;

private:
    recognition::RecognitionIndex index_;
};

// Sets one of the index's options by its name ("stop_word_factor=8"); false for an unknown name or value.
bool SetIndexOption(recognition::IndexOptions& options, const std::string& assignment);

// Stored form of features for the cache (the engine's own point encoding, then the descriptors).
std::vector<std::uint8_t> SerializeFeatures(const recognition::FeatureSet& features);
std::optional<recognition::FeatureSet> DeserializeFeatures(const std::uint8_t*& at, const std::uint8_t* end);

}  // namespace orbisto::bench

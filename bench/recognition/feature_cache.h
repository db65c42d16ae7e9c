// Features of the distractor markers, made once on several threads and kept on disk in chunks, so
// that an index of 100,000 markers is filled in seconds the next time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orbisto::bench {

// Chunk k holds items [k * kChunk, (k + 1) * kChunk). `make(i)` gives item i's bytes (empty: refused);
// the cache keeps them as they are. Missing chunks are made on `threads` threads, with progress
// printed to stderr. Items are handed to `use` in order. false when the cache folder is unusable.
class ChunkedCache {
public:
    static constexpr std::size_t kChunk = 1000;
    ChunkedCache(std::filesystem::path folder, std::string label);
    bool ForEach(std::size_t count, int threads, const std::function<std::vector<std::uint8_t>(std::size_t)>& make,
                 const std::function<void(std::size_t, const std::vector<std::uint8_t>&)>& use) const;

private:
    std::filesystem::path folder_;
    std::string label_;
};

// ~/.cache/orbisto/eval-features (or $ORBISTO_FEATURE_CACHE).
std::filesystem::path DefaultFeatureCacheFolder();

}  // namespace orbisto::bench

// A marker pack loaded for use: the engine's index over its markers, their content answers and pictures.
#pragma once

#include "platform/ar/fallback_recognizer.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace orbisto::bootstrap {

// Load() reads a pack file whole and checks it (format and engine version, sizes, checksum) before
// anything of it is used; the pictures stay in the file, which the pack keeps open, so the file may be
// replaced on disk while this pack is in use. Thread guarantees: immutable once loaded; Recognize() and
// the accessors may run on any thread at once.
class OfflinePack : public ar::FallbackRecognizer {
public:
    // nullopt with the reason in `error` for a file that is missing or not a sound pack for this app.
    static std::shared_ptr<const OfflinePack> Load(const std::filesystem::path& file, std::string* error);
    ~OfflinePack() override;

    std::vector<ar::FallbackTarget> Recognize(std::span<const std::uint8_t> encodedFrame) const override;

    // The content answer of a marker, exactly as the content server gave it when the pack was made.
    std::optional<std::string> Answer(const std::string& uid) const;
    std::size_t MarkerCount() const;
    // Lowercase hex SHA-256 of the body: the ETag the server serves this pack under.
    const std::string& checksum() const;
    // What the index and the answers hold, for the memory budget.
    std::size_t MemoryBytes() const;

    struct Impl;
    explicit OfflinePack(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orbisto::bootstrap

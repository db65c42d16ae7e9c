// A vocabulary of binary words: a two-level tree of descriptor centres that maps a binary feature to
// a word number, so that pictures can be compared by the words they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recognition/feature_set.h"

// Supports: training from sample descriptors (deterministic for the same sample and seed), mapping
// descriptors to words, a stored form. Thread guarantees: immutable once made; const members are safe
// from any number of threads.
namespace orbisto::recognition {

using WordId = std::uint16_t;

class BinaryVocabulary {
public:
    static constexpr std::size_t kBytes = FeatureSet::kDescriptorBytes;

    // `branches` centres at the first level, `leaves` under each; at most 65536 words in all.
    static std::optional<BinaryVocabulary> Train(std::span<const std::uint8_t> descriptors, int branches, int leaves,
                                                 std::uint32_t seed);
    static std::optional<BinaryVocabulary> Deserialize(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> Serialize() const;

    std::size_t WordCount() const { return static_cast<std::size_t>(branches_) * static_cast<std::size_t>(leaves_); }
    std::size_t BranchCount() const { return static_cast<std::size_t>(branches_); }
    int BranchOf(WordId word) const { return word / leaves_; }
    WordId Word(const std::uint8_t* descriptor) const;
    // The word, and the first-level branch next nearest after the word's own.
    WordId Word(const std::uint8_t* descriptor, int* runner_up_branch) const;
    std::vector<WordId> Words(const FeatureSet& features) const;
    // Identifies the vocabulary in stored word lists: words made with another one are made again.
    std::string Fingerprint() const { return fingerprint_; }

private:
    BinaryVocabulary() = default;
    void Finish();

    int branches_ = 0;
    int leaves_ = 0;
    std::vector<std::uint8_t> top_;     // branches_ centres
    std::vector<std::uint8_t> bottom_;  // branches_ * leaves_ centres, grouped by branch
    std::string fingerprint_;
};

// The vocabulary trained on the project's own procedural pictures (once per process, about a second):
// for indexes that have no stored one.
std::shared_ptr<const BinaryVocabulary> BuiltinVocabulary();

}  // namespace orbisto::recognition

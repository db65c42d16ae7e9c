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
#include "recognition/hamming_kernels.h"

// Supports: training from sample descriptors (deterministic for the same sample and seed), mapping
// descriptors to words, a stored form. Thread guarantees: immutable once made; const members are safe
// from any number of threads.
namespace orbisto::recognition {

using WordId = std::uint16_t;

// Where a frame feature lies in the vocabulary: its word, the first-level branches next nearest after
// the word's own, and its nearest word in the second of them (a second guess near a border).
struct WordPlace {
    WordId word = 0;
    WordId second_word = 0;
    int runner_up_branch = 0;
    int third_branch = 0;
};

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
    // The nearest first-level branch but `first` and `second`.
    int ThirdBranch(const std::uint8_t* descriptor, int first, int second) const;
    // The nearest word under a given first-level branch (a second guess for a feature near a border).
    WordId NearestWordInBranch(const std::uint8_t* descriptor, int branch) const;
    // The nearest word under the word's own branch but the word itself (the word when the branch has one).
    WordId RunnerUpWordInBranch(const std::uint8_t* descriptor, WordId word) const;
    // All of the above at once, for the cost of one pass over the first level.
    WordPlace Place(const std::uint8_t* descriptor) const;
    std::vector<WordId> Words(const FeatureSet& features) const;
    // Identifies the vocabulary in stored word lists: words made with another one are made again.
    std::string Fingerprint() const { return fingerprint_; }

private:
    BinaryVocabulary() = default;
    void Finish();
    // The first-level distances of `descriptor`, into `scratch` when there are too many for the stack.
    template <class Use>
    auto WithBranchDistances(const std::uint8_t* descriptor, Use use) const;

    int branches_ = 0;
    int leaves_ = 0;
    std::vector<std::uint8_t> top_;     // branches_ centres
    std::vector<std::uint8_t> bottom_;  // branches_ * leaves_ centres, grouped by branch
    // The same centres laid out for the wide kernels: the first level, then each branch's leaves.
    DescriptorBlocks top_blocks_;
    std::vector<DescriptorBlocks> leaf_blocks_;
    std::string fingerprint_;
};

// The vocabulary shipped with the engine (recognition/data/vocabulary.bin, trained on natural
// photographs by scripts/build-vocabulary.sh): read once per process, never trained.
std::shared_ptr<const BinaryVocabulary> BuiltinVocabulary();

}  // namespace orbisto::recognition

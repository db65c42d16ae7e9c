// A vocabulary of binary words: a two-level tree of descriptor centres that maps a binary feature to
// a word number, so that pictures can be compared by the words they share.
#include "recognition/binary_vocabulary.h"

#include "recognition/descriptor_distance.h"
#include "recognition/popcount_dispatch.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <climits>
#include <cstring>
#include <random>

namespace orbisto::recognition {
namespace {

constexpr std::size_t kBytes = BinaryVocabulary::kBytes;
// Serialize copies this in the machine's own byte order, so a file made on a machine of the other
// byte order reads back as a different number and Deserialize refuses it.
constexpr std::uint32_t kMagic = 0x42564f31u;  // "BVO1"
// The most rounds the first level gets; ClusterBody stops sooner once no sample changes its
// centre.
constexpr int kIterations = 8;
// Leaves are many and their samples few: a spread pick of samples with one refinement is as good.
constexpr int kLeafIterations = 1;

static_assert(kBytes == FeatureSet::kDescriptorBytes, "the vocabulary holds feature descriptors");

[[gnu::always_inline]] inline int NearestBody(const std::uint8_t* d, const std::uint8_t* centres, int count) {
    int best = INT_MAX;
    int at = 0;
    for (int c = 0; c < count; ++c) {
        const int h = DescriptorDistance(d, centres + static_cast<std::size_t>(c) * kBytes);
        // Strictly less, so of equally near centres the lowest index wins; with no centres the
        // result is 0.
        if (h < best) {
            best = h;
            at = c;
        }
    }
    return at;
}
ORBISTO_POPCOUNT_KERNEL(int, Nearest, (const std::uint8_t* d, const std::uint8_t* centres, int count), (d, centres, count))

// k-majority clustering: assign every sample to its nearest centre, move each centre to the bitwise
// majority of its samples. Centres start at distinct samples spread by a farthest-first pick.
[[gnu::always_inline]] inline std::vector<std::uint8_t> ClusterBody(const std::vector<const std::uint8_t*>& samples, int k,
                                                                     int iterations, std::mt19937& rng) {
    std::vector<std::uint8_t> centres(static_cast<std::size_t>(k) * kBytes, 0);
    // A branch that no training sample fell into still needs its full set of centres, because
    // words are numbered by position. Random bytes fill it, and returning here also keeps the
    // modulo below from dividing by zero.
    if (samples.empty()) {
        for (auto& byte : centres) byte = static_cast<std::uint8_t>(rng());
        return centres;
    }
    // Farthest-first over a random subset keeps the start cheap and spread.
    std::vector<int> distance(samples.size(), INT_MAX);
    std::size_t pick = rng() % samples.size();
    for (int c = 0; c < k; ++c) {
        std::memcpy(&centres[static_cast<std::size_t>(c) * kBytes], samples[pick], kBytes);
        std::size_t farthest = 0;
        int far = -1;
        for (std::size_t s = 0; s < samples.size(); ++s) {
            // Holds each sample's distance to the nearest centre picked so far, so a round
            // compares the samples with the newest centre only.
            distance[s] =
                std::min(distance[s], DescriptorDistance(samples[s], &centres[static_cast<std::size_t>(c) * kBytes]));
            // A little randomness so that ties do not always go to the first sample.
            const int score = distance[s] * 4 + static_cast<int>(rng() & 3u);
            // The factor of four leaves room for the two random bits, so they settle ties but
            // never outweigh a real difference: distance 10 scores 40 to 43, distance 11 at least
            // 44.
            if (score > far) {
                far = score;
                farthest = s;
            }
        }
        // Once every sample has become a centre all distances are 0 and the random bits alone
        // decide, so with fewer samples than `k` some centres repeat.
        pick = farthest;
    }
    std::vector<int> owner(samples.size(), 0);
    // One counter for each bit of each centre: how many of its samples have that bit set.
    std::vector<int> ones(static_cast<std::size_t>(k) * kBytes * 8);
    std::vector<int> members(static_cast<std::size_t>(k));
    for (int iteration = 0; iteration < iterations; ++iteration) {
        bool moved = false;
        for (std::size_t s = 0; s < samples.size(); ++s) {
            const int c = Nearest(samples[s], centres.data(), k);
            moved = moved || c != owner[s];
            owner[s] = c;
        }
        // Unchanged owners would give the same majorities again. The first round must go on
        // regardless: owners start at 0, so with a single centre nothing seems to move, and
        // stopping there would return the picked sample instead of the majority.
        if (!moved && iteration > 0) break;
        std::fill(ones.begin(), ones.end(), 0);
        std::fill(members.begin(), members.end(), 0);
        for (std::size_t s = 0; s < samples.size(); ++s) {
            const auto c = static_cast<std::size_t>(owner[s]);
            ++members[c];
            int* counts = &ones[c * kBytes * 8];
            // Bit 10 is bit 2 of byte 1; the majority step below writes bits back in the same
            // order.
            for (std::size_t bit = 0; bit < kBytes * 8; ++bit) counts[bit] += (samples[s][bit >> 3] >> (bit & 7)) & 1;
        }
        for (int c = 0; c < k; ++c) {
            const int n = members[static_cast<std::size_t>(c)];
            if (n == 0) continue;  // an empty centre keeps its place
            std::uint8_t* centre = &centres[static_cast<std::size_t>(c) * kBytes];
            std::memset(centre, 0, kBytes);
            const int* counts = &ones[static_cast<std::size_t>(c) * kBytes * 8];
            for (std::size_t bit = 0; bit < kBytes * 8; ++bit) {
                // A strict majority: of 4 samples 3 must have the bit set, and a 2 to 2 split
                // leaves it 0.
                if (2 * counts[bit] > n)
                    centre[bit >> 3] = static_cast<std::uint8_t>(centre[bit >> 3] | (1u << (bit & 7)));
            }
        }
    }
    return centres;
}
ORBISTO_POPCOUNT_KERNEL(std::vector<std::uint8_t>, Cluster,
                        (const std::vector<const std::uint8_t*>& samples, int k, int iterations, std::mt19937& rng),
                        (samples, k, iterations, rng))

std::uint64_t Fnv1a(std::span<const std::uint8_t> bytes) {
    // Changing either constant changes every fingerprint, so word lists stored under the old one
    // would no longer match.
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

// Clusters all samples into branches, then the samples of each branch into its leaves. An empty
// sample is accepted and gives random centres.
std::optional<BinaryVocabulary> BinaryVocabulary::Train(std::span<const std::uint8_t> descriptors, int branches,
                                                        int leaves, std::uint32_t seed) {
    // The limit comes from the 16-bit WordId: 256 by 256 gives words 0 to 65535, while 256 by 257
    // would not fit.
    if (branches < 1 || leaves < 1 || static_cast<long>(branches) * leaves > 65536 ||
        descriptors.size() % kBytes != 0) {
        return std::nullopt;
    }
    // One generator runs through all the clusterings, so their order is part of the result: the
    // same seed with the steps rearranged gives another vocabulary.
    std::mt19937 rng(seed);
    std::vector<const std::uint8_t*> all;
    for (std::size_t at = 0; at < descriptors.size(); at += kBytes) all.push_back(descriptors.data() + at);
    BinaryVocabulary v;
    v.branches_ = branches;
    v.leaves_ = leaves;
    v.top_ = Cluster(all, branches, kIterations, rng);
    std::vector<std::vector<const std::uint8_t*>> groups(static_cast<std::size_t>(branches));
    // Searches the raw centres, as top_blocks_ stays empty until Finish.
    for (const auto* d : all) groups[static_cast<std::size_t>(Nearest(d, v.top_.data(), branches))].push_back(d);
    v.bottom_.reserve(static_cast<std::size_t>(branches) * static_cast<std::size_t>(leaves) * kBytes);
    for (const auto& group : groups) {
        const auto centres = Cluster(group, leaves, kLeafIterations, rng);
        // Appended in branch order, empty groups included, so that leaf `l` of branch `b` sits at
        // position b * leaves + l, which is its word number.
        v.bottom_.insert(v.bottom_.end(), centres.begin(), centres.end());
    }
    v.Finish();
    return v;
}

// Builds all that is derived from the two centre arrays. Lookups read only the block layouts, so
// whatever fills top_ and bottom_ must call this before the vocabulary is used.
void BinaryVocabulary::Finish() {
    top_blocks_ = DescriptorBlocks(top_);
    leaf_blocks_.clear();
    const std::size_t branch_bytes = static_cast<std::size_t>(leaves_) * kBytes;
    for (int b = 0; b < branches_; ++b) {
        leaf_blocks_.emplace_back(std::span(bottom_).subspan(static_cast<std::size_t>(b) * branch_bytes, branch_bytes));
    }
    const auto bytes = Serialize();
    // Sixteen hex digits, padded with zeros, and the terminator.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(Fnv1a(bytes)));
    fingerprint_ = text;
}

std::vector<std::uint8_t> BinaryVocabulary::Serialize() const {
    const std::uint32_t header[3] = {kMagic, static_cast<std::uint32_t>(branches_),
                                     static_cast<std::uint32_t>(leaves_)};
    // The layout is a 12-byte header, the branch centres, then the leaf centres: 2 branches of 3
    // leaves take 12 + 8 * kBytes bytes.
    std::vector<std::uint8_t> out(sizeof header + top_.size() + bottom_.size());
    std::memcpy(out.data(), header, sizeof header);
    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (!top_.empty()) std::memcpy(out.data() + sizeof header, top_.data(), top_.size());
    if (!bottom_.empty()) std::memcpy(out.data() + sizeof header + top_.size(), bottom_.data(), bottom_.size());
    return out;
}

std::optional<BinaryVocabulary> BinaryVocabulary::Deserialize(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12) return std::nullopt;
    std::uint32_t header[3];
    std::memcpy(header, bytes.data(), sizeof header);
    // Multiplied in 64 bits, since 65536 by 65536 would wrap to 0 in 32 bits and pass the limit.
    if (header[0] != kMagic || header[1] < 1 || header[2] < 1 || std::uint64_t{header[1]} * header[2] > 65536) {
        return std::nullopt;
    }
    const std::size_t top = std::size_t{header[1]} * kBytes;
    const std::size_t bottom = std::size_t{header[1]} * header[2] * kBytes;
    // The exact size is required, so Finish can cut every branch's slice without running past the
    // end.
    if (bytes.size() != 12 + top + bottom) return std::nullopt;
    BinaryVocabulary v;
    v.branches_ = static_cast<int>(header[1]);
    v.leaves_ = static_cast<int>(header[2]);
    v.top_.assign(bytes.begin() + 12, bytes.begin() + 12 + static_cast<std::ptrdiff_t>(top));
    v.bottom_.assign(bytes.begin() + 12 + static_cast<std::ptrdiff_t>(top), bytes.end());
    v.Finish();
    return v;
}

// The distances live in this call's own buffers, so `use` must not keep the pointer. The return
// type is deduced, so this definition has to stand above its callers.
template <class Use>
auto BinaryVocabulary::WithBranchDistances(const std::uint8_t* descriptor, Use use) const {
    constexpr std::size_t kOnStack = 256;
    std::array<std::uint16_t, kOnStack> near{};
    std::vector<std::uint16_t> far;
    std::uint16_t* d = near.data();
    if (top_blocks_.Count() > kOnStack) {
        far.resize(top_blocks_.Count());
        d = far.data();
    }
    top_blocks_.Distances(descriptor, d);
    return use(d);
}

namespace {

// The nearest of `count` distances but `skip_a` and `skip_b` (-1 for none): the first of equals.
int NearestBut(const std::uint16_t* d, int count, int skip_a, int skip_b) {
    int best = INT_MAX;
    int at = 0;
    for (int c = 0; c < count; ++c) {
        if (c == skip_a || c == skip_b) continue;
        if (d[c] < best) {
            best = d[c];
            at = c;
        }
    }
    // Still 0 when every candidate was skipped, so a caller may get back a skipped index.
    return at;
}

}  // namespace

int BinaryVocabulary::ThirdBranch(const std::uint8_t* descriptor, int first, int second) const {
    return WithBranchDistances(descriptor, [&](const std::uint16_t* d) { return NearestBut(d, branches_, first, second); });
}

// Goes through Place, so it also pays for the second word; `runner_up_branch` is written
// unconditionally and must not be null.
WordId BinaryVocabulary::Word(const std::uint8_t* descriptor, int* runner_up_branch) const {
    const WordPlace place = Place(descriptor);
    *runner_up_branch = place.runner_up_branch;
    return place.word;
}

WordId BinaryVocabulary::NearestWordInBranch(const std::uint8_t* descriptor, int branch) const {
    // With 10 leaves a branch, leaf 3 of branch 2 is word 23, and BranchOf gets back 23 / 10 = 2.
    // `branch` is not checked against the range.
    return static_cast<WordId>(branch * leaves_ + leaf_blocks_[static_cast<std::size_t>(branch)].Nearest(descriptor));
}

WordId BinaryVocabulary::RunnerUpWordInBranch(const std::uint8_t* descriptor, WordId word) const {
    const int branch = BranchOf(word);
    const auto& leaves = leaf_blocks_[static_cast<std::size_t>(branch)];
    // Called for every voting frame feature: a branch of the usual size needs no allocation.
    constexpr std::size_t kOnStack = 1024;
    std::array<std::uint16_t, kOnStack> near{};
    std::vector<std::uint16_t> far(leaves.Count() > kOnStack ? leaves.Count() : 0);
    std::uint16_t* d = far.empty() ? near.data() : far.data();
    leaves.Distances(descriptor, d);
    // The word's place within its branch: 23 - 2 * 10 = 3. Only this leaf is left out, so if
    // `word` is not the descriptor's nearest, the nearest itself may be returned.
    const int own = word - branch * leaves_;
    const int other = leaves_ > 1 ? NearestBut(d, leaves_, own, -1) : own;
    return static_cast<WordId>(branch * leaves_ + other);
}

WordId BinaryVocabulary::Word(const std::uint8_t* descriptor) const {
    // Only the leaves of the nearest branch are compared: with 256 by 256 words that is 512
    // distances instead of 65536. A nearer leaf under another branch is missed, which is why Place
    // offers a second word.
    return NearestWordInBranch(descriptor, top_blocks_.Nearest(descriptor));
}

// With one branch the runner-up and third are that branch too, as a search over the others finds none.
WordPlace BinaryVocabulary::Place(const std::uint8_t* descriptor) const {
    WordPlace place;
    int branch = 0;
    WithBranchDistances(descriptor, [&](const std::uint16_t* d) {
        branch = NearestBut(d, branches_, -1, -1);
        place.runner_up_branch = branches_ > 1 ? NearestBut(d, branches_, branch, -1) : 0;
        // Needs both results above. With two branches nothing is left to choose, and the result is
        // 0, one of the two already named.
        place.third_branch = NearestBut(d, branches_, branch, place.runner_up_branch);
        return 0;
    });
    place.word = NearestWordInBranch(descriptor, branch);
    // With a single branch this repeats the word itself.
    place.second_word = NearestWordInBranch(descriptor, place.runner_up_branch);
    return place;
}

std::vector<WordId> BinaryVocabulary::Words(const FeatureSet& features) const {
    std::vector<WordId> out;
    out.reserve(features.Count());
    // Stops at the first feature whose descriptor is incomplete, so the list can be shorter than
    // Count(): 3 features with bytes for only 2 give 2 words. Word `i` belongs to feature `i`.
    for (std::size_t i = 0; i < features.Count() && (i + 1) * kBytes <= features.descriptors.size(); ++i) {
        out.push_back(Word(&features.descriptors[i * kBytes]));
    }
    return out;
}

}  // namespace orbisto::recognition

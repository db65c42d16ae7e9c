// How the index's votes rank targets before verification: words shared by far too many targets give
// none, and the shortlist can rank by the votes that agree on the turn between frame and target.
// Small made-up feature sets over a small vocabulary, so that each case shows its one effect.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "recognition/binary_vocabulary.h"
#include "recognition/recognition_index.h"

#include "support/random_descriptors.h"

namespace rec = orbisto::recognition;

namespace {

constexpr std::size_t kBytes = rec::FeatureSet::kDescriptorBytes;

using orbisto::testing::RandomDescriptors;

std::shared_ptr<const rec::BinaryVocabulary> SmallVocabulary() {
    static const auto v = std::make_shared<const rec::BinaryVocabulary>(
        *rec::BinaryVocabulary::Train(RandomDescriptors(4000, 21), 4, 8, 3));
    return v;
}

struct Feature {
    const std::uint8_t* descriptor;
    float angle;
};

rec::FeatureSet Features(const std::vector<Feature>& features) {
    rec::FeatureSet f;
    f.image_width = 400;
    f.image_height = 300;
    for (std::size_t i = 0; i < features.size(); ++i) {
        f.points.push_back({static_cast<float>(10 + 7 * (i % 50)), static_cast<float>(10 + 5 * (i / 50)), 31.0f,
                            features[i].angle, 1.0f, 0});
        f.descriptors.insert(f.descriptors.end(), features[i].descriptor, features[i].descriptor + kBytes);
    }
    return f;
}

std::vector<std::string> Ranking(const rec::RecognitionIndex& index, const rec::FeatureSet& frame) {
    std::vector<std::size_t> slots;
    (void)index.QueryFeatures(frame, 1.0, &slots);
    std::vector<std::string> uids;
    for (std::size_t s : slots) uids.push_back(index.Target(s).uid);
    return uids;
}

}  // namespace

// 300 targets share one word; one target holds a word of its own. Beyond the limit the crowded word
// gives no votes at all, and the rare word still does; without a limit both do. In a small index no
// word is a stop word, however far above the mean its list is.
TEST(IndexVotes, AWordFiledFarAboveTheMeanGivesNoVotes) {
    const auto v = SmallVocabulary();
    const auto d = RandomDescriptors(64, 5);
    const std::uint8_t* crowded = &d[0];
    const std::uint8_t* rare = nullptr;
    for (std::size_t i = 1; i < 64 && rare == nullptr; ++i) {
        if (v->Word(&d[i * kBytes]) != v->Word(crowded)) rare = &d[i * kBytes];
    }
    ASSERT_NE(rare, nullptr);
    const auto frame = Features({{crowded, 0.0f}, {rare, 0.0f}});
    struct Case {
        int crowd;
        double factor;
        bool crowd_votes;
    };
    // 301 postings over 32 words: the crowded word holds about 30 times the mean.
    for (const Case c : {Case{300, 0.0, true}, Case{300, 4.0, false}, Case{300, 40.0, true}, Case{200, 4.0, true}}) {
        SCOPED_TRACE(testing::Message() << c.crowd << " sharing, factor " << c.factor);
        rec::IndexOptions options;
        options.stop_word_factor = c.factor;
        rec::RecognitionIndex index(options, v);
        for (int t = 0; t < c.crowd; ++t) index.Add({"crowd-" + std::to_string(t), "", ""}, Features({{crowded, 0.0f}}));
        index.Add({"rare", "", ""}, Features({{rare, 0.0f}}));
        const auto ranking = Ranking(index, frame);
        EXPECT_EQ(ranking.size(), c.crowd_votes ? static_cast<std::size_t>(c.crowd) + 1 : 1u);
        EXPECT_NE(std::find(ranking.begin(), ranking.end(), "rare"), ranking.end());
    }
}

// Target "steady" matches six frame features, all turned by the same angle; target "scattered"
// matches ten, each turned by another angle. Ranked by all votes the scattered one leads; ranked by
// the votes agreeing on a turn the steady one does. One target is shortlisted, so the order is the
// votes' alone, before any re-ranking.
TEST(IndexVotes, TheShortlistCanRankByVotesAgreeingOnTheTurn) {
    const auto v = SmallVocabulary();
    const auto d = RandomDescriptors(10, 8);
    std::vector<Feature> frame_features;
    std::vector<Feature> steady;
    std::vector<Feature> scattered;
    for (std::size_t i = 0; i < 10; ++i) {
        const std::uint8_t* at = &d[i * kBytes];
        frame_features.push_back({at, 100.0f});
        if (i < 6) steady.push_back({at, 70.0f});
        scattered.push_back({at, static_cast<float>(i) * 36.0f});
    }
    const auto frame = Features(frame_features);
    for (bool by_turn : {false, true}) {
        SCOPED_TRACE(by_turn);
        rec::IndexOptions options;
        options.shortlist = 1;
        options.max_candidates = 1;
        options.shortlist_by_turn = by_turn;
        rec::RecognitionIndex index(options, v);
        index.Add({"steady", "", ""}, Features(steady));
        index.Add({"scattered", "", ""}, Features(scattered));
        const auto ranking = Ranking(index, frame);
        ASSERT_EQ(ranking.size(), 2u);
        EXPECT_EQ(ranking[0], by_turn ? "steady" : "scattered");
    }
}

// Options changed on a filled index apply to the next query.
TEST(IndexVotes, ChangedQueryOptionsApplyToTheNextQuery) {
    const auto v = SmallVocabulary();
    const auto d = RandomDescriptors(1, 9);
    rec::IndexOptions unlimited;
    unlimited.stop_word_factor = 0.0;
    rec::RecognitionIndex index(unlimited, v);
    for (int t = 0; t < 300; ++t) index.Add({"crowd-" + std::to_string(t), "", ""}, Features({{&d[0], 0.0f}}));
    const auto frame = Features({{&d[0], 0.0f}});
    EXPECT_EQ(Ranking(index, frame).size(), 300u);
    rec::IndexOptions limited;
    limited.stop_word_factor = 2.0;
    index.SetOptions(limited);
    EXPECT_TRUE(Ranking(index, frame).empty());
}

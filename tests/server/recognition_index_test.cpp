// The recognition index as it lives in a server: targets added and removed while queries run, the
// look-alike check, and the features it is given (degenerate pictures, the marker selection).
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

#include "recognition/binary_vocabulary.h"
#include "recognition/feature_extractor.h"
#include "recognition/popcount_dispatch.h"
#include "recognition/recognition_index.h"
#include "server/intake/marker_content.h"
#include "server/intake/marker_registry.h"
#include "server/store/database.h"
#include "server_fixture.h"
#include "server/demo_content/camera_view.h"
#include "server/demo_content/marker_art.h"

namespace orbisto::server::testing {
namespace {

recognition::FeatureSet MarkerFeatures(int picture) {
    std::string error;
    auto f =
        recognition::ExtractFeatures(demo::MakeMarkerPng(picture, kPictureWidth, kPictureHeight), recognition::MarkerExtractOptions(), &error);
    EXPECT_TRUE(f) << error;
    return f ? *f : recognition::FeatureSet{};
}

std::vector<std::uint8_t> ViewOf(int picture, int seed) {
    demo::ViewParams p;
    p.rotation_deg = 25.0 * seed;
    p.background_seed = seed;
    auto shot = demo::MakeCameraView(demo::MakeMarkerPng(picture, kPictureWidth, kPictureHeight), p);
    EXPECT_TRUE(shot);
    return shot ? shot->encoded : std::vector<std::uint8_t>{};
}

std::vector<std::string> FoundUids(const recognition::RecognitionIndex& index, const std::vector<std::uint8_t>& frame) {
    std::vector<std::string> out;
    for (const auto& m : index.Query(frame).matches) out.push_back(index.Target(m.target).uid);
    return out;
}

TEST(RecognitionIndexChanges, AddRemoveAndReplaceTakeEffectAtOnce) {
    recognition::RecognitionIndex index;
    for (int m = 0; m < 3; ++m) index.Add({"uid-" + std::to_string(m), "poster", {}}, MarkerFeatures(200 + m));
    EXPECT_EQ(index.Size(), 3u);
    EXPECT_EQ(FoundUids(index, ViewOf(201, 1)), std::vector<std::string>{"uid-1"});

    EXPECT_TRUE(index.Remove("uid-1"));
    EXPECT_FALSE(index.Remove("uid-1")) << "a second removal finds nothing";
    EXPECT_FALSE(index.Contains("uid-1"));
    EXPECT_EQ(index.Size(), 2u);
    EXPECT_TRUE(FoundUids(index, ViewOf(201, 2)).empty());
    EXPECT_EQ(FoundUids(index, ViewOf(202, 3)), std::vector<std::string>{"uid-2"}) << "the others stay";

    // The same uid again with another picture: the new picture is found, the old one no more.
    index.Add({"uid-2", "poster", {}}, MarkerFeatures(201));
    EXPECT_EQ(index.Size(), 2u);
    EXPECT_EQ(FoundUids(index, ViewOf(201, 4)), std::vector<std::string>{"uid-2"});
    EXPECT_TRUE(FoundUids(index, ViewOf(202, 5)).empty());
}

TEST(RecognitionIndexChanges, QueriesRunWhileTargetsComeAndGo) {
    recognition::RecognitionIndex index;
    index.Add({"steady", "poster", {}}, MarkerFeatures(210));
    const auto frame = ViewOf(210, 1);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const auto found = FoundUids(index, frame);
            if (found != std::vector<std::string>{"steady"}) ++wrong;
        }
    });
    for (int round = 0; round < 6; ++round) {
        index.Add({"churn-" + std::to_string(round), "poster", {}}, MarkerFeatures(220 + round));
        if (round % 2 == 1) index.Remove("churn-" + std::to_string(round - 1));
    }
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(index.Size(), 4u);
}

TEST(RecognitionIndexChanges, StoredWordsAreUsedAndWrongOnesRemade) {
    recognition::RecognitionIndex index;
    const recognition::FeatureSet f = MarkerFeatures(230);
    // Words of the wrong length are remade from the descriptors rather than trusted.
    index.Add({"short-words", "poster", {}}, f, std::vector<recognition::WordId>(3, 0));
    index.Add({"own-words", "poster", {}}, MarkerFeatures(231), index.Vocabulary().Words(MarkerFeatures(231)));
    EXPECT_EQ(FoundUids(index, ViewOf(230, 1)), std::vector<std::string>{"short-words"});
    EXPECT_EQ(FoundUids(index, ViewOf(231, 2)), std::vector<std::string>{"own-words"});
}

TEST(RecognitionIndexChanges, LookAlikesAreRegisteredPicturesFoundInTheNewOne) {
    recognition::RecognitionIndex index;
    index.Add({"poster", "poster", {}}, MarkerFeatures(240));
    // A new marker that shows the registered one inside it (a poster photographed on a wall).
    const auto wall = ViewOf(240, 3);
    std::string error;
    const auto holding = recognition::ExtractFeatures(wall, recognition::MarkerExtractOptions(), &error);
    ASSERT_TRUE(holding) << error;
    const auto found = index.LookAlikes(*holding);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(index.Target(found[0].target).uid, "poster");
    EXPECT_TRUE(index.LookAlikes(MarkerFeatures(241)).empty()) << "an unrelated picture is no look-alike";
}

// The ranking a query reports for measuring is the one it verified from: with one candidate verified, the
// found target is the first ranked; every voted target is listed once; asking for it changes no answer.
TEST(RecognitionIndexChanges, TheReportedRankingIsTheOneVerifiedFrom) {
    recognition::IndexOptions one;
    one.max_candidates = 1;
    recognition::RecognitionIndex index(one);
    for (int m = 0; m < 6; ++m) index.Add({"uid-" + std::to_string(m), "poster", {}}, MarkerFeatures(300 + m));
    for (int m = 0; m < 6; m += 2) {
        SCOPED_TRACE(m);
        const auto frame = ViewOf(300 + m, m + 1);
        std::vector<std::size_t> ranking;
        const auto ranked = index.Query(frame, &ranking);
        const auto plain = index.Query(frame);
        ASSERT_EQ(ranked.matches.size(), plain.matches.size());
        ASSERT_EQ(ranked.matches.size(), 1u);
        EXPECT_EQ(ranked.matches[0].target, plain.matches[0].target);
        ASSERT_FALSE(ranking.empty());
        EXPECT_EQ(ranking[0], ranked.matches[0].target);
        EXPECT_EQ(index.Target(ranking[0]).uid, "uid-" + std::to_string(m));
        auto sorted = ranking;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a target listed twice";
        EXPECT_LE(ranking.size(), index.Size());
        // The votes' bit counts, run on the baseline build, rank alike.
        std::vector<std::size_t> baseline;
        recognition::ForceBaselinePopcount(true);
        (void)index.Query(frame, &baseline);
        recognition::ForceBaselinePopcount(false);
        EXPECT_EQ(baseline, ranking);
    }
}

TEST(RecognitionIndexChanges, VocabularyRoundTripsAndRefusesDamage) {
    const auto& builtin = *recognition::BuiltinVocabulary();
    auto bytes = builtin.Serialize();
    auto back = recognition::BinaryVocabulary::Deserialize(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Fingerprint(), builtin.Fingerprint());
    const recognition::FeatureSet f = MarkerFeatures(250);
    EXPECT_EQ(back->Words(f), builtin.Words(f));
    bytes.pop_back();
    EXPECT_FALSE(recognition::BinaryVocabulary::Deserialize(bytes)) << "truncated";
    EXPECT_FALSE(recognition::BinaryVocabulary::Deserialize(std::vector<std::uint8_t>(12, 0))) << "no header";
}

std::vector<std::uint8_t> Png(int width, int height, bool textured) {
    cv::Mat img(height, width, CV_8UC1, cv::Scalar(128));
    if (textured) cv::randu(img, 0, 255);
    std::vector<std::uint8_t> out;
    cv::imencode(".png", img, out);
    return out;
}

TEST(FeatureExtraction, DegenerateSizesAreAnErrorNeverAnAbort) {
    const struct {
        int width;
        int height;
        bool error;
    } cases[] = {
        {2000, 1, true},   {1, 2000, true}, {65472, 41, true}, {41, 65472, true},  // strips
        {3000, 64, false},  // long but a picture: downscaled to 640x14, no features
        {24, 24, false},    // tiny: a valid, empty set
        {1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto png = Png(c.width, c.height, true);
        for (const auto& options : {recognition::MarkerExtractOptions(), recognition::QueryExtractOptions()}) {
            std::string error;
            const auto f = recognition::ExtractFeatures(png, options, &error);
            EXPECT_EQ(!f, c.error) << error;
            if (c.error) {
                EXPECT_NE(error.find("degenerate image size"), std::string::npos) << error;
            }
        }
    }
    recognition::RecognitionIndex index;
    const auto result = index.Query(Png(2000, 1, true));
    EXPECT_EQ(result.error, recognition::QueryError::BadSize);
    EXPECT_TRUE(result.matches.empty());
}

// The scale back to the picture maps both sides, also for a narrow one whose short side rounds coarsely
// (96x1088 shrinks to 56x640: a scale from the width alone put the height 9 px off).
TEST(FeatureExtraction, TheScaleBackMapsBothSidesOfTheDecodedPicture) {
    for (const auto& [width, height] : {std::pair{96, 1088}, std::pair{1088, 96}, std::pair{1280, 720}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        for (const auto& options : {recognition::MarkerExtractOptions(), recognition::QueryExtractOptions()}) {
            std::string error;
            double scale = 0.0;
            const auto f = recognition::ExtractFeatures(Png(width, height, true), options, &error, &scale);
            ASSERT_TRUE(f) << error;
            EXPECT_NEAR(f->image_width * scale, width, scale + 1.0);
            EXPECT_NEAR(f->image_height * scale, height, scale + 1.0);
        }
    }
}

TEST(FeatureExtraction, MarkerFeaturesSpanEveryScaleAndStayOffFlatParts) {
    // Texture on the left half only; the right half is flat grey.
    cv::Mat img(360, 480, CV_8UC1, cv::Scalar(128));
    cv::Mat left = img(cv::Rect(0, 0, 240, 360));
    cv::randu(left, 0, 255);
    cv::GaussianBlur(left, left, cv::Size(0, 0), 1.2);
    std::vector<std::uint8_t> png;
    cv::imencode(".png", img, png);
    std::string error;
    const auto f = recognition::ExtractFeatures(png, recognition::MarkerExtractOptions(), &error);
    ASSERT_TRUE(f) << error;
    ASSERT_GT(f->Count(), 200u);
    std::size_t coarse = 0;
    std::size_t on_flat = 0;
    for (const auto& p : f->points) {
        coarse += p.octave >= 3 ? 1 : 0;
        // Patches reach 31 px (times the level's scale) across the border; beyond that all is flat.
        on_flat += p.x > 240 + p.size ? 1 : 0;
    }
    EXPECT_GT(coarse, f->Count() / 8) << "coarse levels keep a share, for markers seen small";
    EXPECT_EQ(on_flat, 0u);
}

TEST(StoreMigration, ADatabaseWithoutWordsGainsThemAndServes) {
    DataDirFixture data;
    const std::string uid = data.AddModelMarker("Old poster", 260);
    {
        // As a database from before the words were kept.
        std::string error;
        auto db = Database::Open(data.Dir().Database(), false, &error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(
            db->ExecuteScript("DROP TABLE marker_words; DROP TABLE recognition_vocabulary; "
                              "UPDATE meta SET value = '2' WHERE key = 'schema_version';",
                              &error))
            << error;
    }
    {
        RunningServer server(data.Dir());
        EXPECT_EQ(server.Server().IndexedTargets(), 1u);
    }
    auto store = data.OpenStore();
    std::string error;
    int with_words = 0;
    ASSERT_TRUE(store.ForEachMarkerWords(
        recognition::BuiltinVocabulary()->Fingerprint(),
        [&](const std::string& u, std::vector<std::uint16_t>&& words) {
            EXPECT_EQ(u, uid);
            EXPECT_FALSE(words.empty());
            ++with_words;
        },
        &error))
        << error;
    EXPECT_EQ(with_words, 1) << "the words made at start are kept for the next one";
    const auto look_alikes = FindLookAlikes(store, ViewOf(260, 2), &error);
    ASSERT_TRUE(look_alikes) << error;
    ASSERT_EQ(look_alikes->size(), 1u);
    EXPECT_EQ(look_alikes->at(0).uid, uid);
}

std::vector<std::string> LookAlikeUids(Store& store, const std::vector<std::uint8_t>& picture) {
    std::string error;
    const auto found = FindLookAlikes(store, picture, &error);
    EXPECT_TRUE(found) << error;
    std::vector<std::string> out;
    for (const auto& l : found.value_or(std::vector<LookAlike>{})) out.push_back(l.uid);
    return out;
}

std::int64_t PostingRows(const DataDir& dir) {
    std::string error;
    auto db = Database::Open(dir.Database(), false, &error);
    EXPECT_TRUE(db) << error;
    if (!db) return -1;
    auto stmt = db->Prepare("SELECT COUNT(*) FROM marker_word_postings", &error);
    EXPECT_TRUE(stmt && stmt->Next() == Statement::Step::Row) << error;
    return stmt ? stmt->Int(0) : -1;
}

// The look-alike check finds its candidates through the word postings: they follow edits and removals
// (nothing left behind), and a database from before them gets them filled when it is upgraded.
TEST(StoreMigration, LookAlikePostingsFollowEditsRemovalsAndUpgrades) {
    DataDirFixture data;
    const std::string a = data.AddModelMarker("A", 270);
    const std::string b = data.AddModelMarker("B", 271);
    {
        auto store = data.OpenStore();
        EXPECT_EQ(LookAlikeUids(store, ViewOf(270, 1)), std::vector<std::string>{a});
    }
    ASSERT_GT(PostingRows(data.Dir()), 0);
    {
        // As a database from before the postings: the words are there, the postings not.
        std::string error;
        auto db = Database::Open(data.Dir().Database(), false, &error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(db->ExecuteScript("DROP TABLE marker_word_postings; "
                                      "UPDATE meta SET value = '5' WHERE key = 'schema_version';",
                                      &error))
            << error;
    }
    auto store = data.OpenStore();
    EXPECT_EQ(LookAlikeUids(store, ViewOf(271, 2)), std::vector<std::string>{b}) << "filled at the upgrade";

    // A's picture replaced: the old one is no look-alike of it any more, the new one is.
    std::string error;
    const auto record = store.FindMarker(a, &error);
    ASSERT_TRUE(record) << error;
    const recognition::FeatureSet fresh = MarkerFeatures(272);
    ASSERT_TRUE(store.UpdateMarker(*record, &fresh, nullptr, &error)) << error;
    const auto vocabulary = StoredVocabulary(store, &error);
    ASSERT_TRUE(vocabulary) << error;
    ASSERT_TRUE(store.SaveMarkerWords(a, vocabulary->Fingerprint(), vocabulary->Words(fresh), &error)) << error;
    EXPECT_TRUE(LookAlikeUids(store, ViewOf(270, 3)).empty());
    EXPECT_EQ(LookAlikeUids(store, ViewOf(272, 4)), std::vector<std::string>{a});

    ASSERT_TRUE(store.RemoveMarker(a, &error)) << error;
    EXPECT_TRUE(LookAlikeUids(store, ViewOf(272, 5)).empty());
    ASSERT_TRUE(store.RemoveMarker(b, &error)) << error;
    EXPECT_EQ(PostingRows(data.Dir()), 0) << "no posting outlives its marker's words";
}

// An import keeps the word rows it read in memory: they follow what its own Store writes (add, replace,
// remove) and are dropped when another connection commits, so that every check answers as from the
// database.
TEST(StoreWordRows, KeptInMemoryTheyFollowThisStoresWritesAndOtherConnections) {
    DataDirFixture data;
    const std::string a = data.AddModelMarker("A", 270);
    auto store = data.OpenStore();
    store.KeepWordRowsInMemory();
    EXPECT_EQ(LookAlikeUids(store, ViewOf(270, 1)), std::vector<std::string>{a});

    // Another connection registers B after this one has read B's words.
    EXPECT_TRUE(LookAlikeUids(store, ViewOf(271, 2)).empty());
    const std::string b = data.AddModelMarker("B", 271);
    EXPECT_EQ(LookAlikeUids(store, ViewOf(271, 2)), std::vector<std::string>{b});

    // This Store registers C after reading C's words, then replaces its picture, then removes it.
    EXPECT_TRUE(LookAlikeUids(store, ViewOf(272, 3)).empty());
    std::string error;
    const auto vocabulary = StoredVocabulary(store, &error);
    ASSERT_TRUE(vocabulary) << error;
    MarkerRecord c;
    c.uid = "marker-c";
    c.name = "C";
    c.kind = ContentKind::Model;
    c.image_file = "marker-c.png";
    const recognition::FeatureSet first = MarkerFeatures(272);
    ASSERT_TRUE(store.AddMarker(c, first, &error)) << error;
    ASSERT_TRUE(store.SaveMarkerWords(c.uid, vocabulary->Fingerprint(), vocabulary->Words(first), &error)) << error;
    EXPECT_EQ(LookAlikeUids(store, ViewOf(272, 3)), std::vector<std::string>{c.uid});
    EXPECT_TRUE(LookAlikeUids(store, ViewOf(273, 4)).empty());
    const recognition::FeatureSet second = MarkerFeatures(273);
    ASSERT_TRUE(store.UpdateMarker(c, &second, nullptr, &error)) << error;
    ASSERT_TRUE(store.SaveMarkerWords(c.uid, vocabulary->Fingerprint(), vocabulary->Words(second), &error)) << error;
    EXPECT_EQ(LookAlikeUids(store, ViewOf(273, 4)), std::vector<std::string>{c.uid});
    ASSERT_TRUE(store.RemoveMarker(c.uid, &error)) << error;
    EXPECT_TRUE(LookAlikeUids(store, ViewOf(273, 4)).empty());
    EXPECT_EQ(LookAlikeUids(store, ViewOf(271, 5)), std::vector<std::string>{b});
}

}  // namespace
}  // namespace orbisto::server::testing

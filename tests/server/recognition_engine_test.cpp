// What the recognition engine must hold beyond a handful of markers: the true marker kept among
// thousands of targets that share its words, far markers in a large frame, views that show only the
// detailed part of a marker, and the vocabulary a database was made with giving way to the built-in one.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <random>

#include "recognition/binary_vocabulary.h"
#include "recognition/feature_extractor.h"
#include "recognition/recognition_index.h"
#include "server/demo_content/camera_view.h"
#include "server/demo_content/marker_art.h"
#include "server/intake/marker_content.h"
#include "server_fixture.h"

namespace orbisto::server::testing {
namespace {

// Extracts with the marker options unless told otherwise, so a caller that searches a frame has to
// pass the query options itself. A failure is recorded with EXPECT, since a fatal assertion cannot
// be used in a function that returns a value; the test then goes on with an empty set.
recognition::FeatureSet Features(const std::vector<std::uint8_t>& picture,
                                 const recognition::ExtractOptions& options = recognition::MarkerExtractOptions()) {
    std::string error;
    auto f = recognition::ExtractFeatures(picture, options, &error);
    EXPECT_TRUE(f) << error;
    return f ? *f : recognition::FeatureSet{};
}

// Lists the uids in the order of the matches. Comparing the list with a one-element vector
// therefore demands the right marker and no second one beside it. The result's error is not read,
// so an empty list does not tell a failed query from one that found nothing.
std::vector<std::string> FoundUids(const recognition::RecognitionIndex& index, const std::vector<std::uint8_t>& frame) {
    std::vector<std::string> out;
    // The loop binds to a member of the returned temporary, which keeps the whole result alive
    // until the loop ends.
    for (const auto& m : index.Query(frame).matches) out.push_back(index.Target(m.target).uid);
    return out;
}

// Targets made of the features of other camera views (other pictures on the same kinds of background)
// at random places: each shares many words with any frame, as most of a large index does, and none
// is in view.
void AddDecoys(recognition::RecognitionIndex& index, int first, int count) {
    // Points and descriptors run in parallel: the point at position i owns the 32 descriptor bytes
    // starting at i * 32. Both are appended together for each view to keep that true.
    recognition::FeatureSet pool;
    for (int p = 0; p < 12; ++p) {
        demo::ViewParams view;
        view.coverage = 0.3;
        view.background_seed = 300 + p;
        const auto shot = demo::MakeCameraView(demo::MakeNonMarkerPng(9000 + p, 480, 360), view);
        // A fatal assertion leaves only this helper, not the test that called it. The caller would
        // go on with an index that lacks these decoys.
        ASSERT_TRUE(shot);
        const auto f = Features(shot->encoded, recognition::QueryExtractOptions());
        pool.points.insert(pool.points.end(), f.points.begin(), f.points.end());
        pool.descriptors.insert(pool.descriptors.end(), f.descriptors.begin(), f.descriptors.end());
    }
    // Words are looked up once for the whole pool and copied per decoy below, which spares a
    // lookup for each of the thousands of decoys. They come from this index's own vocabulary, so
    // they are valid only for this index or one that shares it.
    const auto pool_words = index.Vocabulary().Words(pool);
    // The seed depends on the first number alone: the calls with 0 and 1500 draw different decoys,
    // while two indexes filled from the same number get the same ones and stay comparable.
    std::mt19937 rng(static_cast<std::uint32_t>(first + 5));
    std::uniform_real_distribution<float> where(0.0f, 480.0f);
    for (int d = first; d < first + count; ++d) {
        recognition::FeatureSet decoy;
        decoy.image_width = 480;
        decoy.image_height = 360;
        std::vector<recognition::WordId> words;
        for (int k = 0; k < 600; ++k) {
            // Drawn with replacement, so a decoy may hold one pool feature more than once. The
            // remainder needs a pool that is not empty.
            const std::size_t from = rng() % pool.Count();
            recognition::FeaturePoint p = pool.points[from];
            // The descriptor and its word stay real but the place is random, so a decoy gathers
            // votes without an arrangement that fits a view. Scaling y by 0.75 turns the range of
            // 480 into 360 and keeps the point within the decoy's stated size.
            p.x = where(rng);
            p.y = where(rng) * 0.75f;
            decoy.points.push_back(p);
            // Copies one descriptor of 32 bytes: feature 3 of the pool takes bytes 96 up to, but
            // not including, 128.
            decoy.descriptors.insert(decoy.descriptors.end(),
                                     pool.descriptors.begin() + static_cast<std::ptrdiff_t>(from * 32),
                                     pool.descriptors.begin() + static_cast<std::ptrdiff_t>((from + 1) * 32));
            // Words must follow the order and number of the points; an index given a list of the
            // wrong length makes the words again from the descriptors.
            words.push_back(pool_words[from]);
        }
        // The uid carries the running number, so calls with separate ranges never collide. Adding
        // a uid that is already present would replace that target and leave the index smaller than
        // intended.
        index.Add({"decoy-" + std::to_string(d), "decoy", {}}, std::move(decoy), std::move(words));
    }
}

TEST(RecognitionAtScale, TheTrueMarkerIsFoundAmongThousandsOfTargetsSharingItsWords) {
    recognition::RecognitionIndex index;
    constexpr int kMarkers = 6;
    // Half of the decoys go in before the markers and half after, so the markers are neither the
    // first nor the last targets added.
    AddDecoys(index, 0, 1500);
    for (int m = 0; m < kMarkers; ++m) index.Add({"uid-" + std::to_string(m), "poster", {}}, Features(demo::MakeMarkerPng(500 + m, kPictureWidth, kPictureHeight)));
    AddDecoys(index, 1500, 1500);
    // Expects 3006 targets. This also stops the test when a decoy call ended early or a uid was
    // used twice, either of which would make the search easier than meant.
    ASSERT_EQ(index.Size(), 3000u + kMarkers);
    for (int m = 0; m < kMarkers; ++m) {
        demo::ViewParams p;
        // Far and tilted: few of the frame's features lie on the marker.
        p.coverage = 0.36;
        p.rotation_deg = 40.0 * m;
        p.tilt_deg = 25;
        p.background_seed = 70 + m;
        const auto shot = demo::MakeCameraView(demo::MakeMarkerPng(500 + m, kPictureWidth, kPictureHeight), p);
        ASSERT_TRUE(shot);
        EXPECT_EQ(FoundUids(index, shot->encoded), std::vector<std::string>{"uid-" + std::to_string(m)}) << "marker " << m;
    }
}

TEST(RecognitionAtScale, AFarMarkerInALargeFrameIsFound) {
    recognition::RecognitionIndex index;
    for (int m = 0; m < 4; ++m) index.Add({"uid-" + std::to_string(m), "poster", {}}, Features(demo::MakeMarkerPng(520 + m, kPictureWidth, kPictureHeight)));
    // 1280x720, the marker's longer side 12 % of the frame's width (150 px), anywhere in it.
    const struct {
        double offset_x;
        double offset_y;
        double rotation;
    } cases[] = {{0.0, 0.0, 0.0}, {-0.35, 0.3, 30.0}, {0.3, -0.3, -60.0}};
    // Incremented before use and never reset, so the twelve views get backgrounds 81 to 92 and no
    // two share one.
    int seed = 0;
    for (const auto& c : cases) {
        for (int m = 0; m < 4; ++m) {
            demo::ViewParams p;
            p.frame_width = 1280;
            p.frame_height = 720;
            // Turns a share of the frame's width into a share of its height: 0.12 * 1280 / 720 is
            // about 0.213, and 0.213 of 720 is the same 154 px as 0.12 of 1280.
            p.coverage = 0.12 * 1280.0 / 720.0;
            p.offset_x = c.offset_x;
            p.offset_y = c.offset_y;
            p.rotation_deg = c.rotation;
            p.background_seed = 80 + ++seed;
            const auto shot = demo::MakeCameraView(demo::MakeMarkerPng(520 + m, kPictureWidth, kPictureHeight), p);
            ASSERT_TRUE(shot);
            EXPECT_EQ(FoundUids(index, shot->encoded), std::vector<std::string>{"uid-" + std::to_string(m)})
                << "marker " << m << " at " << c.offset_x << ", " << c.offset_y;
        }
    }
}

// A marker a tenth of the frame wide meets the frame's finest level at its own coarsest, where the
// detector's border leaves little; the coarse pass over a deeper pyramid with a narrow border bridges it.
TEST(RecognitionAtScale, AMarkerATenthOfTheFrameWideIsFoundThroughItsCoarseFeatures) {
    recognition::ExtractOptions fine_only = recognition::MarkerExtractOptions();
    // Zero turns the coarse pass off and leaves the other marker options as they are, the
    // simulated oblique looks included.
    fine_only.coarse_features = 0;
    recognition::RecognitionIndex with_coarse;
    recognition::RecognitionIndex without;
    constexpr int kMarkers = 4;
    for (int m = 0; m < kMarkers; ++m) {
        const auto picture = demo::MakeMarkerPng(600 + m, 480, 360);
        // Both indexes get the same picture under the same uid, so a difference in their answers
        // can come only from the coarse features. The frames are searched alike for both.
        with_coarse.Add({"uid-" + std::to_string(m), "poster", {}}, Features(picture));
        without.Add({"uid-" + std::to_string(m), "poster", {}}, Features(picture, fine_only));
    }
    const struct {
        double width;  // the marker's longer side as a share of the frame's width
        double offset_x;
        double rotation;
    } cases[] = {{0.10, 0.0, 0.0}, {0.10, -0.3, 35.0}, {0.09, 0.25, -20.0}, {0.11, 0.1, 80.0}};
    int found_with = 0;
    int found_without = 0;
    int seed = 0;
    for (const auto& c : cases) {
        for (int m = 0; m < kMarkers; ++m) {
            demo::ViewParams p;
            p.frame_width = 1280;
            p.frame_height = 720;
            p.coverage = c.width * 1280.0 / 720.0;
            p.offset_x = c.offset_x;
            p.rotation_deg = c.rotation;
            p.background_seed = 130 + ++seed;
            const auto shot = demo::MakeCameraView(demo::MakeMarkerPng(600 + m, 480, 360), p);
            ASSERT_TRUE(shot);
            const std::vector<std::string> want{"uid-" + std::to_string(m)};
            const auto with = FoundUids(with_coarse, shot->encoded);
            const auto plain = FoundUids(without, shot->encoded);
            // A miss is tolerated here and counted below, but a wrong or additional marker fails
            // at once. The totals alone would not tell a miss from a false answer.
            EXPECT_TRUE(with.empty() || with == want) << "a wrong marker at width " << c.width;
            EXPECT_TRUE(plain.empty() || plain == want);
            found_with += with == want ? 1 : 0;
            found_without += plain == want ? 1 : 0;
        }
    }
    EXPECT_GE(found_with, 12) << "of 16 far views";
    // The margin follows the result: with 12 views found, the index without coarse features may
    // find at most 7. If it did better, the views would be too easy to prove anything about the
    // coarse pass.
    EXPECT_LT(found_without, found_with - 4) << "the fixture must need the coarse features";
}

// Among thousands of targets a far view's few votes must still rank its marker among the verified:
// the coarse levels vote with a share of their own, apart from the pyramid's.
TEST(RecognitionAtScale, AMarkerATenthOfTheFrameWideIsRankedByTheVotesOfItsCoarseLevels) {
    recognition::IndexOptions silent;
    // Unlike the test before, both indexes receive markers with their coarse features; only this
    // index option differs, so the comparison is about voting and not about extraction.
    silent.indexed_coarse_features = 0;
    recognition::RecognitionIndex apart;
    recognition::RecognitionIndex without(silent);
    constexpr int kMarkers = 4;
    for (auto* index : {&apart, &without}) {
        // The same first number gives both indexes the same 1500 decoys, so the markers compete
        // against equal rivals in each.
        AddDecoys(*index, 0, 1500);
        for (int m = 0; m < kMarkers; ++m)
            index->Add({"uid-" + std::to_string(m), "poster", {}}, Features(demo::MakeMarkerPng(620 + m, 480, 360)));
    }
    int found_apart = 0;
    int found_without = 0;
    int seed = 0;
    for (const double width : {0.08, 0.09, 0.10}) {
        for (int m = 0; m < kMarkers; ++m) {
            demo::ViewParams p;
            p.frame_width = 1280;
            p.frame_height = 720;
            // The narrowest case, 0.08, becomes a coverage of about 0.142, which is roughly 102 px
            // on the marker's longer side.
            p.coverage = width * 1280.0 / 720.0;
            // Centres the four markers around the middle of the frame: offsets -0.15, -0.05, 0.05
            // and 0.15.
            p.offset_x = 0.1 * (m - 1.5);
            p.rotation_deg = 25.0 * m;
            p.background_seed = 160 + ++seed;
            const auto shot = demo::MakeCameraView(demo::MakeMarkerPng(620 + m, 480, 360), p);
            ASSERT_TRUE(shot);
            const std::vector<std::string> want{"uid-" + std::to_string(m)};
            const auto a = FoundUids(apart, shot->encoded);
            const auto w = FoundUids(without, shot->encoded);
            EXPECT_TRUE(a.empty() || a == want) << "a wrong marker at width " << width;
            found_apart += a == want ? 1 : 0;
            found_without += w == want ? 1 : 0;
        }
    }
    EXPECT_GE(found_apart, 8) << "of 12 far views";
    // With 8 views found, the index without these votes may find at most 5.
    EXPECT_LT(found_without, found_apart - 2) << "the fixture must need the coarse levels' own votes";
}

// The coarse pass only adds: the pyramid's features come first and unchanged, and every added one
// belongs to the coarse levels and lies on the picture.
TEST(RecognitionAtScale, TheCoarsePassAddsCoarseFeaturesAfterThePyramidsOnes) {
    recognition::ExtractOptions fine_only = recognition::MarkerExtractOptions();
    // Only the coarse pass is off, so the smaller set still holds the simulated looks. What
    // follows its count in the full set is therefore the coarse pass's work alone.
    fine_only.coarse_features = 0;
    const auto picture = demo::MakeMarkerPng(610, 480, 360);
    const auto all = Features(picture);
    const auto fine = Features(picture, fine_only);
    const auto& options = recognition::MarkerExtractOptions();
    ASSERT_TRUE(all.Consistent());
    // Fatal on purpose: the comparison of descriptors below reads as many bytes from the full set
    // as the smaller one has, and the loop over the added features would otherwise check nothing.
    ASSERT_GT(all.Count(), fine.Count());
    EXPECT_LE(all.Count(), fine.Count() + static_cast<std::size_t>(options.coarse_features));
    EXPECT_LE(all.Count(), static_cast<std::size_t>(recognition::IndexOptions{}.max_features))
        << "the index keeps every feature a marker brings";
    EXPECT_TRUE(std::equal(fine.descriptors.begin(), fine.descriptors.end(), all.descriptors.begin()));
    bool beyond_the_pyramid = false;
    for (std::size_t i = fine.Count(); i < all.Count(); ++i) {
        const auto& p = all.points[i];
        EXPECT_GE(p.octave, options.coarse_first_level);
        EXPECT_GT(p.size, 0.0f) << "a coarse feature is square-on";
        EXPECT_GE(p.x, 0.0f);
        EXPECT_GE(p.y, 0.0f);
        EXPECT_LT(p.x, static_cast<float>(all.image_width));
        EXPECT_LT(p.y, static_cast<float>(all.image_height));
        // Gathered over the loop because a single added feature at octave 8 or above is enough;
        // the others may lie on lower coarse levels.
        beyond_the_pyramid = beyond_the_pyramid || p.octave >= 8;
    }
    EXPECT_TRUE(beyond_the_pyramid) << "the deeper pyramid reaches scales the marker's own lacks";
}

// A steep look foreshortens the marker's texture beyond what a binary descriptor tolerates; the
// features of simulated oblique looks indexed with the marker bridge that.
TEST(RecognitionSteepViews, AMarkerSeenSteeplyIsFoundThroughItsSimulatedLooks) {
    recognition::ExtractOptions square_on = recognition::MarkerExtractOptions();
    // Zero leaves out the simulated looks but keeps the coarse features, which both indexes
    // therefore share.
    square_on.oblique_views = 0;
    recognition::RecognitionIndex with_looks;
    recognition::RecognitionIndex without;
    constexpr int kMarkers = 4;
    for (int m = 0; m < kMarkers; ++m) {
        const auto picture = demo::MakeMarkerPng(560 + m, 480, 360);
        with_looks.Add({"uid-" + std::to_string(m), "poster", {}}, Features(picture));
        without.Add({"uid-" + std::to_string(m), "poster", {}}, Features(picture, square_on));
    }
    // Tilt and pan are tried singly and together, and tilt in both directions, so the looks cannot
    // pass by covering one direction only. Four looks of four markers make the 16 views.
    const struct {
        double tilt;
        double pan;
    } looks[] = {{68, 0}, {-68, 0}, {0, 68}, {50, 50}};
    int found_with = 0;
    int found_without = 0;
    int seed = 0;
    for (const auto& look : looks) {
        for (int m = 0; m < kMarkers; ++m) {
            demo::ViewParams p;
            p.frame_width = 1280;
            p.frame_height = 720;
            // The marker is large in the frame, so it is the angle and not the distance that makes
            // these views hard.
            p.coverage = 0.8;
            p.tilt_deg = look.tilt;
            p.pan_deg = look.pan;
            p.rotation_deg = 15.0 * m;
            p.background_seed = 90 + ++seed;
            const auto shot = demo::MakeCameraView(demo::MakeMarkerPng(560 + m, 480, 360), p);
            ASSERT_TRUE(shot);
            const std::vector<std::string> want{"uid-" + std::to_string(m)};
            const auto with = FoundUids(with_looks, shot->encoded);
            const auto plain = FoundUids(without, shot->encoded);
            EXPECT_TRUE(with.empty() || with == want) << "a wrong marker at " << look.tilt << "/" << look.pan;
            EXPECT_TRUE(plain.empty() || plain == want);
            found_with += with == want ? 1 : 0;
            found_without += plain == want ? 1 : 0;
        }
    }
    EXPECT_GE(found_with, 12) << "of 16 steep views";
    // With 12 views found, the index without looks may find at most 5.
    EXPECT_LT(found_without, found_with - 6) << "the fixture must need the looks";
}

// The looks only add: the square-on features come first and unchanged, every added one lies on the
// picture, and a plain picture gains none.
TEST(RecognitionSteepViews, SimulatedLooksAddFeaturesOnThePictureAfterTheSquareOnOnes) {
    recognition::ExtractOptions looks_only = recognition::MarkerExtractOptions();
    looks_only.coarse_features = 0;
    // Copied from the options above, so the coarse pass is off in both sets and every feature
    // beyond the square-on count comes from a look.
    recognition::ExtractOptions square_on = looks_only;
    square_on.oblique_views = 0;
    const auto picture = demo::MakeMarkerPng(570, 480, 360);
    const auto all = Features(picture, looks_only);
    const auto frontal = Features(picture, square_on);
    const auto& options = recognition::MarkerExtractOptions();
    ASSERT_GT(all.Count(), frontal.Count());
    // The bound is the number of looks times the features allowed for each; a look may bring
    // fewer.
    EXPECT_LE(all.Count(), frontal.Count() + static_cast<std::size_t>(options.oblique_views * options.oblique_features));
    EXPECT_LE(all.Count(), static_cast<std::size_t>(recognition::IndexOptions{}.max_features))
        << "the index keeps every feature a marker brings";
    ASSERT_TRUE(all.Consistent());
    EXPECT_TRUE(std::equal(frontal.descriptors.begin(), frontal.descriptors.end(), all.descriptors.begin()));
    for (std::size_t i = frontal.Count(); i < all.Count(); ++i) {
        EXPECT_GE(all.points[i].x, 0.0f);
        EXPECT_GE(all.points[i].y, 0.0f);
        EXPECT_LT(all.points[i].x, static_cast<float>(all.image_width));
        EXPECT_LT(all.points[i].y, static_cast<float>(all.image_height));
    }
    // A picture of one colour has no corners. Extraction must still succeed, which the helper
    // checks, and give an empty set, not an error.
    cv::Mat plain(360, 480, CV_8UC3, cv::Scalar(120, 130, 140));
    std::vector<std::uint8_t> png;
    cv::imencode(".png", plain, png);
    EXPECT_EQ(Features(png).Count(), 0u);
}

// In dim light the corners' contrast falls below the detector's threshold; the frame is stretched to
// the full grey range first. A frame of normal brightness is searched as it is.
TEST(RecognitionDimLight, ADimFrameIsStretchedAndItsMarkerFoundWhileABrightOneIsKept) {
    recognition::RecognitionIndex index;
    constexpr int kMarkers = 3;
    for (int m = 0; m < kMarkers; ++m)
        index.Add({"uid-" + std::to_string(m), "poster", {}}, Features(demo::MakeMarkerPng(580 + m, 480, 360)));
    recognition::ExtractOptions unstretched = recognition::QueryExtractOptions();
    // Only the stretch is switched off, so the second search of each frame differs from the
    // index's own in this one step.
    unstretched.stretch_contrast = false;
    const struct {
        double brightness;
        double noise;
    } lights[] = {{0.05, 1.0}, {0.07, 1.5}};
    int found = 0;
    int found_unstretched = 0;
    int seed = 0;
    for (const auto& light : lights) {
        for (int m = 0; m < kMarkers; ++m) {
            demo::ViewParams p;
            p.frame_width = 1280;
            p.frame_height = 720;
            p.coverage = 0.6;
            p.tilt_deg = 20;
            p.brightness = light.brightness;
            p.noise_sigma = light.noise;
            p.background_seed = 110 + ++seed;
            const auto shot = demo::MakeCameraView(demo::MakeMarkerPng(580 + m, 480, 360), p);
            ASSERT_TRUE(shot);
            const std::vector<std::string> want{"uid-" + std::to_string(m)};
            const auto answer = FoundUids(index, shot->encoded);
            EXPECT_TRUE(answer.empty() || answer == want);
            found += answer == want ? 1 : 0;
            // Extraction may shrink the frame and reports here the factor back to the sent
            // picture. It has to be handed on with the features, as a query on ready-made features
            // has no picture to take it from.
            double scale = 1.0;
            std::string error;
            const auto plain = recognition::ExtractFeatures(shot->encoded, unstretched, &error, &scale);
            ASSERT_TRUE(plain) << error;
            const auto matches = index.QueryFeatures(*plain, scale);
            // The test for an empty list comes first and guards the access to the first match.
            // Only that match counts here, which is more lenient than the exact list asked of the
            // stretched search, so the comparison favours the unstretched one.
            found_unstretched += !matches.empty() && index.Target(matches[0].target).uid == want[0] ? 1 : 0;
        }
    }
    EXPECT_GE(found, 5) << "of 6 dim views";
    // With 5 views found, at most 2 may be found without the stretch.
    EXPECT_LT(found_unstretched, found - 2) << "the fixture must need the stretch";

    demo::ViewParams bright;
    bright.frame_width = 1280;
    bright.frame_height = 720;
    bright.brightness = 0.9;
    const auto shot = demo::MakeCameraView(demo::MakeMarkerPng(580, 480, 360), bright);
    ASSERT_TRUE(shot);
    const auto searched = Features(shot->encoded, recognition::QueryExtractOptions());
    const auto as_sent = Features(shot->encoded, unstretched);
    // Equal descriptors show that the option made no difference to this frame, which a mere count
    // of features would not.
    EXPECT_EQ(searched.descriptors, as_sent.descriptors) << "a frame of normal brightness is searched as it is";
}

// A card that is plain but for one detailed picture in a corner, a twentieth of its area: every
// true match lies there.
std::vector<std::uint8_t> CardWithDetailInACorner(int picture) {
    // The matrix takes rows before columns: the card is 960 wide and 720 high. The detail of 200
    // by 150 covers 30000 of its 691200 pixels, about 4 %.
    cv::Mat card(720, 960, CV_8UC3, cv::Scalar(225, 228, 230));
    const auto art = demo::MakeMarkerPng(picture, 200, 150);
    const cv::Mat detail = cv::imdecode(art, cv::IMREAD_COLOR);
    // The region is a header onto the card's own pixels, so the copy writes into the card. This
    // holds only while size and type agree: the rectangle takes its size from the detail, and
    // decoding in colour gives the card's three channels. Otherwise the copy would get new memory
    // and the card would stay plain.
    detail.copyTo(card(cv::Rect(40, 40, detail.cols, detail.rows)));
    std::vector<std::uint8_t> png;
    cv::imencode(".png", card, png);
    return png;
}

TEST(RecognitionVerification, AViewWhoseInliersCoverLittleOfTheMarkerIsAcceptedWhenTheyAreMany) {
    const auto card = CardWithDetailInACorner(540);
    demo::ViewParams p;
    p.coverage = 0.95;
    p.rotation_deg = 10;
    const auto shot = demo::MakeCameraView(card, p);
    ASSERT_TRUE(shot);
    recognition::RecognitionIndex index;
    index.Add({"card", "card", {}}, Features(card));
    index.Add({"other", "poster", {}}, Features(demo::MakeMarkerPng(541, kPictureWidth, kPictureHeight)));
    const auto result = index.Query(shot->encoded);
    ASSERT_EQ(result.matches.size(), 1u);
    EXPECT_EQ(index.Target(result.matches[0].target).uid, "card");
    // Makes sure that the card passed by the number of its inliers and not by their spread, which
    // is the rule under test.
    EXPECT_GE(result.matches[0].inliers, recognition::IndexOptions{}.strong_inliers);

    // Few inliers bunched on a small part still need to spread: that is what a shared logo looks like.
    recognition::IndexOptions strict;
    // No count can reach this threshold in practice, so acceptance by number is switched off and
    // only the demand for spread remains. The same frame and card must then fail.
    strict.strong_inliers = INT_MAX;
    recognition::RecognitionIndex spread_only(strict);
    spread_only.Add({"card", "card", {}}, Features(card));
    EXPECT_TRUE(spread_only.Query(shot->encoded).matches.empty()) << "the fixture must need the rule it tests";
}

TEST(StoredVocabularyTest, AnotherVocabularyGivesWayToTheBuiltInOneAndTheMarkersStayFound) {
    DataDirFixture data;
    const std::string uid = data.AddModelMarker("Poster", 550);
    {
        // As a database made by an earlier version: its own vocabulary, the marker's words under it.
        auto store = data.OpenStore();
        std::string error;
        const auto marker = Features(demo::MakeMarkerPng(551, 480, 360));
        // The vocabulary is trained on picture 551 while the marker shows 550, and the words saved
        // below are those of 551 too. Words carried over by mistake would describe another
        // picture.
        auto old = recognition::BinaryVocabulary::Train(marker.descriptors, 8, 64, 3);
        ASSERT_TRUE(old);
        ASSERT_TRUE(store.SaveVocabulary(old->Serialize(), &error, /*replace=*/true)) << error;
        const auto stored = store.LoadVocabulary(&error);
        ASSERT_TRUE(stored) << error;
        // Reading it back proves that the database really holds the other vocabulary before the
        // server starts; without this the check for the built-in one could pass with nothing
        // replaced.
        ASSERT_EQ(*stored, old->Serialize());
        ASSERT_TRUE(store.SaveMarkerWords(uid, old->Fingerprint(), old->Words(marker), &error)) << error;
    }
    {
        // The exchange happens while the server starts. The block ends the server before the store
        // is opened again, so what is read below was kept in the database and not just in the
        // server's memory.
        RunningServer server(data.Dir());
        EXPECT_EQ(server.Server().IndexedTargets(), 1u);
    }
    auto store = data.OpenStore();
    std::string error;
    const auto builtin = recognition::BuiltinVocabulary();
    const auto stored = store.LoadVocabulary(&error);
    ASSERT_TRUE(stored) << error;
    EXPECT_EQ(*stored, builtin->Serialize()) << "the built-in vocabulary is stored in place of the old one";
    int with_words = 0;
    // Asks only for words saved under the built-in fingerprint, so a row left from the other
    // vocabulary would not be counted.
    ASSERT_TRUE(store.ForEachMarkerWords(
        builtin->Fingerprint(), [&](const std::string&, std::vector<std::uint16_t>&&) { ++with_words; }, &error))
        << error;
    EXPECT_EQ(with_words, 1) << "the words are made again under the built-in vocabulary and kept";
    demo::ViewParams p;
    p.rotation_deg = 30;
    const auto shot = demo::MakeCameraView(demo::MakeMarkerPng(550, kPictureWidth, kPictureHeight), p);
    ASSERT_TRUE(shot);
    // This search goes through the store and not through a server's index, so it needs the stored
    // vocabulary and the stored words to fit each other.
    const auto look_alikes = FindLookAlikes(store, shot->encoded, &error);
    ASSERT_TRUE(look_alikes) << error;
    ASSERT_EQ(look_alikes->size(), 1u);
    EXPECT_EQ(look_alikes->at(0).uid, uid);
}

}  // namespace
}  // namespace orbisto::server::testing

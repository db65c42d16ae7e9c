// Recognition on real photographs: crops of photos registered as markers, found in camera-like views
// rendered into other photos and in an independently taken photo of the same scene; never found in
// photos that hold no marker.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "realset/real_set.h"
#include "recognition/feature_extractor.h"
#include "recognition/recognition_index.h"

namespace orbisto::server::testing {
namespace {

namespace rs = orbisto::realset;

// Builds one seeded set of views from real photographs, registers its markers in a recognition
// index, and queries that index directly, with no server involved. The suite shares the set and
// the index through static members, and the fixture's tests only read them. A marker's number
// doubles as its uid, which ties each match back to the view that was queried. Without the
// photographs the tests skip instead of failing. The last test stands outside the fixture and
// builds sets of its own to check that a seed repeats its output.
class RealPhotoRecognition : public ::testing::Test {
protected:
    // Each early return leaves `set_` null, which `SetUp` later turns into a skip. A marker
    // without features is a failure instead, because by then the photographs were there.
    static void SetUpTestSuite() {
        auto folder = rs::PhotoFolder(&skip_reason_);
        if (!folder) return;
        rs::Options options;
        options.seed = 7;
        options.moderate_per_marker = 2;
        options.hard_per_marker = 1;
        options.negatives = 18;
        auto set = rs::BuildRealSet(*folder, options, &skip_reason_);
        if (!set) return;
        set_ = std::make_unique<rs::RealSet>(std::move(*set));
        index_ = std::make_unique<recognition::RecognitionIndex>();
        for (std::size_t m = 0; m < set_->markers.size(); ++m) {
            std::string error;
            auto features = recognition::ExtractFeatures(set_->markers[m].png, recognition::MarkerExtractOptions(), &error);
            ASSERT_TRUE(features) << error;
            // The uid is the marker's position as decimal text, so marker 2 is "2"; `Found` parses
            // it back with `stoul`, which would throw on a uid that is not a number.
            index_->Add({std::to_string(m), set_->markers[m].name, {}}, std::move(*features));
        }
    }
    static void TearDownTestSuite() {
        index_.reset();
        set_.reset();
    }
    void SetUp() override {
        // The skip has to come before the test bodies, which dereference `set_` and `index_`
        // unchecked.
        if (!set_) GTEST_SKIP() << "the real photographs cannot be had (scripts/fetch-photos.sh): " << skip_reason_;
    }

    // Marker numbers the index finds in a frame.
    static std::vector<std::size_t> Found(const std::vector<std::uint8_t>& frame) {
        const auto result = index_->Query(frame);
        // Without this check a failed query would look like a frame with no marker, and the test
        // on negatives would pass for the wrong reason.
        EXPECT_EQ(result.error, recognition::QueryError::None) << result.message;
        std::vector<std::size_t> out;
        for (const auto& m : result.matches) out.push_back(std::stoul(index_->Target(m.target).uid));
        return out;
    }

    static std::string skip_reason_;
    static std::unique_ptr<rs::RealSet> set_;
    static std::unique_ptr<recognition::RecognitionIndex> index_;
};

std::string RealPhotoRecognition::skip_reason_;
std::unique_ptr<rs::RealSet> RealPhotoRecognition::set_;
std::unique_ptr<recognition::RecognitionIndex> RealPhotoRecognition::index_;

// Corners lie as x, y pairs and are compared position by position, so an outline with the right
// corners in another order counts as far off. A corner found at (3, 4) whose truth is (0, 0) gives
// 5.
double WorstCornerError(const std::array<float, 8>& found, const std::array<float, 8>& truth) {
    double worst = 0.0;
    for (std::size_t i = 0; i < 8; i += 2) {
        worst = std::max(worst, static_cast<double>(std::hypot(found[i] - truth[i], found[i + 1] - truth[i + 1])));
    }
    return worst;
}

// Every view: never a wrong marker; moderate views nearly all found, where the marker really is.
TEST_F(RealPhotoRecognition, ViewsFindTheirMarkerAndNoOther) {
    int moderate = 0;
    int moderate_found = 0;
    for (const auto& view : set_->views) {
        SCOPED_TRACE(std::string(rs::DifficultyName(view.difficulty)) + " view of " + set_->markers[view.marker].name);
        const auto result = index_->Query(view.jpeg);
        ASSERT_EQ(result.error, recognition::QueryError::None) << result.message;
        for (const auto& match : result.matches) {
            EXPECT_EQ(index_->Target(match.target).uid, std::to_string(view.marker)) << "a wrong marker";
            if (view.difficulty == rs::Difficulty::Pair) continue;  // no true outline for the other photo
            // The tolerance grows with the marker's size in the view: scale 0.5 in a 640 x 480
            // frame gives a side of 240 and allows 48 pixels.
            const double side = view.scale * std::min(view.width, view.height);
            EXPECT_LT(WorstCornerError(match.corners, view.corners), 0.2 * side) << "outline off the marker";
        }
        if (view.difficulty == rs::Difficulty::Moderate) {
            ++moderate;
            // A view counts once however many matches it has. Hard and pair views may find nothing
            // without failing here.
            moderate_found += result.matches.empty() ? 0 : 1;
        }
    }
    // With no moderate views the floor below would compare 0 with 0 and pass. It is 85 percent in
    // whole numbers: of 20 views, 17 found pass and 16 fail.
    ASSERT_GT(moderate, 0);
    // A floor well under what the bench measures on this kind of set, so that it tells of a real loss.
    EXPECT_GE(moderate_found * 100, moderate * 85) << moderate_found << " of " << moderate << " moderate views found";
}

TEST_F(RealPhotoRecognition, TheIndependentPhotoOfTheSceneIsRecognised) {
    int pairs = 0;
    for (const auto& view : set_->views) {
        if (view.difficulty != rs::Difficulty::Pair) continue;
        ++pairs;
        SCOPED_TRACE("pair view at " + std::to_string(view.scale));
        // Comparing whole vectors demands exactly one match, so an extra or repeated marker fails
        // too.
        EXPECT_EQ(Found(view.jpeg), std::vector<std::size_t>{view.marker});
    }
    EXPECT_GT(pairs, 0);
}

TEST_F(RealPhotoRecognition, PhotosWithoutMarkerGiveNothing) {
    ASSERT_FALSE(set_->negatives.empty());
    for (const auto& negative : set_->negatives) {
        SCOPED_TRACE("a view of " + negative.source);
        EXPECT_TRUE(Found(negative.jpeg).empty());
    }
}

TEST(RealPhotoSet, IsTheSameForTheSameSeed) {
    std::string why;
    auto folder = rs::PhotoFolder(&why);
    if (!folder) GTEST_SKIP() << "the real photographs cannot be had (scripts/fetch-photos.sh): " << why;
    rs::Options options;
    options.moderate_per_marker = 1;
    options.hard_per_marker = 1;
    options.negatives = 3;
    options.max_markers = 3;
    auto a = rs::BuildRealSet(*folder, options, &why);
    auto b = rs::BuildRealSet(*folder, options, &why);
    ASSERT_TRUE(a && b) << why;
    // Equal sizes must be asserted first, since the loop indexes `b` by the positions of `a`.
    ASSERT_EQ(a->views.size(), b->views.size());
    for (std::size_t v = 0; v < a->views.size(); ++v) EXPECT_EQ(a->views[v].jpeg, b->views[v].jpeg);
    options.seed = 2;
    auto c = rs::BuildRealSet(*folder, options, &why);
    ASSERT_TRUE(c) << why;
    EXPECT_NE(a->views[0].jpeg, c->views[0].jpeg) << "another seed, other views";
    for (const auto& v : a->views) {
        if (v.difficulty == rs::Difficulty::Pair) continue;
        EXPECT_GE(v.scale, 0.3);
        EXPECT_LE(v.scale, 1.0);
        EXPECT_LE(v.tilt_deg, 45.0);
    }
    auto missing = rs::BuildRealSet(*folder / "nowhere", options, &why);
    EXPECT_FALSE(missing);
    EXPECT_NE(why.find("cannot read"), std::string::npos) << why;
}

}  // namespace
}  // namespace orbisto::server::testing

// Recognition on camera frames as the app sends them (1280x720 at full size, JPEG 85): steady
// views are found where the marker is, no view is ever given another marker, marker-free frames get
// no answer. A guard on a few views of the tuning half; the figures come from the camera evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "realset/camera_set.h"
#include "realset/real_set.h"
#include "recognition/feature_extractor.h"
#include "recognition/recognition_index.h"

namespace orbisto::server::testing {
namespace {

namespace rs = orbisto::realset;

constexpr int kSentSide = 1280;
constexpr int kSentQuality = 85;

class CameraRecognition : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto folder = rs::PhotoFolder(&skip_reason_);
        if (!folder) return;
        rs::CameraOptions options;
        options.only = rs::Half::Tuning;
        options.max_markers = 3;
        options.max_pairs = 1;
        options.views_per_class = 1;
        options.marker_free = 20;
        auto set = rs::BuildCameraSet(*folder, options, &skip_reason_);
        if (!set) return;
        set_ = std::make_unique<rs::CameraSet>(std::move(*set));
        index_ = std::make_unique<recognition::RecognitionIndex>();
        for (const auto& m : set_->markers) {
            std::string error;
            auto features = recognition::ExtractFeatures(m.png, recognition::MarkerExtractOptions(), &error);
            ASSERT_TRUE(features) << m.name << ": " << error;
            index_->Add({m.name, m.name, {}}, std::move(*features));
        }
    }
    static void TearDownTestSuite() {
        index_.reset();
        set_.reset();
    }
    void SetUp() override {
        if (!set_) GTEST_SKIP() << "the real photographs cannot be had (scripts/fetch-photos.sh): " << skip_reason_;
    }

    static recognition::QueryResult Sent(const std::vector<std::uint8_t>& camera_frame) {
        return index_->Query(rs::SendFrame(camera_frame, kSentSide, kSentQuality));
    }

    static std::string skip_reason_;
    static std::unique_ptr<rs::CameraSet> set_;
    static std::unique_ptr<recognition::RecognitionIndex> index_;
};

std::string CameraRecognition::skip_reason_;
std::unique_ptr<rs::CameraSet> CameraRecognition::set_;
std::unique_ptr<recognition::RecognitionIndex> CameraRecognition::index_;

TEST_F(CameraRecognition, SteadyViewsAreFoundWhereTheMarkerIsAndNoViewGetsAnotherMarker) {
    int steady = 0;
    int found = 0;
    for (const auto& view : set_->views) {
        const std::string want = set_->markers[view.marker].name;
        SCOPED_TRACE(std::string(rs::ViewClassName(view.view_class)) + " view of " + want);
        const auto result = Sent(view.jpeg);
        ASSERT_EQ(result.error, recognition::QueryError::None) << result.message;
        for (const auto& m : result.matches) EXPECT_EQ(index_->Target(m.target).uid, want);
        const bool is_steady = view.view_class == rs::ViewClass::Rotated || view.view_class == rs::ViewClass::Jpeg30 ||
                               view.view_class == rs::ViewClass::Tilt30;
        if (!is_steady) continue;
        ++steady;
        if (result.matches.empty()) continue;
        ++found;
        // Corners come in the sent frame's pixels.
        const double scale = static_cast<double>(kSentSide) / 1280.0;
        for (std::size_t i = 0; i < 8; ++i) {
            EXPECT_NEAR(result.matches.front().corners[i], view.corners[i] * scale, 0.03 * kSentSide) << i;
        }
    }
    ASSERT_GT(steady, 0);
    EXPECT_GE(found * 2, steady + 1) << found << " of " << steady << " steady views found";
}

TEST_F(CameraRecognition, MarkerFreeFramesGetNoAnswer) {
    ASSERT_FALSE(set_->marker_free.empty());
    for (const auto& frame : set_->marker_free) {
        const auto result = Sent(frame.jpeg);
        ASSERT_EQ(result.error, recognition::QueryError::None) << result.message;
        EXPECT_TRUE(result.matches.empty()) << "a marker found in a frame of " << frame.source;
    }
}

// Soft frames of real photographs, as the app sends them, against the frame options made for them:
// a dim frame's sensor noise is stretched with its contrast (unsmoothed, its grain passes for corners
// and the marker's true matches drown), and a blurred frame's corners have less contrast than the
// sharp marker's (at the markers' threshold too few of them are found). With the options the true
// marker gets clearly more inliers over the class's views, and no view gets another marker.
TEST(CameraSoftFrames, DimAndBlurredFramesMatchTheirMarkerBetterWithTheFrameOptions) {
    std::string why;
    const auto folder = rs::PhotoFolder(&why);
    if (!folder) GTEST_SKIP() << "the real photographs cannot be had (scripts/fetch-photos.sh): " << why;
    rs::CameraOptions options;
    options.only = rs::Half::Tuning;
    options.max_markers = 4;
    options.max_pairs = 0;
    options.views_per_class = 3;
    options.marker_free = 0;
    options.seed = 21;
    const auto set = rs::BuildCameraSet(*folder, options, &why);
    ASSERT_TRUE(set) << why;
    recognition::RecognitionIndex index;
    for (const auto& m : set->markers) {
        auto features = recognition::ExtractFeatures(m.png, recognition::MarkerExtractOptions(), &why);
        ASSERT_TRUE(features) << m.name << ": " << why;
        index.Add({m.name, m.name, {}}, std::move(*features));
    }
    const auto true_inliers = [&](const std::vector<std::uint8_t>& frame, const recognition::ExtractOptions& o,
                                  const std::string& want) {
        double scale = 1.0;
        std::string error;
        const auto f = recognition::ExtractFeatures(frame, o, &error, &scale);
        EXPECT_TRUE(f) << error;
        if (!f) return 0;
        const auto matches = index.QueryFeatures(*f, scale);
        for (const auto& m : matches) EXPECT_EQ(index.Target(m.target).uid, want) << "another marker";
        return matches.empty() || index.Target(matches[0].target).uid != want ? 0 : matches[0].inliers;
    };
    recognition::ExtractOptions grainy = recognition::QueryExtractOptions();
    grainy.dim_smoothing = 0.0;
    recognition::ExtractOptions marker_threshold = recognition::QueryExtractOptions();
    marker_threshold.corner_threshold = recognition::ExtractOptions{}.corner_threshold;
    const struct {
        rs::ViewClass view_class;
        recognition::ExtractOptions without;
        int gain_percent;  // at least this many more inliers with the options (measured: 60 % and 10 %)
    } cases[] = {{rs::ViewClass::Dim, grainy, 25}, {rs::ViewClass::Blurred, marker_threshold, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(rs::ViewClassName(c.view_class));
        int views = 0;
        int with = 0;
        int without = 0;
        for (const auto& view : set->views) {
            if (view.view_class != c.view_class) continue;
            ++views;
            const std::string want = set->markers[view.marker].name;
            const auto sent = rs::SendFrame(view.jpeg, 1280, 85);
            with += true_inliers(sent, recognition::QueryExtractOptions(), want);
            without += true_inliers(sent, c.without, want);
        }
        ASSERT_GE(views, 8);
        EXPECT_GT(with, without + without * c.gain_percent / 100) << "inliers of the true marker over " << views << " views";
    }
}

}  // namespace
}  // namespace orbisto::server::testing

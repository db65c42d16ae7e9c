// The camera evaluation set: its halves never share a photo, its views show the marker where they
// say and as their class says, frames are sent as the app sends them, distractors are stable.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>

#include "realset/camera_set.h"
#include "realset/photo_pool.h"
#include "realset/real_set.h"

namespace orbisto::server::testing {
namespace {

namespace rs = orbisto::realset;

// Both halves, a few markers each, one view per class, a few marker-free frames.
class CameraSet : public ::testing::Test {
protected:
    // Runs once for the whole suite, since building the set is costly to repeat per test. An early
    // return leaves set_ null and the reason in skip_reason_, which SetUp turns into a skip of
    // each test.
    static void SetUpTestSuite() {
        auto folder = rs::PhotoFolder(&skip_reason_);
        if (!folder) return;
        // Kept beside the set because some tests build further sets, or open the distractors, from
        // the same folder.
        folder_ = std::make_unique<std::filesystem::path>(*folder);
        auto set = rs::BuildCameraSet(*folder, Options(), &skip_reason_);
        if (!set) return;
        set_ = std::make_unique<rs::CameraSet>(std::move(*set));
    }
    static void TearDownTestSuite() {
        set_.reset();
        folder_.reset();
    }
    // The base that tests copy and alter. Comparisons with set_ hold only while a test changes
    // just the fields it is about, so a new value here moves the shared set and the rebuilt ones
    // together.
    static rs::CameraOptions Options() {
        rs::CameraOptions options;
        options.views_per_class = 1;
        options.marker_free = 6;
        options.max_markers = 2;
        options.max_pairs = 1;
        return options;
    }
    // A skip in SetUp keeps the test body from running, so the bodies dereference set_ and folder_
    // without checking them.
    void SetUp() override {
        if (!set_) GTEST_SKIP() << "the real photographs cannot be had (scripts/fetch-photos.sh): " << skip_reason_;
    }

    static std::string skip_reason_;
    static std::unique_ptr<std::filesystem::path> folder_;
    static std::unique_ptr<rs::CameraSet> set_;
};

std::string CameraSet::skip_reason_;
std::unique_ptr<std::filesystem::path> CameraSet::folder_;
std::unique_ptr<rs::CameraSet> CameraSet::set_;

// Bytes that cannot be decoded give an empty Mat, whose 0x0 size then fails the callers' size
// checks.
cv::Mat Grey(const std::vector<std::uint8_t>& encoded) {
    return cv::imdecode(encoded, cv::IMREAD_GRAYSCALE);
}

// Zero-mean normalised correlation of two pictures inside a mask.
double Correlation(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
    cv::Scalar mean_a;
    cv::Scalar dev_a;
    cv::Scalar mean_b;
    cv::Scalar dev_b;
    // Mean and deviation are taken over the masked pixels only, the same pixels that the sum and n
    // below cover; mixing regions would push the result off the -1 to 1 scale.
    cv::meanStdDev(a, mean_a, dev_a, mask);
    cv::meanStdDev(b, mean_b, dev_b, mask);
    cv::Mat fa;
    cv::Mat fb;
    // Subtracting the mean needs a signed floating type: in 8 bits each pixel darker than the mean
    // would clip to 0.
    a.convertTo(fa, CV_64F, 1.0, -mean_a[0]);
    b.convertTo(fb, CV_64F, 1.0, -mean_b[0]);
    cv::Mat product = fa.mul(fb);
    product.setTo(0.0, mask == 0);
    const double n = cv::countNonZero(mask);
    // Mean product divided by both deviations: 1 for equal pictures, about 0 for unrelated ones.
    // An empty mask or a flat picture has no correlation and returns 0 instead of dividing by
    // zero, which fails the thresholds of the caller.
    return n > 0 && dev_a[0] > 0 && dev_b[0] > 0 ? cv::sum(product)[0] / n / dev_a[0] / dev_b[0] : 0.0;
}

TEST(CameraPhotoPool, NoPhotoOrPackagePlaysTwoParts) {
    std::map<std::string, std::string> part_of_file;
    std::map<std::string, std::string> part_of_package;
    const std::pair<const char*, const std::vector<rs::PoolPhoto>*> parts[] = {
        {"marker", &rs::MarkerPool()}, {"background", &rs::BackgroundPool()}, {"distractor", &rs::DistractorPool()}};
    for (const auto& [part, pool] : parts) {
        EXPECT_FALSE(pool->empty()) << part;
        for (const auto& photo : *pool) {
            // emplace inserts only a new key, so second is false for a file seen before, whether
            // in this pool or an earlier one.
            EXPECT_TRUE(part_of_file.emplace(photo.file, part).second) << photo.file << " is listed twice";
            // A package may give many photos to one part. The iterator points at the first entry
            // even when nothing is inserted: a package first seen as "marker" and met again under
            // "background" still reads "marker", and the comparison fails.
            const auto [at, fresh] = part_of_package.emplace(photo.package, part);
            EXPECT_EQ(at->second, part) << photo.package << " gives both " << at->second << " and " << part << " photos";
        }
    }
    // Photos of a pair may not be in any pool, but their package may also supply markers. A
    // package shared with backgrounds or distractors fails.
    for (const auto& pair : rs::ViewPairs()) {
        for (const auto* photo : {&pair.first, &pair.second}) {
            EXPECT_EQ(part_of_file.count(photo->file), 0u) << pair.name << ": " << photo->file << " is in a pool";
            const auto at = part_of_package.find(photo->package);
            if (at != part_of_package.end()) {
                EXPECT_EQ(at->second, "marker") << pair.name;
            }
        }
    }
}

TEST_F(CameraSet, TheHalvesShareNoMarkerBackgroundOrPair) {
    std::map<rs::Half, std::set<std::string>> markers;
    std::map<rs::Half, std::set<std::string>> backgrounds;
    for (const auto& m : set_->markers) markers[m.half].insert(m.source);
    for (const auto& v : set_->views) {
        EXPECT_EQ(v.half, set_->markers[v.marker].half);
        backgrounds[v.half].insert(v.background);
    }
    // Marker-free sources join the view backgrounds, so a photo behind a marker in one half cannot
    // be a marker-free frame in the other.
    for (const auto& f : set_->marker_free) backgrounds[f.half].insert(f.source);
    // Without these checks an empty half would let the comparisons below pass without comparing
    // anything.
    for (const auto half : {rs::Half::Tuning, rs::Half::Check}) {
        EXPECT_FALSE(markers[half].empty()) << rs::HalfName(half);
        EXPECT_FALSE(backgrounds[half].empty()) << rs::HalfName(half);
    }
    for (const auto& m : markers[rs::Half::Tuning]) EXPECT_EQ(markers[rs::Half::Check].count(m), 0u) << m;
    for (const auto& b : backgrounds[rs::Half::Tuning]) EXPECT_EQ(backgrounds[rs::Half::Check].count(b), 0u) << b;
}

// Another seed and more markers move the views, never a photo from one half to the other.
TEST_F(CameraSet, TheSplitDependsOnNeitherSeedNorSize) {
    rs::CameraOptions options = Options();
    options.seed = 99;
    options.max_markers = 3;
    options.only = rs::Half::Check;
    std::string error;
    const auto other = rs::BuildCameraSet(*folder_, options, &error);
    ASSERT_TRUE(other) << error;
    std::set<std::string> check;
    for (const auto& m : other->markers) {
        EXPECT_EQ(m.half, rs::Half::Check);
        check.insert(m.source);
    }
    // Works both ways: a Check marker of the shared set must turn up again in the larger set
    // (count 1), and a Tuning marker must not (count 0).
    for (const auto& m : set_->markers) EXPECT_EQ(check.count(m.source), m.half == rs::Half::Check ? 1u : 0u) << m.source;
    // The shared set holds both halves, so its first Check view has to be searched for; the other
    // set was built for Check alone and its front will do.
    const auto first_check_view = std::find_if(set_->views.begin(), set_->views.end(),
                                               [](const rs::CameraView& v) { return v.half == rs::Half::Check; });
    ASSERT_NE(first_check_view, set_->views.end());
    EXPECT_NE(first_check_view->jpeg, other->views.front().jpeg);
}

// Each rendered view shows its marker at the corners it reports, as its class says.
TEST_F(CameraSet, ViewsShowTheMarkerWhereAndAsTheirClassSays) {
    std::map<rs::ViewClass, int> seen;
    for (const auto& v : set_->views) {
        SCOPED_TRACE(std::string(rs::ViewClassName(v.view_class)) + " view of " + set_->markers[v.marker].name);
        // Counted before the Pair views are passed over, so that the totals after the loop cover
        // them too.
        ++seen[v.view_class];
        const cv::Mat frame = Grey(v.jpeg);
        ASSERT_EQ(frame.cols, 1280);
        ASSERT_EQ(frame.rows, 720);
        if (v.view_class == rs::ViewClass::Pair) continue;
        const auto& m = set_->markers[v.marker];
        const cv::Mat marker = Grey(m.png);
        const float w = static_cast<float>(marker.cols);
        const float h = static_cast<float>(marker.rows);
        std::vector<cv::Point2f> corners;
        // Corners are stored as x, y pairs: corner 2 is at indices 4 and 5. Their order must match
        // the marker's own corners in the next call, top left, top right, bottom right, bottom
        // left, or the expected picture comes out turned or twisted.
        for (std::size_t i = 0; i < 4; ++i) corners.emplace_back(v.corners[2 * i], v.corners[2 * i + 1]);
        const cv::Mat to_frame = cv::getPerspectiveTransform(std::vector<cv::Point2f>{{0, 0}, {w, 0}, {w, h}, {0, h}}, corners);
        cv::Mat expected;
        cv::Mat mask;
        cv::warpPerspective(marker, expected, to_frame, frame.size(), cv::INTER_AREA);
        // A white picture warped the same way marks the pixels the marker covers; the rest of the
        // frame stays 0.
        cv::warpPerspective(cv::Mat(marker.size(), CV_8UC1, cv::Scalar(255)), mask, to_frame, frame.size());
        cv::erode(mask, mask, cv::Mat(), cv::Point(-1, -1), 3);  // edges mix with the background
        const double correlation = Correlation(frame, expected, mask > 250);
        // Occlusion, dim light and blur lower it; a marker elsewhere gives about zero.
        EXPECT_GT(correlation, v.view_class == rs::ViewClass::Occluded30 ? 0.35 : 0.5);

        // Compares the top and left edges, so that an upright marker is measured by its height and
        // a wide one by its width.
        const double longer_shown = std::max(cv::norm(corners[1] - corners[0]), cv::norm(corners[3] - corners[0]));
        switch (v.view_class) {
            case rs::ViewClass::Width25:
            case rs::ViewClass::Width15:
            case rs::ViewClass::Width10: {
                const double want = v.view_class == rs::ViewClass::Width25 ? 0.25
                                  : v.view_class == rs::ViewClass::Width15 ? 0.15
                                                                           : 0.10;
                // The tolerance is a fifth of the wanted share: for 0.25 of 1280 pixels, 320,
                // anything from 256 to 384 passes.
                EXPECT_NEAR(longer_shown / frame.cols, want, want * 0.2);
                break;
            }
            case rs::ViewClass::Tilt30:
            case rs::ViewClass::Tilt45:
            case rs::ViewClass::Tilt60: {
                const double want = v.view_class == rs::ViewClass::Tilt30 ? 30 : v.view_class == rs::ViewClass::Tilt45 ? 45 : 60;
                EXPECT_DOUBLE_EQ(v.tilt_deg, want);
                // Foreshortening: the outline covers about cos(tilt) of the area a square-on look would.
                const double square_on = std::pow(v.width_share * frame.cols, 2) * std::min(w, h) / std::max(w, h);
                // With a width_share of 0.5 and a 400x300 marker, the longer side is 640 and the
                // square-on area 640 * 640 * 0.75 = 307200. At 60 degrees about half of that
                // should remain, and ratios from 0.35 to 0.65 pass. These bands overlap between
                // classes, so the exact angle is checked separately above.
                EXPECT_NEAR(cv::contourArea(corners) / square_on, std::cos(want * CV_PI / 180.0), 0.15);
                break;
            }
            default:
                EXPECT_LE(v.tilt_deg, 10.0);
                break;
        }
        if (v.view_class == rs::ViewClass::Occluded30) {
            EXPECT_NEAR(v.occluded, 0.3, 0.07);
        } else {
            EXPECT_EQ(v.occluded, 0.0);
        }
    }
    // Indexing the map gives 0 for a class that never came up, so a missing class fails here.
    for (const auto c : rs::RenderedClasses()) EXPECT_GT(seen[c], 0) << rs::ViewClassName(c);
    EXPECT_GT(seen[rs::ViewClass::Pair], 0);
}

// One half built alone is the same, byte for byte, as that half built beside the other.
TEST_F(CameraSet, TheSameOptionsGiveTheSameBytes) {
    rs::CameraOptions options = Options();
    options.only = rs::Half::Tuning;
    std::string error;
    const auto alone = rs::BuildCameraSet(*folder_, options, &error);
    ASSERT_TRUE(alone) << error;
    // Pointers into the shared set stay valid because no test changes it.
    std::vector<const rs::CameraView*> beside;
    for (const auto& v : set_->views) {
        if (v.half == rs::Half::Tuning) beside.push_back(&v);
    }
    // Must stop on a mismatch, since the loop indexes both lists by the same position. The order
    // of views counts as well as their bytes, so nothing done for the Check half may influence the
    // Tuning half.
    ASSERT_EQ(alone->views.size(), beside.size());
    for (std::size_t i = 0; i < beside.size(); ++i) EXPECT_EQ(alone->views[i].jpeg, beside[i]->jpeg) << i;
    std::vector<std::vector<std::uint8_t>> free_beside;
    for (const auto& f : set_->marker_free) {
        if (f.half == rs::Half::Tuning) free_beside.push_back(f.jpeg);
    }
    ASSERT_EQ(alone->marker_free.size(), free_beside.size());
    for (std::size_t i = 0; i < free_beside.size(); ++i) EXPECT_EQ(alone->marker_free[i].jpeg, free_beside[i]) << i;
}

TEST_F(CameraSet, FramesAreSentAsTheAppSendsThem) {
    const auto& camera = set_->views.front().jpeg;
    // The longest side only ever shrinks a frame: 640 halves 1280x720 to 640x360, 0 means full
    // size, and 4000 leaves it at 1280x720 instead of enlarging it.
    const struct {
        int longest_side;
        int width;
        int height;
    } cases[] = {{640, 640, 360}, {0, 1280, 720}, {1280, 1280, 720}, {4000, 1280, 720}, {320, 320, 180}};
    for (const auto& c : cases) {
        const cv::Mat sent = Grey(rs::SendFrame(camera, c.longest_side, 85));
        EXPECT_EQ(sent.cols, c.width) << c.longest_side;
        EXPECT_EQ(sent.rows, c.height) << c.longest_side;
    }
    // At equal dimensions only the quality differs, so the smaller result shows that it reaches
    // the encoder.
    EXPECT_LT(rs::SendFrame(camera, 640, 30).size(), rs::SendFrame(camera, 640, 95).size());
    // Undecodable input yields an empty result, not an exception.
    EXPECT_TRUE(rs::SendFrame({1, 2, 3, 4}, 640, 85).empty());
}

TEST_F(CameraSet, DistractorsAreStableDistinctPrintSizedCrops) {
    std::string error;
    const auto source = rs::DistractorSource::Open(*folder_, &error);
    ASSERT_TRUE(source) << error;
    const std::size_t photos = source->PhotoCount();
    ASSERT_EQ(photos, rs::DistractorPool().size());
    // Indices past the photo count wrap around: index photos uses photo 0 again, and 99999 *
    // photos + 3 leaves remainder 3, so a very large index still maps to a listed photo.
    for (const std::size_t i : {std::size_t{0}, std::size_t{1}, photos, 99999 * photos + 3}) {
        std::string from;
        const cv::Mat crop = source->Crop(i, &from);
        EXPECT_GE(std::max(crop.cols, crop.rows), 359) << i;
        EXPECT_LE(std::max(crop.cols, crop.rows), 721) << i;
        EXPECT_NE(from.find(rs::DistractorPool()[i % photos].file), std::string::npos) << from;
        // Asking twice must give equal pictures, so a crop may depend on its index but not on
        // earlier calls.
        EXPECT_EQ(source->Picture(i), source->Picture(i)) << i;
    }
    // Two crops of one photo are different pictures.
    EXPECT_NE(source->Picture(0), source->Picture(photos));
}

TEST(CameraSetErrors, AMissingPhotoIsAnError) {
    const auto empty = std::filesystem::temp_directory_path() / "orbisto-no-photos";
    // Succeeds when the folder is already there, so repeated runs work.
    std::filesystem::create_directories(empty);
    std::string error;
    EXPECT_FALSE(rs::BuildCameraSet(empty, {}, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    // Cleared so that the next check cannot pass on the message left by the call before.
    error.clear();
    EXPECT_FALSE(rs::DistractorSource::Open(empty, &error));
    EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
    // The folder is still empty, yet the message must be about the frame size: options have to be
    // checked before any photo is read.
    rs::CameraOptions tiny;
    tiny.frame_width = 10;
    EXPECT_FALSE(rs::BuildCameraSet(empty, tiny, &error));
    EXPECT_NE(error.find("64x64"), std::string::npos) << error;
}

}  // namespace
}  // namespace orbisto::server::testing

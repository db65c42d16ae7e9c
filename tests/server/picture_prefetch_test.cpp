// The import's pictures examined on worker threads: each row gets its own picture's examination, in the
// order the rows are taken, whether rows are skipped, taken again or left when the import ends early.
#include "server/intake/picture_prefetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/demo_content/marker_art.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

namespace orbisto::server::testing {
namespace {

namespace fs = std::filesystem;

class PicturePrefetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 10; ++i) {
            const fs::path p = dir_ / ("p" + std::to_string(i) + ".png");
            WriteBytes(p, demo::MakeMarkerPng(30 + i, 320 + 16 * i, 240));
            pictures_.push_back(p);
        }
        pictures_.insert(pictures_.begin() + 4, dir_ / "missing.png");
        orbisto::testing::WriteFile(dir_ / "notes.png", "notes");
        pictures_.insert(pictures_.begin() + 7, dir_ / "notes.png");
    }

    // The examination a row would have had without the prefetch.
    static void ExpectSameAsAlone(const ExaminedPicture& got, const fs::path& path) {
        const ExaminedPicture alone = ExamineMarkerPicture(path);
        EXPECT_EQ(got.path, path);
        EXPECT_EQ(got.refusal, alone.refusal);
        EXPECT_EQ(got.error, alone.error);
        ASSERT_EQ(got.verdict.has_value(), alone.verdict.has_value());
        if (got.verdict) {
            EXPECT_EQ(got.verdict->features.image_width, alone.verdict->features.image_width);
            EXPECT_EQ(got.verdict->features.Count(), alone.verdict->features.Count());
            EXPECT_EQ(got.verdict->words, alone.verdict->words);
        }
    }

    orbisto::testing::TempDir dir_;
    std::vector<fs::path> pictures_;
};

TEST_F(PicturePrefetchTest, EachRowGetsItsOwnPictureWhateverIsSkipped) {
    PicturePrefetch prefetch(pictures_, 3, 2);
    for (std::size_t row = 0; row < pictures_.size(); ++row) {
        if (row == 2 || row == 8 || row == 9) continue;  // rows refused before their picture
        SCOPED_TRACE("row " + std::to_string(row));
        ExpectSameAsAlone(prefetch.Take(row), pictures_[row]);
    }
}

TEST_F(PicturePrefetchTest, ARowTakenAgainOrLeftOverStillEnds) {
    {
        PicturePrefetch prefetch(pictures_, 4, 3);
        ExpectSameAsAlone(prefetch.Take(1), pictures_[1]);
        ExpectSameAsAlone(prefetch.Take(0), pictures_[0]);  // out of order: examined there and then
        ExpectSameAsAlone(prefetch.Take(6), pictures_[6]);
        EXPECT_EQ(prefetch.Take(pictures_.size()).refusal, RefusalKind::PictureFile);
    }  // the rest is never taken: the workers stop
    PicturePrefetch unused(pictures_, 2, 1);
}

}  // namespace
}  // namespace orbisto::server::testing

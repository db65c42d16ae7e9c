// Whole and cut-short video files: what the completeness check accepts and refuses.
#include "platform/media/container_completeness.h"
#include "support/temp_dir.h"
#include "support/video_fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orbisto::media {
namespace {

using testing::TempDir;

// Checks WhyVideoFileIsIncomplete, which answers with an empty string for a whole file and with a
// reason for any other. One short clip is made for the whole suite, and each test derives its
// files from it in its own temporary directory: repacked by the ffmpeg program, cut short, or
// patched by hand. The tests that repack need ffmpeg to be runnable.
class ContainerCompletenessTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, which is why the path it fills is static.
    static void SetUpTestSuite() {
        std::string error;
        plain_ = testing::CachedTestVideo(160, 96, 2.0, 15, testing::VideoPattern::ColourRuns, &error);
        ASSERT_FALSE(plain_.empty()) << error;
    }

    // The plain clip rewritten by the ffmpeg program with extra options (another layout or container).
    std::filesystem::path Remuxed(const std::string& name, const std::vector<std::string>& options) {
        const auto out = dir_ / name;
        // The streams are copied and not encoded again, so only the container differs from the
        // plain clip. ffmpeg picks the container from the extension of the output name.
        std::vector<std::string> argv = {"ffmpeg", "-nostdin",      "-loglevel", "error", "-y",
                                         "-i",     plain_.string(), "-c",        "copy"};
        // The options go after the input and before the output name, because ffmpeg applies
        // options to the file that follows them.
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(out.string());
        // An ASSERT could not be used here, as it returns without a value and this method returns
        // a path.
        EXPECT_EQ(testing::RunProgram(argv), 0) << name;
        return out;
    }

    std::filesystem::path Cut(const std::filesystem::path& source, double keep) {
        const auto size = std::filesystem::file_size(source);
        // The kept share is part of the name (0.3 gives "-cut-0.300000"), so several cuts of one
        // source do not overwrite each other.
        const auto out = dir_ / (source.stem().string() + "-cut-" + std::to_string(keep) + source.extension().string());
        EXPECT_TRUE(testing::MakeTruncatedCopy(source, out, static_cast<size_t>(static_cast<double>(size) * keep)));
        return out;
    }

    static inline std::filesystem::path plain_;
    TempDir dir_;
};

TEST_F(ContainerCompletenessTest, WholeFilesOfEveryLayoutPass) {
    const std::vector<std::filesystem::path> whole = {
        plain_,
        Remuxed("faststart.mp4", {"-movflags", "+faststart"}),
        Remuxed("fragmented.mp4", {"-movflags", "frag_keyframe+empty_moov"}),
        Remuxed("clip.mkv", {}),
    };
    for (const auto& file : whole) EXPECT_EQ(WhyVideoFileIsIncomplete(file), "") << file;
}

TEST_F(ContainerCompletenessTest, FilesCutShortAreRefusedWhereverTheCutFalls) {
    // The faststart layout is the one that plays when cut: its header comes first and still opens.
    const auto faststart = Remuxed("faststart.mp4", {"-movflags", "+faststart"});
    const auto fragmented = Remuxed("fragmented.mp4", {"-movflags", "frag_keyframe+empty_moov"});
    const auto matroska = Remuxed("clip.mkv", {});
    std::vector<std::filesystem::path> cut;
    // From a cut that loses most of the file to one that loses a thousandth of it. The single
    // missing byte below is the smallest cut there is.
    for (const double keep : {0.3, 0.9, 0.999}) {
        cut.push_back(Cut(faststart, keep));
        cut.push_back(Cut(plain_, keep));
        cut.push_back(Cut(fragmented, keep));
        cut.push_back(Cut(matroska, keep));
    }
    const auto lastByteMissing = dir_ / "last-byte-missing.mp4";
    ASSERT_TRUE(testing::MakeTruncatedCopy(faststart, lastByteMissing, std::filesystem::file_size(faststart) - 1));
    cut.push_back(lastByteMissing);
    for (const auto& file : cut) EXPECT_NE(WhyVideoFileIsIncomplete(file), "") << file;
}

TEST_F(ContainerCompletenessTest, SamplesPastTheEndAreRefusedEvenWhenTheBoxesAddUp) {
    // A cut faststart file whose last box was made to end where the file ends: only the sample table
    // still tells that pictures are missing.
    const auto faststart = Remuxed("faststart.mp4", {"-movflags", "+faststart"});
    std::string bytes = testing::ReadFile(faststart);
    // Multiplied before dividing, since 6 / 10 alone would be 0 in whole numbers. With the
    // faststart layout the header stays whole and the loss falls on the media data behind it.
    bytes.resize(bytes.size() * 6 / 10);
    std::size_t at = 0;
    // Walks the top-level boxes, each of which begins with a four-byte size, highest byte first,
    // and a four-byte type. Eight bytes must remain for that header to be read.
    while (at + 8 <= bytes.size()) {
        const auto byte = [&](std::size_t i) {
            // Goes through unsigned char because a negative char would be sign-extended and spoil
            // the combined size.
            return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
        };
        const std::uint32_t size = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        if (bytes.compare(at + 4, 4, "mdat") == 0) {
            const auto rest = static_cast<std::uint32_t>(bytes.size() - at);
            // Writes the new size highest byte first, with shifts of 24, 16, 8 and 0: a rest of
            // 0x00012345 is stored as 00 01 23 45.
            for (int i = 0; i < 4; ++i)
                bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(rest >> (24 - 8 * i));
            break;
        }
        // A size below 8 would not cover the header itself, and a size of 0 would keep the loop in
        // place for ever.
        ASSERT_GE(size, 8u);
        at += size;
    }
    const auto patched = dir_ / "patched.mp4";
    testing::WriteFile(patched, bytes);
    const std::string reason = WhyVideoFileIsIncomplete(patched);
    // The reason has to speak of samples, so a refusal on other grounds does not pass for this
    // check.
    EXPECT_NE(reason.find("sample"), std::string::npos) << reason;
}

TEST_F(ContainerCompletenessTest, FilesThatAreNoVideoAreRefused) {
    const auto empty = dir_ / "empty.mp4";
    testing::WriteFile(empty, "");
    const auto garbage = dir_ / "garbage.mp4";
    testing::MakeGarbageFile(garbage, 50000);
    const auto page = dir_ / "page.mp4";
    testing::MakeHtmlErrorPage(page);
    // The last path is never created: a file that does not exist must give a reason as well.
    for (const auto& file : {empty, garbage, page, dir_ / "missing.mp4"}) {
        EXPECT_NE(WhyVideoFileIsIncomplete(file), "") << file;
    }
}

}  // namespace
}  // namespace orbisto::media

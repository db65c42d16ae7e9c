// VideoPlayer on real H.264 files made by the fixtures: preparation, size, frames by time, looping, pause, failures.
#include "platform/media/video_player.h"
#include "platform/runtime/log.h"
#include "support/temp_dir.h"
#include "support/video_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace orbisto::media {
namespace {

using testing::Rgb;

// Only a failing run waits this long: the waits below return as soon as their condition holds, so
// a generous bound costs nothing on a fast machine and tolerates a slow decoder.
constexpr auto kTimeout = std::chrono::seconds(20);

// `done` may have effects (it updates the player), so it is not called again once it held.
bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    // The condition runs before the clock is looked at, so it is tried at least once, and a
    // condition that already holds returns without sleeping.
    do {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The texture holds four bytes a pixel, row by row, so for 320 x 240 the centre is (160, 120) and
// its bytes start at (120 * 320 + 160) * 4 = 154240. The fourth byte is left out; the size test
// checks it separately. An empty texture has no such pixel, so callers need one with a size.
Rgb CentrePixel(const rt::Texture& texture) {
    const size_t x = static_cast<size_t>(texture.width() / 2);
    const size_t y = static_cast<size_t>(texture.height() / 2);
    const size_t at = (y * static_cast<size_t>(texture.width()) + x) * 4;
    const auto& p = texture.pixels();
    return {p[at], p[at + 1], p[at + 2]};
}

// Each channel is judged alone: a difference of 24 passes, 25 in a single channel fails.
bool Near(const Rgb& a, const Rgb& b) {
    // H.264 at a low bit rate and the YUV round trip move solid colours by a few steps.
    return std::abs(a.r - b.r) <= 24 && std::abs(a.g - b.g) <= 24 && std::abs(a.b - b.b) <= 24;
}

std::string Show(const Rgb& c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// Players are locals of the test bodies, so they are destroyed before these members: the log
// capture and the directory outlive a worker that still reads a clip.
class VideoPlayerTest : public ::testing::Test {
protected:
    rt::ScopedLogCapture log;
    testing::TempDir dir;

    // A 1 s clip at 20 fps: red [0, 0.25), green [0.25, 0.5), blue [0.5, 0.75), grey [0.75, 1).
    std::filesystem::path Clip() {
        const auto path = dir / "clip.mp4";
        std::string error;
        // An EXPECT, since the ASSERT macros return without a value and cannot be used in a
        // function that returns a path. A failed encode is recorded here and then shows up again
        // as a failed preparation.
        EXPECT_TRUE(testing::MakeTestVideo(path, 320, 240, 1.0, 20, testing::VideoPattern::ColourRuns, &error))
            << error;
        return path;
    }

    // The run is the quarter of the clip, 0 to 3: at 0.3 s the clip is in run 1, at 0.8 s in run
    // 3.
    static Rgb Colour(int run) { return testing::TestVideoColours()[static_cast<size_t>(run)]; }

    void PrepareClip(VideoPlayer& player) {
        player.SetUrl(Clip().string());
        player.Prepare();
        // Waiting for either outcome ends the wait at once when preparation fails; the next line
        // then tells the two apart and prints the player's error. A failed ASSERT leaves only this
        // helper, and the calling test goes on.
        ASSERT_TRUE(WaitFor([&] { return player.isPrepared() || player.preparationFailed(); }));
        ASSERT_TRUE(player.isPrepared()) << player.error();
    }

    // Updates at the fixed time `now` (no time passes) until the texture shows `expected`; the worker may
    // still be decoding the frames in between.
    static ::testing::AssertionResult ShowsAt(VideoPlayer& player, double now, const Rgb& expected) {
        // Declared outside the lambda so that the failure message can show the colour of the last
        // try.
        Rgb seen;
        // The worker may still be behind (frames of an earlier pass can hold the same colour): only the
        // frame due at `now` counts.
        const bool shown = WaitFor([&] {
            // The same time is passed on each try, so the clock stands still while the worker
            // catches up. The player must have a target texture by now, as the next line
            // dereferences it.
            player.Update(now);
            seen = CentrePixel(*player.targetTexture());
            // The frame shown may not be ahead of the clock, and must be less than 0.2 s behind
            // it. At 0.3 s the frame from 0.0 is too old, while one from 0.25 counts. The 1e-9
            // absorbs rounding in the two times.
            const bool caughtUp = player.presentedFrameTime() <= player.time() + 1e-9 &&
                                  player.time() - player.presentedFrameTime() < 0.2;
            return caughtUp && Near(seen, expected);
        });
        if (shown) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "at " << now << " s the texture shows " << Show(seen) << ", expected " << Show(expected);
    }
};

struct SizeCase {
    int width;
    int height;
};

// Takes the clip directory and helpers from the base fixture and adds the size as a parameter, so
// the body below runs once for each size.
class VideoPlayerSizeTest : public VideoPlayerTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(VideoPlayerSizeTest, PreparesAndReportsTheVideoSize) {
    const auto [width, height] = GetParam();
    const auto path = dir / "video.mp4";
    std::string error;
    ASSERT_TRUE(testing::MakeTestVideo(path, width, height, 0.5, 24, testing::VideoPattern::ColourRuns, &error))
        << error;

    VideoPlayer player;
    // Before preparation the size is unknown and reads as zero.
    EXPECT_EQ(player.width(), 0u);
    player.SetUrl(path.string());
    player.Prepare();
    ASSERT_TRUE(WaitFor([&] { return player.isPrepared() || player.preparationFailed(); }));
    ASSERT_TRUE(player.isPrepared()) << player.error();
    EXPECT_FALSE(player.preparationFailed());
    EXPECT_EQ(player.width(), static_cast<uint32_t>(width));
    EXPECT_EQ(player.height(), static_cast<uint32_t>(height));
    EXPECT_NEAR(player.duration(), 0.5, 0.05);

    auto texture = std::make_shared<rt::Texture>(width, height);
    player.SetTargetTexture(texture);
    player.Play();
    // This looks at the centre pixel only; the loop below covers the edges once the frame is known
    // to be there.
    EXPECT_TRUE(ShowsAt(player, 0.0, Colour(0)));
    // Every row and column is converted, the last ones included (they take separate paths).
    const auto& pixels = texture->pixels();
    ASSERT_EQ(pixels.size(), static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    const size_t row = static_cast<size_t>(width) * 4;
    // Byte offsets of the four corners and of the last pixel in the third row from the bottom. For
    // 320 x 240 a row is 1280 bytes and the whole 307200, giving 0, 1276, 307196, 305920 and
    // 304636.
    for (const size_t at : {size_t{0}, row - 4, pixels.size() - 4, pixels.size() - row, pixels.size() - 2 * row - 4}) {
        EXPECT_TRUE(Near({pixels[at], pixels[at + 1], pixels[at + 2]}, Colour(0)))
            << "pixel at byte " << at << " is " << Show({pixels[at], pixels[at + 1], pixels[at + 2]});
        // Compared exactly, unlike the colours, because opacity does not go through the lossy
        // encoding.
        EXPECT_EQ(pixels[at + 3], 255) << "opaque";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, VideoPlayerSizeTest,
                         // 324 wide: not a whole number of the scaler's pixel blocks, so the right edge takes
                         // the exact path.
                         ::testing::Values(SizeCase{1920, 1080}, SizeCase{1080, 1920}, SizeCase{320, 240},
                                           SizeCase{324, 240}),
                         [](const auto& param) {
                             // Test names must be unique within the suite and made of letters,
                             // digits or underscores, hence "1920x1080" with a plain x.
                             return std::to_string(param.param.width) + "x" + std::to_string(param.param.height);
                         });

TEST_F(VideoPlayerTest, FramesFollowThePresentationTime) {
    VideoPlayer player;
    PrepareClip(player);
    auto texture = std::make_shared<rt::Texture>(320, 240);
    player.SetTargetTexture(texture);
    player.Play();

    // The clock of the app starts anywhere: only time since play counts.
    EXPECT_TRUE(ShowsAt(player, 100.0, Colour(0)));
    EXPECT_TRUE(ShowsAt(player, 100.3, Colour(1)));
    EXPECT_TRUE(ShowsAt(player, 100.55, Colour(2)));
    EXPECT_TRUE(ShowsAt(player, 100.8, Colour(3)));
    // The first update anchored the clock at 100.0, so 100.8 reads as 0.8.
    EXPECT_NEAR(player.time(), 0.8, 1e-9);
    EXPECT_TRUE(player.isPlaying());
    // Four different colours were seen, so at least four frames were presented; how many of those
    // in between were shown depends on the worker's pace.
    EXPECT_GE(player.framesPresented(), 4u);
}

TEST_F(VideoPlayerTest, LoopsAtTheEndByDefault) {
    VideoPlayer player;
    EXPECT_TRUE(player.isLooping());
    PrepareClip(player);
    player.SetTargetTexture(std::make_shared<rt::Texture>(320, 240));
    player.Play();

    EXPECT_TRUE(ShowsAt(player, 0.0, Colour(0)));
    EXPECT_TRUE(ShowsAt(player, 0.9, Colour(3)));
    // In a 1 s clip 1.1 s is 0.1 s into the second pass, which is red, and 1.35 s is 0.35 s into
    // it, which is green.
    EXPECT_TRUE(ShowsAt(player, 1.1, Colour(0))) << "the second pass starts with the first frame";
    EXPECT_TRUE(ShowsAt(player, 1.35, Colour(1)));
    // One update jumps from 1.35 to 3.6 s, over the ends at 2 and 3 s, and lands 0.6 s into a
    // pass, in the blue run.
    EXPECT_TRUE(ShowsAt(player, 3.6, Colour(2))) << "several passes on";
    EXPECT_TRUE(player.isPlaying());
}

TEST_F(VideoPlayerTest, WithoutLoopingStopsOnTheLastFrameAndPlayRestarts) {
    VideoPlayer player;
    player.SetLooping(false);
    PrepareClip(player);
    player.SetTargetTexture(std::make_shared<rt::Texture>(320, 240));
    player.Play();

    EXPECT_TRUE(ShowsAt(player, 0.0, Colour(0)));
    EXPECT_TRUE(ShowsAt(player, 0.9, Colour(3)));
    // Polled at a time past the 1 s end, since the player may stop only after the worker has
    // delivered the remaining frames.
    ASSERT_TRUE(WaitFor([&] {
        player.Update(1.5);
        return !player.isPlaying();
    }));
    EXPECT_TRUE(Near(CentrePixel(*player.targetTexture()), Colour(3))) << "the last frame stays";

    player.Play();
    // Playing again after the end may need a new preparation, so the clock is not started before
    // it is done. The update at 2.0 then anchors the new play at its first frame.
    ASSERT_TRUE(WaitFor([&] { return player.isPrepared(); }));
    EXPECT_TRUE(ShowsAt(player, 2.0, Colour(0))) << "playing after the end starts again";
}

TEST_F(VideoPlayerTest, PauseHoldsTheFrameAndPausedTimeIsNotCounted) {
    VideoPlayer player;
    PrepareClip(player);
    player.SetTargetTexture(std::make_shared<rt::Texture>(320, 240));
    player.Play();
    EXPECT_TRUE(ShowsAt(player, 0.0, Colour(0)));
    EXPECT_TRUE(ShowsAt(player, 0.3, Colour(1)));

    player.Pause();
    EXPECT_FALSE(player.isPlaying());
    for (double now = 0.3; now < 5.0; now += 0.1) {
        player.Update(now);
    }
    // Gives the worker time to get ahead, so a frame wrongly shown during the pause would be
    // caught by the checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    player.Update(5.0);
    EXPECT_NEAR(player.time(), 0.3, 1e-9);
    EXPECT_TRUE(Near(CentrePixel(*player.targetTexture()), Colour(1))) << "paused holds the frame";

    player.Play();
    EXPECT_TRUE(ShowsAt(player, 10.0, Colour(1))) << "the first update after play only anchors the clock";
    // The clock stood at 0.3 when paused and was anchored again at 10.0, so 10.3 means 0.6 s, in
    // the blue run. Counting the pause would give a different time and fail the next line.
    EXPECT_TRUE(ShowsAt(player, 10.3, Colour(2)));
    EXPECT_NEAR(player.time(), 0.6, 1e-9);
}

TEST_F(VideoPlayerTest, PreparedButNotPlayingShowsTheFirstFrame) {
    VideoPlayer player;
    PrepareClip(player);
    auto texture = std::make_shared<rt::Texture>(320, 240);
    // Filled with black first, so that the red can only have come from the player.
    texture->Fill(0, 0, 0, 255);
    player.SetTargetTexture(texture);
    EXPECT_TRUE(ShowsAt(player, 0.0, Colour(0)));
    // Without Play the clock does not run: 3 s later the picture is still the first frame.
    player.Update(3.0);
    EXPECT_TRUE(Near(CentrePixel(*texture), Colour(0)));
    EXPECT_FALSE(player.isPlaying());
}

TEST_F(VideoPlayerTest, TextureOfAnotherSizeTakesTheVideoSize) {
    VideoPlayer player;
    PrepareClip(player);
    auto texture = std::make_shared<rt::Texture>(16, 16);
    player.SetTargetTexture(texture);
    player.Play();
    EXPECT_TRUE(ShowsAt(player, 0.0, Colour(0)));
    // The test's own pointer sees the new size, so the player resized this texture rather than
    // replacing it with another.
    EXPECT_EQ(texture->width(), 320);
    EXPECT_EQ(texture->height(), 240);
}

TEST_F(VideoPlayerTest, TextureSetLaterReceivesTheCurrentFrame) {
    VideoPlayer player;
    PrepareClip(player);
    player.Play();
    player.Update(0.0);  // the first frame is decoded during preparation, so this takes it
    auto texture = std::make_shared<rt::Texture>(320, 240);
    texture->Fill(0, 0, 0, 255);
    // The version is read after the fill, so the increase below comes from setting the texture and
    // not from the test's own write.
    const uint64_t before = texture->version();
    player.SetTargetTexture(texture);
    EXPECT_GT(texture->version(), before) << "written at once, not on the next new frame";
    EXPECT_TRUE(Near(CentrePixel(*texture), Colour(0)));
}

TEST_F(VideoPlayerTest, PlayBeforePrepareAlsoPrepares) {
    VideoPlayer player;
    player.SetUrl(Clip().string());
    player.SetTargetTexture(std::make_shared<rt::Texture>(320, 240));
    player.Play();
    // Playing is reported at once, while the preparation it started may still be running.
    EXPECT_TRUE(player.isPlaying());
    ASSERT_TRUE(WaitFor([&] { return player.isPrepared(); }));
    EXPECT_TRUE(ShowsAt(player, 0.0, Colour(0)));
}

TEST_F(VideoPlayerTest, NewUrlResetsThePlayer) {
    VideoPlayer player;
    PrepareClip(player);
    const auto tall = dir / "tall.mp4";
    // Width and height are swapped against the first clip, so a size left over from it cannot pass
    // for the new one.
    ASSERT_TRUE(testing::MakeTestVideo(tall, 240, 320, 0.5, 24));

    player.SetUrl(tall.string());
    // Checked without waiting: the reset is complete when SetUrl returns.
    EXPECT_FALSE(player.isPrepared());
    EXPECT_EQ(player.width(), 0u);
    player.Prepare();
    ASSERT_TRUE(WaitFor([&] { return player.isPrepared(); }));
    EXPECT_EQ(player.width(), 240u);
    EXPECT_EQ(player.height(), 320u);
}

TEST_F(VideoPlayerTest, DestroyingWhileDecodingIsSafe) {
    const auto path = dir / "big.mp4";
    ASSERT_TRUE(testing::MakeTestVideo(path, 1920, 1080, 0.5, 24));
    for (int round = 0; round < 5; ++round) {
        VideoPlayer player;
        player.SetUrl(path.string());
        player.Prepare();
        // Even rounds destroy the player right after Prepare, odd ones after it was prepared and
        // had started playing, so both stages of the worker's life are interrupted.
        if (round % 2 == 1) {
            WaitFor([&] { return player.isPrepared(); });
            player.Play();
            player.Update(0.0);
        }
    }  // each destructor stops and joins its worker mid-work
}

TEST_F(VideoPlayerTest, MovedPlayerKeepsPlaying) {
    VideoPlayer first;
    PrepareClip(first);
    VideoPlayer second = std::move(first);
    EXPECT_TRUE(second.isPrepared());
    // Asking the moved-from player is allowed here and must find it unprepared, so the two do not
    // both claim the same video.
    EXPECT_FALSE(first.isPrepared());  // NOLINT(bugprone-use-after-move): a moved-from player is a fresh one
    second.SetTargetTexture(std::make_shared<rt::Texture>(320, 240));
    second.Play();
    EXPECT_TRUE(ShowsAt(second, 0.0, Colour(0)));
}

// Files that are not playable videos must end as a failed preparation, never as a crash or a prepared player.
class VideoPlayerFailureTest : public VideoPlayerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(VideoPlayerFailureTest, ReportsPreparationFailure) {
    const std::string kind = GetParam();
    const auto path = dir / ("broken-" + kind + ".mp4");
    if (kind == "garbage") {
        testing::MakeGarbageFile(path, 200000);
    } else if (kind == "html") {
        testing::MakeHtmlErrorPage(path);
    } else if (kind == "empty") {
        testing::WriteFile(path, "");
    } else if (kind == "truncated") {
        // The cached clip may be shared with other tests, so the half is cut from a copy and the
        // original stays whole.
        const auto whole = testing::CachedTestVideo(320, 240, 1.0, 20);
        ASSERT_FALSE(whole.empty());
        ASSERT_TRUE(testing::MakeTruncatedCopy(whole, path, std::filesystem::file_size(whole) / 2));
    } else if (kind == "directory") {
        std::filesystem::create_directories(path);
    }  // "missing": nothing is made

    VideoPlayer player;
    auto texture = std::make_shared<rt::Texture>(8, 8);
    // Four different values that no step of the test writes again, so a player touching the
    // texture would show in the checks at the end.
    texture->Fill(1, 2, 3, 4);
    player.SetTargetTexture(texture);
    player.SetUrl(path.string());
    // Play alone starts the preparation, so the failure is also met by a player that already
    // counts as playing.
    player.Play();
    ASSERT_TRUE(WaitFor([&] {
        player.Update(1.0);
        // Stopping on a prepared player too makes a wrongly accepted file fail at once below
        // instead of after the full timeout.
        return player.preparationFailed() || player.isPrepared();
    }));
    EXPECT_TRUE(player.preparationFailed());
    EXPECT_FALSE(player.isPrepared());
    EXPECT_NE(player.error(), "");
    EXPECT_EQ(player.width(), 0u);
    EXPECT_EQ(player.height(), 0u);
    // One more update after the failure, which must not write to the texture either.
    player.Update(2.0);
    EXPECT_EQ(texture->width(), 8) << "the texture is left alone";
    EXPECT_EQ(texture->pixels()[0], 1);
    EXPECT_TRUE(log->ContainsSubstring(path.string())) << "the failure is logged with the file";
}

INSTANTIATE_TEST_SUITE_P(Files, VideoPlayerFailureTest,
                         ::testing::Values("garbage", "html", "empty", "truncated", "missing", "directory"));

TEST_F(VideoPlayerTest, PrepareWithoutUrlFails) {
    VideoPlayer player;
    player.Prepare();
    // No wait is needed: with no URL the failure is known when Prepare returns.
    EXPECT_TRUE(player.preparationFailed());
    EXPECT_NE(player.error(), "");
}

}  // namespace
}  // namespace orbisto::media

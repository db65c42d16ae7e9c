// Video playback on the marker: sizing, placement, tracked and untracked preparation, the user's pause,
// unplayable cache files and the fullscreen hand-over.
#include "content_fixture.h"

#include "content/full_screen_video_player.h"
#include "content/full_screen_view_template.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/scene.h"
#include "support/video_fixtures.h"

#include <algorithm>
#include <filesystem>

namespace orbisto::content::testing {
namespace {

namespace fs = std::filesystem;

// Checks video playback on a marker by feeding a spawned ContentController tracking events and
// reading back its player, container, fitter and log. Most tests start with CachedVideoMarker,
// which puts a generated file in the cache and handles the find and the answer, then call
// TrackUntilPrepared, which delivers tracked frames until the log reports the preparation. From
// there they deliver losses, finds and tracked frames, or open the fullscreen view, which must be
// in the scene before OpenFullscreen is called. The log is searched from its start, so a test that
// loops over cases clears it before each one.
class PlayVideoTest : public ContentFixture {
protected:
    // A video marker whose file is already cached, found and with its answer handled.
    ContentController& CachedVideoMarker(int width, int height, int64_t mode = 3,
                                         const nlohmann::json& transform = TransformJson({0, 0, 0}, {0, 0, 0},
                                                                                         {1, 1, 1})) {
        // The size is part of the uid and so of the file name, so cases of different sizes within
        // one test do not share a cache file or an answer.
        const std::string uid = TestId() + "-" + std::to_string(width) + "x" + std::to_string(height);
        const std::string name = uid + ".mp4";
        // Written before the find, and nothing is put on the server here, so the video has to come
        // from the cache.
        EXPECT_TRUE(orbisto::testing::MakeTestVideo(CachePath(name), width, height, 0.5, 10));
        SetMarkerAnswer(uid, VideoAnswer("media/" + name, mode, transform));
        auto& c = Spawn(uid);
        FindAndAwaitAnswer(c);
        return c;
    }

    // Tracked frames until the video is prepared.
    bool TrackUntilPrepared(ContentController& c) {
        // The condition itself delivers the tracked frame, so the marker stays tracked while the
        // preparation runs. An older "Video prepared " line left in the log would satisfy it after
        // a single frame.
        return PumpUntil([&] {
            c.DeliverTrackedFrame();
            return log->ContainsSubstring("Video prepared ");
        });
    }

    // Position of the first log line that begins with `part`. With no such line it is the log's
    // size, which sorts after every real position, so callers make sure that the line exists
    // before comparing.
    size_t LogIndex(const std::string& part) const {
        const auto texts = log->texts();
        const auto it =
            std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) == 0; });
        return static_cast<size_t>(it - texts.begin());
    }

    // The view's visibility and its contentController are read through the class rather than an
    // instance, so a test that loops destroys its view before making the next one.
    rt::Ref<FullScreenVideoPlayer> MakeFullscreenView() {
        auto& root = scene.Instantiate(MakeFullScreenViewTemplate());
        return root.GetComponentRef<FullScreenVideoPlayer>();
    }
};

TEST_F(PlayVideoTest, TextureFitterAndPlacementFollowTheVideoAndTheAnswer) {
    struct Case {
        int width, height;
        float ratio;
        int64_t mode;
        int expectedMode;
    };
    // The high halves are there to be dropped: 2^32 + 4 = 4294967300 leaves 4 in the low 32 bits,
    // and 7 * 2^32 + 1 = 30064771073 leaves 1.
    const Case cases[] = {
        {1920, 1080, 1.7777778f, 3, 3},
        {1080, 1920, 0.5625f, (int64_t{1} << 32) + 4, 4},  // only the low 32 bits select the mode
        {1280, 720, 1.7777778f, (int64_t{7} << 32) + 1, 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.width) + "x" + std::to_string(tc.height));
        // Without this the previous case's "Video prepared " line would end the wait in
        // TrackUntilPrepared too early.
        log.sink().Clear();
        auto& c = CachedVideoMarker(tc.width, tc.height, tc.mode,
                                    TransformJson({0.0f, 0.01f, 0.2f}, {90.0f, 0.0f, 0.0f}, {1.5f, 1.0f, 0.5f}));
        ASSERT_TRUE(TrackUntilPrepared(c));
        ASSERT_NE(c.videoTexture, nullptr);
        EXPECT_EQ(c.videoTexture->width(), tc.width);
        EXPECT_EQ(c.videoTexture->height(), tc.height);
        EXPECT_EQ(c.videoTexture->depthBits(), 0);
        EXPECT_EQ(c.videoRawImage->texture, c.videoTexture);
        EXPECT_EQ(c.videoPlayer->targetTexture(), c.videoTexture);
        EXPECT_EQ(c.aspectRatioFitter->aspectRatio(), tc.ratio) << "w / h in single precision";
        EXPECT_EQ(c.aspectRatioFitter->aspectMode(), tc.expectedMode);
        rt::GameObject& video = *c.videoObject;
        EXPECT_EQ(video.localPosition(), rt::Vec3(0.0f, 0.01f, 0.2f));
        EXPECT_EQ(video.localScale(), rt::Vec3(1.5f, 1.0f, 0.5f));
        // Comparing a rotated vector avoids comparing quaternions, where q and -q stand for the
        // same rotation. Here (0, 1, 0) becomes (0, cos 90, sin 90) = (0, 0, 1).
        const rt::Vec3 up = video.localRotation() * rt::Vec3(0, 1, 0);
        EXPECT_NEAR(up.z, 1.0f, 1e-5f) << "90 degrees about x turns +y into +z";
        // Frames reach the texture through the player's per-frame update.
        ASSERT_TRUE(PumpUntil([&] { return c.videoPlayer->player().framesPresented() > 0; }));
        scene.Destroy(c.gameObject());
        Step();
    }
}

TEST_F(PlayVideoTest, VideoAnswerWithoutDataStillPlays) {
    const std::string uid = TestId();
    ASSERT_TRUE(orbisto::testing::MakeTestVideo(CachePath("bare.mp4"), 160, 90, 0.5, 10));
    // The answer carries only a type and a url. With no mode the fitter is expected to read 0, and
    // with no transform the scale stays at 1.
    SetMarkerAnswer(uid, nlohmann::json{{"response", {{"content", {{"type", "video"}, {"url", "media/bare.mp4"}}}}}});
    auto& c = Spawn(uid);
    FindAndAwaitAnswer(c);
    ASSERT_TRUE(TrackUntilPrepared(c));
    EXPECT_EQ(c.aspectRatioFitter->aspectMode(), 0);
    EXPECT_EQ(c.videoObject->localScale(), rt::Vec3(1.0f)) << "the template's placement stays";
    EXPECT_TRUE(c.videoPlayerContainer->activeSelf());
}

TEST_F(PlayVideoTest, PreparedWhileTrackedPlaysAtOnce) {
    auto& c = CachedVideoMarker(160, 90);
    ASSERT_TRUE(TrackUntilPrepared(c));
    EXPECT_TRUE(c.videoPlayer->isPlaying());
    EXPECT_TRUE(c.videoPlayerContainer->activeSelf());
    // The text is matched exactly as the controller logs it, spelling included, so the two have to
    // change together.
    ASSERT_TRUE(log->Contains("is trackign: True"));
    // LogIndex would let a missing "Video prepared " line pass here, but TrackUntilPrepared has
    // already shown that it exists.
    EXPECT_LT(LogIndex("is trackign: True"), LogIndex("Video prepared ")) << "the tracking line comes first";
    EXPECT_TRUE(log->Contains("Playing video from " + CachePath(TestId() + "-160x90.mp4")));
}

TEST_F(PlayVideoTest, PreparedWhileNotTrackedWaitsForTheNextTrackedFrame) {
    auto& c = CachedVideoMarker(160, 90);
    // The loss comes before any wait for the preparation, and AwaitLogPart, unlike
    // TrackUntilPrepared, delivers no tracked frames, so the preparation is reported while the
    // marker is untracked.
    c.DeliverLost();
    ASSERT_TRUE(AwaitLogPart("Video prepared "));
    EXPECT_TRUE(log->Contains("is trackign: False"));
    EXPECT_FALSE(c.videoPlayer->isPlaying());
    EXPECT_FALSE(c.videoPlayerContainer->activeSelf());

    c.DeliverFound();
    EXPECT_FALSE(c.videoPlayer->isPlaying()) << "the find alone does not play";
    TrackedFrames(c, 1);
    EXPECT_TRUE(c.videoPlayer->isPlaying());
    EXPECT_TRUE(c.videoPlayerContainer->activeSelf());
}

TEST_F(PlayVideoTest, UserPauseHoldsAcrossLossAndFind) {
    auto& c = CachedVideoMarker(160, 90);
    ASSERT_TRUE(TrackUntilPrepared(c));
    // The loss, find and tracked frame that follow are the sequence that starts an unpaused video,
    // so only the user's pause can hold it back. The container shows again all the same, and
    // Resume plays at once without another tracked frame.
    c.Pause();
    EXPECT_TRUE(c.UserPaused());
    EXPECT_FALSE(c.videoPlayer->isPlaying());
    c.DeliverLost();
    c.DeliverFound();
    TrackedFrames(c, 1);
    EXPECT_FALSE(c.videoPlayer->isPlaying()) << "paused by the user stays paused";
    EXPECT_TRUE(c.videoPlayerContainer->activeSelf());
    c.Resume();
    EXPECT_FALSE(c.UserPaused());
    EXPECT_TRUE(c.videoPlayer->isPlaying());
}

TEST_F(PlayVideoTest, UnplayableCachedFileIsRemovedAndTheNextObjectDownloadsAgain) {
    const std::string uid = TestId();
    const std::string path = "/media/" + uid + "/clip.mp4";
    // The cache holds an HTML page under the video's name while the server has a playable file.
    // The name alone makes it a cache hit, so the bad content only comes to light during the
    // preparation.
    orbisto::testing::MakeHtmlErrorPage(CachePath("clip.mp4"));
    ServeVideo(path);
    SetMarkerAnswer(uid, VideoAnswer(path.substr(1)));

    auto& first = Spawn(uid);
    FindAndAwaitAnswer(first);
    EXPECT_TRUE(Downloader(first).finished) << "a cache hit";
    ASSERT_TRUE(AwaitLogPart("Video could not be prepared: " + CachePath("clip.mp4")));
    EXPECT_FALSE(fs::exists(CachePath("clip.mp4"))) << "removed, so the next recognition downloads it";
    EXPECT_FALSE(log->ContainsSubstring("Video prepared "));
    EXPECT_EQ(first.videoTexture, nullptr);
    // The controller stays usable.
    TrackedFrames(first, 22);
    first.DeliverLost();
    first.DeliverFound();
    TrackedFrames(first, 2);
    EXPECT_FALSE(first.videoPlayerContainer->activeSelf());
    // The failed preparation must not leave a routine waiting in the scene.
    EXPECT_EQ(scene.routineCount(), 0u);
    scene.Destroy(first.gameObject());
    Step();

    auto& second = Spawn(uid);
    FindAndAwaitAnswer(second);
    ASSERT_TRUE(AwaitLog("Download Completed"));
    // The count covers the whole test, so exactly one request also proves that the first object
    // made none.
    EXPECT_EQ(Server().RequestCount(path), 1u);
    // The log was not cleared, but the first object never logged "Video prepared ", so a match
    // here belongs to the second one.
    ASSERT_TRUE(TrackUntilPrepared(second));
    EXPECT_TRUE(second.videoPlayerContainer->activeSelf());
}

TEST_F(PlayVideoTest, ErrorPageServedAsTheVideoIsNotKept) {
    const std::string uid = TestId();
    const std::string path = "/media/" + uid + "/clip.mp4";
    const auto page = serveDir / "page.html";
    orbisto::testing::MakeHtmlErrorPage(page);
    Server().ServeFile(path, page, "text/html");
    SetMarkerAnswer(uid, VideoAnswer(path.substr(1)));
    auto& c = Spawn(uid);
    FindAndAwaitAnswer(c);
    // The download itself completes whatever the bytes are. The page is rejected only when the
    // preparation fails, so both lines are awaited before looking for leftover files.
    ASSERT_TRUE(AwaitLog("Download Completed"));
    ASSERT_TRUE(AwaitLogPart("Video could not be prepared"));
    EXPECT_FALSE(fs::exists(CachePath("clip.mp4")));
    EXPECT_TRUE(TempFiles("clip.mp4").empty());
}

TEST_F(PlayVideoTest, FullscreenKeepsTheVideoThroughLossAndClosingDecides) {
    struct Case {
        const char* name;
        bool trackedAtClose;
        bool userPausedInFullscreen;
        bool playingAfterClose;
    };
    // After closing, the video plays only if the marker is tracked at that moment and the user has
    // not paused it. "lost" fails the first condition and "tracked-user-paused" the second.
    const Case cases[] = {
        {"tracked", true, false, true},
        {"lost", false, false, false},
        {"tracked-user-paused", true, true, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        log.sink().Clear();
        auto view = MakeFullscreenView();
        auto& c = CachedVideoMarker(160, 90);
        ASSERT_TRUE(TrackUntilPrepared(c));

        // The control inside the video container opens the view.
        auto* button = c.videoPlayerContainer->FindInChildren("FullscreenButton");
        ASSERT_NE(button, nullptr);
        button->GetComponent<rt::Button>()->Click();
        EXPECT_TRUE(c.fullscreen);
        EXPECT_TRUE(FullScreenVideoPlayer::Visible());
        EXPECT_EQ(view->videoImage->texture, c.videoTexture);
        EXPECT_TRUE(view->videoInterface->contentController.Is(&c));
        EXPECT_TRUE(FullScreenVideoPlayer::contentController.Is(&c));
        EXPECT_EQ(view->videoAspectRatioFitter->aspectRatio(), 160.0f / 90.0f);

        // The marker is lost in all three cases. Those with trackedAtClose find it again below, so
        // that flag describes the moment of closing and not the whole time in fullscreen.
        c.DeliverLost();
        EXPECT_TRUE(c.videoPlayer->isPlaying()) << "a loss does not pause the fullscreen video";
        EXPECT_FALSE(c.videoPlayerContainer->activeSelf()) << "the container is still hidden";
        if (tc.userPausedInFullscreen) {
            // The view's button acts on the controller it was opened for, so the pause ends up in
            // the same flag that Pause sets on the marker.
            view->videoInterface->ButtonClick();
            EXPECT_TRUE(c.UserPaused());
        }
        if (tc.trackedAtClose) {
            c.DeliverFound();
            TrackedFrames(c, 1);
        }
        // The back key closes the view.
        scene.input().PressKey("escape");
        // The key is held over one step so that a frame sees it down, then released over another
        // so that the next case starts with it up.
        Step();
        scene.input().ReleaseKey("escape");
        Step();
        EXPECT_FALSE(c.fullscreen);
        EXPECT_FALSE(FullScreenVideoPlayer::Visible());
        EXPECT_EQ(c.videoPlayer->isPlaying(), tc.playingAfterClose);
        EXPECT_EQ(c.UserPaused(), tc.userPausedInFullscreen) << "closing does not change the user's pause";
        // The next case uses the same uid and makes its own view, so both objects go first.
        scene.Destroy(c.gameObject());
        scene.Destroy(view->gameObject());
        Step();
    }
}

TEST_F(PlayVideoTest, FullscreenOfAPortraitVideoUsesItsRatio) {
    auto view = MakeFullscreenView();
    auto& c = CachedVideoMarker(1080, 1920);
    ASSERT_TRUE(TrackUntilPrepared(c));
    c.OpenFullscreen();
    // 1080 / 1920 is 0.5625, which a float holds exactly, so equality is a fair check.
    EXPECT_EQ(view->videoAspectRatioFitter->aspectRatio(), 0.5625f);
}

TEST_F(PlayVideoTest, BackKeyWithTheViewClosedChangesNothing) {
    auto view = MakeFullscreenView();
    auto& c = CachedVideoMarker(160, 90);
    ASSERT_TRUE(TrackUntilPrepared(c));
    c.OpenFullscreen();
    view->CloseFullscreen();
    ASSERT_FALSE(c.fullscreen);
    // Losing and finding the marker again ends with a playing video, so a wrong reaction to the
    // key would show up as a stopped video or a user pause.
    c.DeliverLost();
    c.DeliverFound();
    TrackedFrames(c, 1);
    ASSERT_TRUE(c.videoPlayer->isPlaying());
    scene.input().PressKey("escape");
    Step();
    scene.input().ReleaseKey("escape");
    Step();
    EXPECT_TRUE(c.videoPlayer->isPlaying());
    EXPECT_FALSE(c.UserPaused());
    // Called directly, without the view, to check that the controller itself ignores a close it
    // has no open view for.
    c.OnFullscreenClosed();
    EXPECT_TRUE(c.videoPlayer->isPlaying()) << "no effect while not fullscreen";
}

TEST_F(PlayVideoTest, ClosingAfterTheControllerWentOnlyHidesTheView) {
    auto view = MakeFullscreenView();
    auto& c = CachedVideoMarker(160, 90);
    ASSERT_TRUE(TrackUntilPrepared(c));
    c.OpenFullscreen();
    scene.Destroy(c.gameObject());
    Step();
    // The view's reference does not keep the controller alive: it reports the object as gone, and
    // CloseFullscreen must then hide the view with no controller to tell.
    EXPECT_FALSE(FullScreenVideoPlayer::contentController.exists());
    view->CloseFullscreen();
    EXPECT_FALSE(FullScreenVideoPlayer::Visible());
}

TEST_F(PlayVideoTest, OpenFullscreenWithoutAViewKeepsTheFlagDown) {
    auto& c = Spawn(TestId());
    c.OpenFullscreen();
    // A raised flag would keep a loss from pausing the video, with no view there to close and
    // lower it again.
    EXPECT_FALSE(c.fullscreen);
    EXPECT_TRUE(log->ContainsSubstring("the scene has no fullscreen view"));
}

}  // namespace
}  // namespace orbisto::content::testing

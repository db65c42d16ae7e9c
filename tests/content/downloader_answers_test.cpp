// The video downloader against answers that are not simply the file: redirects, no length, cut short,
// addresses that need encoding.
#include "content_fixture.h"

#include "support/scripted_http_peer.h"
#include "support/video_fixtures.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orbisto::content::testing {
namespace {

namespace fs = std::filesystem;
using orbisto::testing::ScriptedHttpPeer;

// Files left in the cache's folder of transfers in progress.
int TransfersLeft(const std::string& dataDir) {
    std::error_code ec;
    int count = 0;
    for (const auto& entry : fs::directory_iterator(dataDir + "/temp", ec)) {
        (void)entry;
        ++count;
    }
    return count;
}

std::string Bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class DownloaderAnswersTest : public ContentFixture {
protected:
    bool AwaitCompletion(FastDownloader& d, double seconds = 10.0) {
        return PumpUntil([&] { return d.client && !d.client->isBusy(); }, seconds);
    }

    // The content server sends the app on to `target` with a redirect of `status`.
    void RedirectTo(const std::string& path, const std::string& target, int status = 302) {
        orbisto::testing::HttpTestServer::Response moved;
        moved.status = status;
        moved.body = "<html>moved</html>";
        moved.headers = {{"Location", target}};
        Server().Respond(path, moved);
    }
};

TEST_F(DownloaderAnswersTest, AVideoWithoutLengthIsCachedOnlyWhenItIsWhole) {
    // Faststart: a cut copy of this layout still opens and plays its first part, so only the container
    // itself can tell that it is cut.
    const fs::path faststart = serveDir / "faststart.mp4";
    ASSERT_EQ(orbisto::testing::RunProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                                            orbisto::testing::CachedTestVideo(320, 240, 1.0, 10).string(), "-c", "copy",
                                            "-movflags", "+faststart", faststart.string()}),
              0);
    const std::string whole = Bytes(faststart);
    // Sends the body without a length and closes: a cut-off connection looks just like the end.
    ScriptedHttpPeer media([&whole](const std::string& head) {
        return ScriptedHttpPeer::CloseDelimited(
            head.starts_with("GET /cut.mp4 ") ? whole.substr(0, whole.size() * 6 / 10) : whole);
    });
    const std::string id = TestId();
    struct Case {
        const char* name;
        bool cached;
    };
    for (const Case& c : {Case{"cut.mp4", false}, Case{"whole.mp4", true}}) {
        SCOPED_TRACE(c.name);
        log.sink().Clear();
        const std::string path = "/media/" + id + "/" + c.name;
        RedirectTo(path, media.baseUrl() + c.name);
        auto& d = Downloader(Spawn(id + c.name));
        ASSERT_TRUE(d.DownloadFile(path.substr(1)));
        ASSERT_TRUE(AwaitCompletion(d));
        Step(2);
        EXPECT_EQ(fs::exists(CachePath(c.name)), c.cached);
        EXPECT_EQ(log->Contains("Download Completed"), c.cached);
        if (c.cached) {
            EXPECT_EQ(Bytes(CachePath(c.name)), whole);
            EXPECT_TRUE(AwaitLog("Video prepared " + CachePath(c.name)));
        } else {
            EXPECT_TRUE(log->ContainsSubstring("DownloadError.IncompleteError")) << "logged as a failed transfer";
            EXPECT_FALSE(d.finished);
            EXPECT_FALSE(log->ContainsSubstring("Playing video from"));
        }
        EXPECT_EQ(TransfersLeft(DataDir()), 0) << "a transfer left its file behind";
    }
}

// A video that never ends, or is cut again and again, never fills the disk: each failed transfer ends
// at the size limit at most, and its file goes.
TEST_F(DownloaderAnswersTest, EndlessAndCutVideosLeaveNothingBehind) {
    ScriptedHttpPeer media([](const std::string& head) {
        if (head.starts_with("GET /endless.mp4 ")) return ScriptedHttpPeer::Endless(std::string(64 * 1024, 'e'));
        return ScriptedHttpPeer::CloseDelimited(std::string(300000, 'c'));
    });
    const std::string id = TestId();
    struct Case {
        const char* name;
        int times;
        const char* error;
    };
    for (const Case& c : {Case{"endless.mp4", 2, "DownloadError.TooLargeError"},
                          Case{"cut.mp4", 20, "DownloadError.IncompleteError"}}) {
        SCOPED_TRACE(c.name);
        const std::string path = "/media/" + id + "/" + c.name;
        RedirectTo(path, media.baseUrl() + c.name);
        for (int i = 0; i < c.times; ++i) {
            log.sink().Clear();
            auto& d = Downloader(Spawn(id + c.name + std::to_string(i)));
            d.maxVideoBytes = 8 << 20;
            ASSERT_TRUE(d.DownloadFile(path.substr(1)));
            ASSERT_TRUE(AwaitCompletion(d, 60.0));
            Step(2);
            EXPECT_TRUE(log->ContainsSubstring(c.error));
            EXPECT_FALSE(fs::exists(CachePath(c.name)));
            EXPECT_EQ(TransfersLeft(DataDir()), 0) << "a failed transfer left its file behind";
            // Gone before its next try, so that only the next attempt's own file can be seen.
            scene.Destroy(d.gameObject());
            Step();
        }
    }
}

TEST_F(DownloaderAnswersTest, ARedirectedVideoIsFollowedAndTheFileIsCached) {
    const std::string id = TestId();
    const fs::path video = ServeVideo("/media/" + id + "/real.mp4");
    for (const int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        const std::string name = "moved" + std::to_string(status) + ".mp4";
        const std::string path = "/media/" + id + "/" + name;
        RedirectTo(path, Server().Url("media/" + id + "/real.mp4"), status);
        auto& d = Downloader(Spawn(id + name));
        ASSERT_TRUE(d.DownloadFile(path.substr(1)));
        ASSERT_TRUE(AwaitCompletion(d));
        Step(2);
        ASSERT_TRUE(fs::exists(CachePath(name)));
        EXPECT_EQ(Bytes(CachePath(name)), Bytes(video)) << "the video, not the redirect's page";
        EXPECT_TRUE(d.finished);
    }
}

TEST_F(DownloaderAnswersTest, AContentUrlWithASpaceDownloadsUnderItsOwnName) {
    const std::string id = TestId();
    const fs::path video = ServeVideo("/media/" + id + "/my clip.mp4");
    auto& d = Downloader(Spawn(id));
    ASSERT_TRUE(d.DownloadFile("media/" + id + "/my clip.mp4"));
    ASSERT_TRUE(AwaitLog("Download Completed"));
    EXPECT_EQ(Bytes(CachePath("my clip.mp4")), Bytes(video));
    EXPECT_FALSE(d.progressBar->gameObject().activeSelf());
    EXPECT_TRUE(AwaitLog("Video prepared " + CachePath("my clip.mp4")));
}

}  // namespace
}  // namespace orbisto::content::testing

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

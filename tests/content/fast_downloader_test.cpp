// The video downloader against a loopback server and a temporary cache: hits, transfers, progress, failures.
#include "content_fixture.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/scene.h"
#include "shell/clear_cache.h"
#include "support/video_fixtures.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

namespace orbisto::content::testing {
namespace {

namespace fs = std::filesystem;

// Drives a FastDownloader inside a scene and reads the outcome from its fields, the log, the files
// on disk and the server's request counts. DownloadFile takes one of three ways: a file already in
// the cache finishes at once without a client, an unusable name is refused, and other names start
// a client that fills a temporary file, which is then moved into the cache and played. Tests that
// look at a running transfer hold the server's answer, step frames and then release it. Results of
// a transfer arrive while frames run, so the tests pump or step before reading them.
class FastDownloaderTest : public ContentFixture {
protected:
    // A downloader of a fresh content object, used directly (no marker request).
    FastDownloader& NewDownloader() { return Downloader(Spawn(TestId())); }

    // Pumps frames until a client exists and has gone idle. A cache hit or a refused name leaves
    // client null, so waiting here would run into the timeout and return false. An idle client
    // says that the transfer has ended, not that it succeeded; callers step a little further
    // before they read the log or the widgets.
    bool AwaitCompletion(FastDownloader& d, double seconds = 10.0) {
        return PumpUntil([&] { return d.client && !d.client->isBusy(); }, seconds);
    }
};

TEST(FastDownloaderNames, CacheFileNameIsTheLastPathSegment) {
    struct Case {
        const char* url;
        const char* name;
        bool usable;
    };
    // "..." is usable because just the exact names "." and ".." stand for directories; a test for
    // leading dots would refuse too much.
    const Case cases[] = {
        {"media/a/clip.mp4", "clip.mp4", true},
        {"clip.mp4", "clip.mp4", true},
        {"media/clip.mp4?v=2", "clip.mp4?v=2", true},  // the query stays part of the name
        {"media/a?next=/b.mp4", "b.mp4", true},        // the last "/" wins, even inside the query
        {"media/", "", false},
        {"", "", false},
        {"media/.", ".", false},
        {"media/..", "..", false},
        {"..", "..", false},
        {"media/...", "...", true},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(FastDownloader::FileNameOf(tc.url), tc.name) << tc.url;
        EXPECT_EQ(FastDownloader::IsUsableCacheName(tc.name), tc.usable) << tc.url;
    }
    // The length is passed explicitly because a string built from the bare literal would stop at
    // the NUL and test the harmless name "a" instead.
    EXPECT_FALSE(FastDownloader::IsUsableCacheName(std::string("a\0b", 3)));
}

TEST(FastDownloaderNames, PercentIsTruncatedIn64BitIntegers) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        int64_t received, total;
        std::optional<int64_t> percent;
    };
    // 5'000'000'000 does not fit 32 bits, and kMax times 100 does not fit 64, so the percentage
    // cannot come from a plain multiplication first. kMax is odd, so kMax / 2 lies just under one
    // half and must give 49; in double arithmetic it would round to 50. A total of -1 or 0 has no
    // percentage, which also keeps zero out of the division.
    const Case cases[] = {
        {999, 1000, 99},      {0, 1000, 0},         {1000, 1000, 100},
        {1, 3, 33},           {2, 3, 66},           {5'000'000'000LL, 10'000'000'000LL, 50},
        {kMax, kMax, 100},    {kMax / 2, kMax, 49}, {5, -1, std::nullopt},
        {5, 0, std::nullopt},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(FastDownloader::TruncatedPercent(tc.received, tc.total), tc.percent)
            << tc.received << "/" << tc.total;
    }
}

TEST_F(FastDownloaderTest, CacheHitPlaysFromTheCacheWithoutARequest) {
    const std::string id = TestId();
    const std::string url = "media/" + id + "/clip.mp4";
    // The file has to be in the cache before DownloadFile runs, since the decision between hit and
    // transfer is made inside that call.
    ASSERT_TRUE(orbisto::testing::MakeTestVideo(CachePath("clip.mp4"), 160, 90, 0.5, 10));
    auto& d = NewDownloader();
    // Both widgets are switched on by hand, so that the checks below can tell "hidden by the hit"
    // from "was not shown to begin with".
    d.progressText->gameObject().SetActive(true);
    d.progressBar->gameObject().SetActive(true);

    EXPECT_TRUE(d.DownloadFile(url));
    EXPECT_TRUE(d.finished) << "finished as soon as DownloadFile returns";
    EXPECT_FALSE(d.downloading);
    EXPECT_FALSE(d.progressBar->gameObject().activeSelf());
    EXPECT_TRUE(d.progressText->gameObject().activeSelf()) << "only the bar is hidden on a cache hit";
    EXPECT_TRUE(log->Contains("Playing video from " + CachePath("clip.mp4")));
    EXPECT_EQ(d.client, nullptr);
    ASSERT_TRUE(AwaitLog("Video prepared " + CachePath("clip.mp4")));
    // Counted last, after the frames that prepared the video, so a request sent late would show up
    // as well.
    EXPECT_EQ(Server().RequestCount("/" + url), 0u);
}

TEST_F(FastDownloaderTest, FreshTransferShowsProgressMovesIntoTheCacheAndPlays) {
    const std::string id = TestId();
    const std::string path = "/media/" + id + "/clip.mp4";
    const fs::path source = ServeVideo(path);
    // With the answer held back the transfer stays in flight, and the state right after the start
    // can be checked without racing the server.
    Hold(path);
    auto& d = NewDownloader();

    // The server's paths begin with a slash while DownloadFile takes a path relative to the
    // server, hence substr(1).
    EXPECT_TRUE(d.DownloadFile(path.substr(1)));
    EXPECT_TRUE(d.downloading);
    EXPECT_FALSE(d.finished);
    EXPECT_EQ(d.newFileName, "clip.mp4");
    EXPECT_TRUE(d.progressBar->gameObject().activeSelf());
    EXPECT_TRUE(d.progressText->gameObject().activeSelf());
    EXPECT_EQ(d.progressBar->maxValue, 100.0f);
    EXPECT_EQ(d.progressBar->value(), 0.0f);
    // The temporary directory exists as soon as DownloadFile returns; the test has not created it.
    EXPECT_TRUE(fs::is_directory(DataDir() + "/temp"));
    Step();
    EXPECT_EQ(d.progressText->text, "0% ") << "the text shows 0 from the first frame";

    // The handler is called directly with received and total bytes, because the held transfer
    // reports nothing by itself. 999 of 1000 is 99.9 percent and is cut to 99. The step gives the
    // bar and text a frame to take the value over.
    d.client_DownloadProgressChanged({999, 1000});
    Step();
    EXPECT_EQ(d.progressBar->value(), 99.0f) << "truncated, not rounded";
    EXPECT_EQ(d.progressText->text, "99% ");
    // A total of -1 yields no percentage, so the stored 99 must survive instead of falling back to
    // 0.
    d.client_DownloadProgressChanged({999, -1});
    Step();
    EXPECT_EQ(d.progressText->text, "99% ") << "an unknown length keeps the last percentage";

    Release(path);
    ASSERT_TRUE(AwaitLog("Download Completed"));
    EXPECT_TRUE(fs::exists(CachePath("clip.mp4")));
    EXPECT_TRUE(TempFiles("clip.mp4").empty());
    // Equal sizes show that the whole body reached the cache, not just that a file of that name
    // appeared.
    EXPECT_EQ(fs::file_size(CachePath("clip.mp4")), fs::file_size(source));
    EXPECT_FALSE(d.downloading);
    EXPECT_TRUE(d.finished);
    EXPECT_FALSE(d.progressBar->gameObject().activeSelf());
    // After a transfer both widgets go, unlike on a cache hit, where the text is left as it was.
    EXPECT_FALSE(d.progressText->gameObject().activeSelf());
    EXPECT_TRUE(log->Contains("Playing video from " + CachePath("clip.mp4"))) << "playback starts from the cache path";
    EXPECT_TRUE(AwaitLog("Video prepared " + CachePath("clip.mp4")));
    EXPECT_EQ(Server().RequestCount(path), 1u);
}

TEST_F(FastDownloaderTest, RealProgressReachesTheBarOnTheMainThread) {
    const std::string id = TestId();
    const std::string path = "/media/" + id + "/slow.mp4";
    orbisto::testing::HttpTestServer::Response slow;
    // 64 KiB in pieces of 8 KiB makes eight chunks, and 60 ms between them stretches the transfer
    // to roughly half a second. That leaves many frames in which the progress lies between 0 and
    // 100.
    slow.body = std::string(64 * 1024, 'x');
    slow.chunkBytes = 8 * 1024;
    slow.chunkDelay = std::chrono::milliseconds(60);
    Server().Respond(path, slow);
    auto& d = NewDownloader();
    ASSERT_TRUE(d.DownloadFile(path.substr(1)));
    // Both bounds are strict: 0 would also hold before the first report and 100 after the last
    // one, and neither would prove that a report arrived midway.
    ASSERT_TRUE(PumpUntil([&] { return d.progress > 0.0f && d.progress < 100.0f; }));
    // One more frame lets the widgets catch up with the value just seen. They are compared with
    // d.progress rather than a fixed number, as the transfer goes on meanwhile and may have moved
    // it.
    Step();
    EXPECT_EQ(d.progressBar->value(), d.progress);
    EXPECT_EQ(d.progressText->text, std::to_string(static_cast<int>(d.progress)) + "% ");
    ASSERT_TRUE(AwaitLog("Download Completed"));
    EXPECT_EQ(d.progress, 100.0f);
    // Not a video: the mended playback removes it from the cache again.
    EXPECT_TRUE(AwaitLogPart("Video could not be prepared"));
}

TEST_F(FastDownloaderTest, UrlsSharingTheLastSegmentShareOneCacheFile) {
    const std::string id = TestId();
    const std::string first = "/media/" + id + "/a/clip.mp4";
    const std::string second = "/media/" + id + "/b/clip.mp4";
    ServeVideo(first);
    ServeVideo(second);
    auto& d1 = NewDownloader();
    ASSERT_TRUE(d1.DownloadFile(first.substr(1)));
    ASSERT_TRUE(AwaitLog("Download Completed"));

    // A second content object is needed, because the first downloader has already finished with
    // its own file.
    auto& d2 = Downloader(Spawn(id + "-second"));
    EXPECT_TRUE(d2.DownloadFile(second.substr(1)));
    EXPECT_TRUE(d2.finished) << "served from the first one's cache file";
    EXPECT_EQ(d2.client, nullptr);
    // A few more frames give a mistaken request time to reach the server before it is counted.
    Step(3);
    EXPECT_EQ(Server().RequestCount(second), 0u);
    // Two entries for the same path: the object that downloaded the file and the one that found it
    // both play it.
    EXPECT_EQ(log->Count("Playing video from " + CachePath("clip.mp4")), 2u);
}

TEST_F(FastDownloaderTest, QueryStringIsPartOfTheCacheName) {
    const std::string id = TestId();
    const std::string path = "/media/" + id + "/clip.mp4";
    ServeVideo(path);
    auto& d = NewDownloader();
    // The server is set up for the path without the query, so the query matters here for the cache
    // name alone.
    ASSERT_TRUE(d.DownloadFile(path.substr(1) + "?v=2"));
    EXPECT_EQ(d.newFileName, "clip.mp4?v=2");
    ASSERT_TRUE(AwaitLog("Download Completed"));
    EXPECT_TRUE(fs::exists(CachePath("clip.mp4?v=2")));
    // The bare name must stay free: a file stored there would be taken as a hit for the URL
    // without a query, although its content was requested with one.
    EXPECT_FALSE(fs::exists(CachePath("clip.mp4")));
    EXPECT_TRUE(AwaitLog("Video prepared " + CachePath("clip.mp4?v=2")));
}

TEST_F(FastDownloaderTest, FailedTransfersAreLoggedAndRemoveTheirTemporaryFile) {
    const std::string id = TestId();
    struct Case {
        const char* name;
        int status;
        // SIZE_MAX lets the body run to its end. 0 is a marker for "half the file", worked out
        // below because the size is known only once the video has been made.
        size_t breakAfter;
        const char* logged;
    };
    const Case cases[] = {
        {"not-found", 404, SIZE_MAX, "DownloadError.HttpError"},
        {"broken-off", 200, 0, "DownloadError.ConnectionError"},  // half the file
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string path = "/media/" + id + "/" + tc.name + ".mp4";
        const std::string name = std::string(tc.name) + ".mp4";
        orbisto::testing::HttpTestServer::Response response;
        response.status = tc.status;
        // Even the 404 carries a complete video as its body, so a downloader that ignored the
        // status would put a playable file into the cache and fail the checks below.
        response.file = orbisto::testing::CachedTestVideo(320, 240, 1.0, 10);
        response.breakAfterBytes = tc.breakAfter == 0 ? fs::file_size(response.file) / 2 : tc.breakAfter;
        response.chunked = false;
        Server().Respond(path, response);

        // Every case gets a content object of its own, so no state of the previous failure carries
        // over.
        auto& d = Downloader(Spawn(id + tc.name));
        ASSERT_TRUE(d.DownloadFile(path.substr(1)));
        ASSERT_TRUE(AwaitCompletion(d));
        Step(2);
        // The two cases expect different error names, so the entry of the first cannot satisfy the
        // check of the second.
        EXPECT_TRUE(log->ContainsSubstring(tc.logged));
        EXPECT_FALSE(log->Contains("Download Completed"));
        // downloading stays true after a failure, so it means "not finished yet" rather than
        // "bytes are arriving"; client->isBusy() tells the latter.
        EXPECT_TRUE(d.downloading) << "the failed state keeps showing the last percentage";
        EXPECT_FALSE(d.finished);
        EXPECT_EQ(d.progressBar->value(), d.progress);
        EXPECT_TRUE(d.progressBar->gameObject().activeSelf());
        EXPECT_TRUE(TempFiles(name).empty()) << "a failed transfer's partial file goes with it";
        EXPECT_FALSE(fs::exists(CachePath(name)));
        EXPECT_FALSE(log->ContainsSubstring("Playing video from"));
    }
}

TEST_F(FastDownloaderTest, AFailedTransferSaysWhyOnScreenAndTriesAgainLater) {
    const std::string id = TestId();
    const std::string path = "/media/" + id + "/later.mp4";
    orbisto::testing::HttpTestServer::Response missing;
    missing.status = 404;
    missing.file = orbisto::testing::CachedTestVideo(320, 240, 1.0, 10);
    Server().Respond(path, missing);
    auto& d = NewDownloader();
    ASSERT_TRUE(d.DownloadFile(path.substr(1)));
    ASSERT_TRUE(AwaitCompletion(d));
    Step(2);
    // The text joins the reason, "the video is not on the server yet", with the countdown to the
    // next try, here 5 seconds.
    EXPECT_EQ(d.progressText->text, "Видео пока нет на сервере. Повторим через 5 с");
    // One frame of 2 s: the wait runs on scene time, so 5 - 2 leaves 3 without the test really
    // sleeping.
    Step(1, 2.0);
    EXPECT_EQ(d.progressText->text, "Видео пока нет на сервере. Повторим через 3 с") << "the countdown runs";
    EXPECT_EQ(Server().RequestCount(path), 1u) << "no second try before its time";

    // A second failure waits twice as long.
    Step(1, 3.0);
    // 2 s and 3 s of frame time use up the first wait of 5 s, and the second try starts in that
    // frame.
    EXPECT_TRUE(log->ContainsSubstring("trying the download again"));
    ASSERT_TRUE(AwaitCompletion(d));
    Step(2);
    EXPECT_EQ(Server().RequestCount(path), 2u);
    // The wait has doubled from 5 to 10 seconds and starts anew after the second failure.
    EXPECT_EQ(d.progressText->text, "Видео пока нет на сервере. Повторим через 10 с");
    EXPECT_TRUE(TempFiles("later.mp4").empty()) << "a failed try's partial file goes at once";

    // The operator puts the video back: the next try plays it.
    ServeVideo(path);
    // A single frame of 10 s covers the whole doubled wait, so the third try is due at once.
    Step(1, 10.0);
    ASSERT_TRUE(AwaitCompletion(d));
    // The log is awaited as well, because an idle client does not yet mean that the file was moved
    // and playback begun.
    ASSERT_TRUE(AwaitLog("Playing video from " + CachePath("later.mp4")));
    EXPECT_TRUE(d.finished);
    EXPECT_FALSE(d.progressBar->gameObject().activeSelf());
    EXPECT_TRUE(TempFiles("later.mp4").empty());
}

TEST(FastDownloaderNames, AFailureIsToldInThePersonsWords) {
    using Kind = net::DownloadError::Kind;
    struct Case {
        Kind kind;
        const char* message;
        const char* text;
    };
    // The three Http cases share their kind and differ in the message alone, so the status has to
    // be read from it: 404 and 410 both mean a missing video, while 500 falls to the general text.
    // A write error is told in the same general words, without the technical message.
    const Case cases[] = {
        {Kind::Http, "HTTP/1.1 404 Not Found", "Видео пока нет на сервере"},
        {Kind::Http, "HTTP/1.1 410 Gone", "Видео пока нет на сервере"},
        {Kind::Http, "HTTP/1.1 500 Internal Server Error", "Видео не загрузилось"},
        {Kind::Connection, "Couldn't connect to server", "Нет связи с сервером"},
        {Kind::Write, "disk full", "Видео не загрузилось"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(FastDownloader::FailureText({tc.kind, tc.message, ""}), tc.text) << tc.message;
    }
}

TEST_F(FastDownloaderTest, RestartAfterABrokenOffTransferDownloadsAgainFromZero) {
    const std::string id = TestId();
    const std::string path = "/media/" + id + "/clip.mp4";
    orbisto::testing::HttpTestServer::Response broken;
    broken.file = orbisto::testing::CachedTestVideo(320, 240, 1.0, 10);
    // Half of the body is sent before the connection breaks, so the transfer has really received
    // data when it fails.
    broken.breakAfterBytes = fs::file_size(broken.file) / 2;
    Server().Respond(path, broken);
    {
        auto& d = NewDownloader();
        ASSERT_TRUE(d.DownloadFile(path.substr(1)));
        ASSERT_TRUE(AwaitCompletion(d));
        ASSERT_TRUE(TempFiles("clip.mp4").empty());
        // Destroying the object stands for the application's end. The step completes it before the
        // scope closes, and the reference d must not be used after this.
        scene.Destroy(d.gameObject());
        Step();
    }

    // The next start: nothing partial is left for the cache cleaner, and the video is not cached.
    auto& cleanerObject = scene.CreateObject("ClearCache");
    cleanerObject.AddComponent<shell::ClearCache>().persistentDataPath = dataDir.path();
    Step();
    EXPECT_TRUE(TempFiles("clip.mp4").empty());

    // Replaces the broken answer for the same path, so the second start meets a whole file.
    Server().ServeFile(path, broken.file, "video/mp4");
    Hold(path);
    auto& d = Downloader(Spawn(id + "-again"));
    ASSERT_TRUE(d.DownloadFile(path.substr(1)));
    // Had the half file been taken for a cached one, this would already be true.
    EXPECT_FALSE(d.finished);
    Step();
    EXPECT_EQ(d.progressBar->value(), d.progress);
    EXPECT_EQ(d.progressText->text, std::to_string(static_cast<int>(d.progress)) + "% ");
    Release(path);
    ASSERT_TRUE(AwaitLog("Download Completed"));
    EXPECT_TRUE(fs::exists(CachePath("clip.mp4")));
    // One request from before the restart and one after it; a retry by the destroyed downloader
    // would make three.
    EXPECT_EQ(Server().RequestCount(path), 2u);
    EXPECT_TRUE(AwaitLog("Video prepared " + CachePath("clip.mp4")));
}

TEST_F(FastDownloaderTest, NamesOutsideTheCacheAreFailedTransfers) {
    const std::string id = TestId();
    // Something one level up that a ".." name must never reach.
    orbisto::testing::WriteFile(dataDir / "inner" / "keep.txt", "keep");
    // The first two URLs give an empty name, the others "." or "..". With an empty name the cache
    // path is the cache directory itself, which exists, so a bare existence check would call it a
    // hit.
    for (const std::string& url : std::vector<std::string>{"media/" + id + "/", "", "media/.", "media/..", ".."}) {
        SCOPED_TRACE(url);
        // The count is taken anew for each URL, because a refused URL has no path of its own whose
        // requests could be counted.
        const size_t requestsBefore = Server().TotalRequests();
        // The URL's length keeps the object ids apart: 0, 2, 7 and 8 for the fixed ones, and more
        // for the one that contains the test id.
        auto& d = Downloader(Spawn(id + "-" + std::to_string(url.size())));
        // A refused name is reported by the return value at once, whereas a transfer that fails
        // later has already returned true.
        EXPECT_FALSE(d.DownloadFile(url));
        EXPECT_TRUE(log->ContainsSubstring("gives no usable cache file name"));
        EXPECT_TRUE(d.downloading);
        EXPECT_FALSE(d.finished);
        // No client is created, so AwaitCompletion could not be used here; plain steps take its
        // place.
        EXPECT_EQ(d.client, nullptr);
        Step(3);
        EXPECT_EQ(Server().TotalRequests(), requestsBefore) << "nothing is fetched";
        EXPECT_FALSE(log->ContainsSubstring("Playing video from")) << "the cache directory is not a cached video";
        EXPECT_FALSE(log->Contains("Download Completed"));
        scene.Destroy(d.gameObject());
        Step();
    }
    EXPECT_TRUE(fs::exists(dataDir / "inner" / "keep.txt"));
}

TEST_F(FastDownloaderTest, NameOfADirectoryInTheCacheIsNotACacheHit) {
    const std::string id = TestId();
    const std::string path = "/media/" + id + "/temp";
    ServeVideo(path);
    // The directory is made beforehand, so that it is already there when DownloadFile looks for a
    // cached file called "temp".
    fs::create_directories(DataDir() + "/temp");
    auto& d = NewDownloader();
    ASSERT_TRUE(d.DownloadFile(path.substr(1)));
    EXPECT_FALSE(d.finished) << "the temporary directory is not a cached video";
    ASSERT_TRUE(AwaitCompletion(d));
    Step();
    // The transfer itself succeeds; it is the move that fails, because a directory holds the
    // target name. The download then counts as unfinished and nothing is played.
    EXPECT_TRUE(log->ContainsSubstring("Download could not be moved into the cache"));
    EXPECT_FALSE(d.finished);
    EXPECT_TRUE(fs::is_directory(DataDir() + "/temp"));
    EXPECT_FALSE(log->ContainsSubstring("Playing video from"));
}

TEST_F(FastDownloaderTest, TransferOutlivesItsContentObjectAndStillFillsTheCache) {
    const std::string id = TestId();
    const std::string path = "/media/" + id + "/clip.mp4";
    ServeVideo(path);
    Hold(path);
    auto& d = NewDownloader();
    ASSERT_TRUE(d.DownloadFile(path.substr(1)));
    Step();
    // The object goes while its answer is still held, so the transfer must finish without it. From
    // here on d is gone, which is why the wait below polls the cache file instead of d.client.
    scene.Destroy(d.gameObject());
    Step();
    Release(path);
    ASSERT_TRUE(PumpUntil([&] { return fs::exists(CachePath("clip.mp4")); }));
    EXPECT_TRUE(log->Contains("Download Completed"));
    EXPECT_TRUE(TempFiles("clip.mp4").empty());
    // The file is cached for the next visit, but with its content object gone there is nothing
    // left to play it.
    EXPECT_FALSE(log->ContainsSubstring("Playing video from"));
}

TEST_F(FastDownloaderTest, BarFollowsTheMarkerWhileTheVideoDownloads) {
    const std::string uid = TestId();
    const std::string path = "/media/" + uid + "/clip.mp4";
    ServeVideo(path);
    Hold(path);
    SetMarkerAnswer(uid, VideoAnswer(path.substr(1)));
    auto& c = Spawn(uid);
    auto& d = Downloader(c);
    FindAndAwaitAnswer(c);
    EXPECT_TRUE(d.progressBar->gameObject().activeSelf());
    EXPECT_TRUE(d.progressText->gameObject().activeSelf());
    c.DeliverLost();
    EXPECT_FALSE(d.progressBar->gameObject().activeSelf()) << "bar and text are hidden on loss";
    EXPECT_FALSE(d.progressText->gameObject().activeSelf());
    c.DeliverFound();
    EXPECT_TRUE(d.progressBar->gameObject().activeSelf()) << "and shown again on find";
    EXPECT_TRUE(d.progressText->gameObject().activeSelf());
    // Tracked frames normally bring the video up; while the file is missing they must leave the
    // container hidden and the player paused.
    TrackedFrames(c, 2);
    EXPECT_FALSE(c.videoPlayerContainer->activeSelf());
    EXPECT_FALSE(c.videoPlayer->isPlaying()) << "paused while the download has not finished";

    Release(path);
    ASSERT_TRUE(AwaitLog("Download Completed"));
    EXPECT_FALSE(d.progressBar->gameObject().activeSelf());
    // Losing and finding the marker brought the bar back during the transfer; the same pair of
    // events must not do so once it has finished.
    c.DeliverLost();
    c.DeliverFound();
    EXPECT_FALSE(d.progressBar->gameObject().activeSelf()) << "a finished download keeps its bar hidden";
    // The container is opened by a tracked frame once the video is ready, so the condition
    // delivers one on every round of pumping.
    ASSERT_TRUE(PumpUntil([&] {
        c.DeliverTrackedFrame();
        return c.videoPlayerContainer->activeSelf();
    }));
    EXPECT_TRUE(c.videoPlayer->isPlaying());
}

TEST_F(FastDownloaderTest, VideoAnswerWithACachedFileNeverShowsTheBar) {
    const std::string uid = TestId();
    ASSERT_TRUE(orbisto::testing::MakeTestVideo(CachePath("cached.mp4"), 160, 90, 0.5, 10));
    SetMarkerAnswer(uid, VideoAnswer("media/" + uid + "/cached.mp4"));
    auto& c = Spawn(uid);
    FindAndAwaitAnswer(c);
    EXPECT_TRUE(Downloader(c).finished);
    EXPECT_FALSE(Downloader(c).progressBar->gameObject().activeSelf());
    // A cache hit hides the bar but leaves the text alone, so the text is off here because finding
    // the marker did not switch it on either.
    EXPECT_FALSE(Downloader(c).progressText->gameObject().activeSelf());
    ASSERT_TRUE(AwaitLog("Video prepared " + CachePath("cached.mp4")));
}

}  // namespace
}  // namespace orbisto::content::testing

namespace orbisto::content::testing {
namespace {

// Reads the cache file over and over on its own thread while transfers run, and remembers whether it
// ever saw it other than whole.
class CacheWatcher {
public:
    CacheWatcher(fs::path cached, std::string expected)
        : cached_(std::move(cached)), expected_(std::move(expected)), thread_([this] { Watch(); }) {}
    // Sets the flag before joining, otherwise join would wait forever. A std::thread destroyed
    // while still joinable ends the program, so the join cannot be left out.
    ~CacheWatcher() {
        stop_ = true;
        thread_.join();
    }
    int partialSightings() const { return partial_; }
    int wholeSightings() const { return whole_; }

private:
    void Watch() {
        while (!stop_) {
            std::ifstream in(cached_, std::ios::binary);
            // A missing file counts as neither whole nor partial: before the first transfer is
            // done there is rightly nothing to open.
            if (in) {
                const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                // The conditional picks one of the two counters and the increment applies to it.
                // An empty or shortened file differs from expected_ and so counts as partial.
                ++(bytes == expected_ ? whole_ : partial_);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    fs::path cached_;
    std::string expected_;
    std::atomic<bool> stop_{false};
    std::atomic<int> partial_{0}, whole_{0};
    // Must stay the last member: members are initialised in the order of declaration, and the
    // thread starts reading the others as soon as it is constructed.
    std::thread thread_;
};

std::string ReadAll(const fs::path& path) {
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
    // string, which callers have to rule out themselves.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A marker that comes back while its video still downloads: the first content object went (another marker
// took over) and its transfer runs on; the new one starts a second transfer of the same file.
TEST_F(FastDownloaderTest, MarkerBackDuringItsDownloadPlaysTheOneWholeCachedFile) {
    const std::string id = TestId();
    const std::string path = "/media/" + id + "/clip.mp4";
    orbisto::testing::HttpTestServer::Response slow;
    slow.file = orbisto::testing::CachedTestVideo(320, 240, 1.0, 10);
    ASSERT_FALSE(slow.file.empty());
    // Tiny chunks with a pause after them keep the first transfer running long enough for the
    // second to start beside it.
    slow.chunkBytes = 128;
    slow.chunkDelay = std::chrono::milliseconds(8);
    Server().Respond(path, slow);
    const std::string source = ReadAll(slow.file);
    // More than 512 bytes means more than four chunks, and it also rules out an unreadable source,
    // which would read as empty.
    ASSERT_GT(source.size(), 4 * slow.chunkBytes) << "the transfers must overlap";
    // Started before the first transfer, so that the very moment the cache file appears is watched
    // too.
    CacheWatcher watcher(CachePath("clip.mp4"), source);

    auto& first = Downloader(Spawn(id + "-first"));
    ASSERT_TRUE(first.DownloadFile(path.substr(1)));
    ASSERT_TRUE(PumpUntil([&] { return first.progress > 0.0f; }));
    scene.Destroy(first.gameObject());
    Step();

    auto& live = Downloader(Spawn(id + "-back"));
    ASSERT_TRUE(live.DownloadFile(path.substr(1)));
    EXPECT_FALSE(live.finished) << "nothing is cached yet";
    // live may finish through the file cached by the first transfer while its own is still
    // running, so its own end is awaited separately below.
    ASSERT_TRUE(PumpUntil([&] { return live.finished; })) << "the live content object plays once the file is cached";
    ASSERT_TRUE(AwaitLog("Video prepared " + CachePath("clip.mp4")));
    ASSERT_TRUE(AwaitCompletion(live));
    Step(2);

    EXPECT_EQ(Server().RequestCount(path), 2u);
    EXPECT_EQ(log->Count("Download Completed"), 2u);
    EXPECT_TRUE(log->ContainsSubstring("this copy is dropped")) << "the later transfer keeps the cached file";
    EXPECT_EQ(log->Count("Playing video from " + CachePath("clip.mp4")), 1u)
        << "the live content object plays once, though its own transfer ended after the file was cached";
    EXPECT_EQ(ReadAll(CachePath("clip.mp4")), source);
    EXPECT_EQ(watcher.partialSightings(), 0) << "a cached file is whole whenever it can be seen";
    // Keeps the check above from passing emptily: a watcher that had not seen the file at all
    // would report 0 partial sightings as well.
    EXPECT_GT(watcher.wholeSightings(), 0);
    EXPECT_TRUE(TempFiles("clip.mp4").empty()) << "each transfer's own file was moved in or dropped";
    EXPECT_FALSE(log->ContainsSubstring("Video could not be prepared"));
    EXPECT_FALSE(log->ContainsSubstring("could not be moved"));
    EXPECT_TRUE(live.contentController->videoPlayer->isPrepared());
}

TEST_F(FastDownloaderTest, EachTransferWritesItsOwnTemporaryFile) {
    const std::string id = TestId();
    const std::string path = "/media/" + id + "/clip.mp4";
    ServeVideo(path);
    Hold(path);
    auto& a = Downloader(Spawn(id + "-a"));
    auto& b = Downloader(Spawn(id + "-b"));
    ASSERT_TRUE(a.DownloadFile(path.substr(1)));
    ASSERT_TRUE(b.DownloadFile(path.substr(1)));
    // Counted while both answers are held: one shared temporary file would give 1, and the two
    // transfers would write over each other.
    EXPECT_EQ(TempFiles("clip.mp4").size(), 2u);
    Release(path);
    ASSERT_TRUE(AwaitCompletion(a));
    ASSERT_TRUE(AwaitCompletion(b));
    Step(2);
    EXPECT_TRUE(a.finished);
    EXPECT_TRUE(b.finished);
    EXPECT_TRUE(TempFiles("clip.mp4").empty());
    EXPECT_EQ(log->Count("Playing video from " + CachePath("clip.mp4")), 2u) << "each live content object plays once";
}

}  // namespace
}  // namespace orbisto::content::testing

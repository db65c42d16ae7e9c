// DownloadClient against a real loopback server: file contents, progress, completion errors, lifetime.
#include "platform/net/download_client.h"
#include "support/http_test_server.h"
#include "support/scripted_http_peer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace orbisto::net {
namespace {

using testing::HttpTestServer;

// The file is read in binary mode, so the bytes compare one for one with the body that was served.
// A file that cannot be opened also yields "", so an empty result does not tell a missing file
// from an empty one; tests that care check exists() as well.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Builds a repeatable body in which a lost, repeated or swapped block shows. i * 31 alone would
// repeat every 256 bytes, so i / 977 shifts the sequence by one more after each 977 bytes: byte
// 977 is (30287 + 1) & 0xFF = 80, where the plain product would give 79. A shorter pattern is a
// prefix of a longer one.
std::string Pattern(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>((i * 31 + i / 977) & 0xFF);
    }
    return body;
}

// What one transfer reported, recorded on the main thread.
struct Recorder {
    std::vector<DownloadProgress> progress;
    std::vector<std::optional<DownloadError>> completions;
    // Taken when the recorder is constructed, so a Recorder must be created on the thread that
    // drains the queue.
    std::thread::id mainThread = std::this_thread::get_id();
    bool offMainThread = false;

    // Both handlers hold the recorder's address. It has to stay in place for as long as a drain
    // can still call them.
    void Attach(DownloadClient& client) {
        client.SetProgressHandler([this](const DownloadProgress& p) {
            // The |= makes the flag stick: one call from another thread leaves it set, whatever
            // thread the later calls come from.
            offMainThread |= std::this_thread::get_id() != mainThread;
            progress.push_back(p);
        });
        client.SetCompletionHandler([this](const std::optional<DownloadError>& e) {
            offMainThread |= std::this_thread::get_id() != mainThread;
            completions.push_back(e);
        });
    }
};

// gtest builds a new fixture for each test, so the server, directory and queue start out fresh.
// The queue is handed to each StartDownload, and the handlers run only while PumpUntil drains it,
// which lets the tests record results without locks.
class DownloadClientTest : public ::testing::Test {
protected:
    HttpTestServer server;
    testing::TempDir dir;
    std::shared_ptr<rt::MainThreadQueue> queue = std::make_shared<rt::MainThreadQueue>();

    // Drains the queue like the frame loop does until `done` holds.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            queue->Drain();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

    // Runs one transfer to its completion and returns what was reported.
    Recorder Download(const std::string& url, const std::filesystem::path& file) {
        Recorder recorder;
        DownloadClient client;
        client.StartDownload(url, file, queue);
        // Attaching after the start loses nothing: notifications wait in the queue, and the first
        // drain happens in PumpUntil below.
        recorder.Attach(client);
        // A fatal ASSERT cannot be used in a function that returns a value, so a timeout is only
        // recorded here and the recorder comes back without completions. Callers therefore assert
        // the number of completions before they index into them.
        EXPECT_TRUE(PumpUntil([&] { return !recorder.completions.empty(); })) << "no completion for " << url;
        // A second completion would show up within a few more drains.
        PumpUntil([] { return false; }, std::chrono::milliseconds(30));
        EXPECT_FALSE(client.isBusy());
        return recorder;
    }
};

TEST_F(DownloadClientTest, WritesTheBodyAndEndsWithExactProgress) {
    // 3145745 bytes: large enough to arrive in many pieces, and odd, so a buffer with a
    // power-of-two size ends on a partly filled last piece.
    const std::string body = Pattern(3 * 1024 * 1024 + 17);
    server.Respond("/video.mp4", 200, body, "video/mp4");
    const auto file = dir / "video.mp4";

    Recorder r = Download(server.Url("video.mp4"), file);

    ASSERT_EQ(r.completions.size(), 1u) << "exactly one completion";
    // gtest evaluates the streamed text only when the expectation fails, which is exactly when the
    // optional holds an error. That is why it can be dereferenced here without a check.
    EXPECT_FALSE(r.completions[0].has_value()) << r.completions[0]->Describe();
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(r.progress.back().bytesReceived, static_cast<int64_t>(body.size()));
    EXPECT_EQ(r.progress.back().totalBytes, static_cast<int64_t>(body.size()));
    // Starts at 1 because each report is compared with the one before it. Two equal reports in a
    // row are allowed; only a falling count fails.
    for (size_t i = 1; i < r.progress.size(); ++i) {
        EXPECT_LE(r.progress[i - 1].bytesReceived, r.progress[i].bytesReceived) << "progress never goes back";
    }
    EXPECT_FALSE(r.offMainThread) << "handlers run from the queue's drain";
    // Compared as a bool, because EXPECT_EQ would print both multi-megabyte strings on a failure.
    EXPECT_TRUE(ReadAll(file) == body) << "the file is complete when the completion runs";
}

// The body goes out as 50 chunks of 10000 bytes with no announced length. The total must read -1
// in every report, including the last one, when the client already knows how much it received.
TEST_F(DownloadClientTest, ChunkedAnswerReportsUnknownTotal) {
    HttpTestServer::Response response;
    response.body = Pattern(500000);
    response.chunked = true;
    response.chunkBytes = 10000;
    server.Respond("/stream", response);
    const auto file = dir / "stream";

    Recorder r = Download(server.Url("stream"), file);

    ASSERT_EQ(r.completions.size(), 1u);
    EXPECT_FALSE(r.completions[0].has_value());
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(r.progress.back().bytesReceived, 500000);
    for (const auto& p : r.progress) {
        EXPECT_EQ(p.totalBytes, -1) << "no length was announced";
    }
    EXPECT_EQ(ReadAll(file).size(), 500000u);
}

// An announced length of zero must read as total 0, not as the -1 of an unknown length. At least
// one progress report is required even though no body byte arrives, so a listener still sees a
// final state.
TEST_F(DownloadClientTest, EmptyBodyCompletesWithAnEmptyFile) {
    server.Respond("/empty", 200, "");
    const auto file = dir / "empty";

    Recorder r = Download(server.Url("empty"), file);

    ASSERT_EQ(r.completions.size(), 1u);
    EXPECT_FALSE(r.completions[0].has_value());
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(r.progress.back().bytesReceived, 0);
    EXPECT_EQ(r.progress.back().totalBytes, 0);
    // Checked separately because ReadAll would also return "" if no file had been created.
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

// The old content is far longer than the new. Writing over it without truncating would leave 99995
// old bytes behind "short".
TEST_F(DownloadClientTest, TruncatesAnExistingFile) {
    const auto file = dir / "again.mp4";
    testing::WriteFile(file, std::string(100000, 'o'));
    server.Respond("/again.mp4", 200, "short");

    Recorder r = Download(server.Url("again.mp4"), file);

    ASSERT_EQ(r.completions.size(), 1u);
    EXPECT_FALSE(r.completions[0].has_value());
    EXPECT_EQ(ReadAll(file), "short");
}

// An error status counts as a failed transfer: the message is the bare status line, while
// Describe() adds the requested URL. The final content check accepts an empty file as well as no
// file, so callers should not rely on either.
TEST_F(DownloadClientTest, HttpErrorStatusIsACompletionWithError) {
    server.Respond("/gone.mp4", 404, "<html>not here</html>", "text/html");
    const auto file = dir / "gone.mp4";

    Recorder r = Download(server.Url("gone.mp4"), file);

    ASSERT_EQ(r.completions.size(), 1u);
    ASSERT_TRUE(r.completions[0].has_value());
    EXPECT_EQ(r.completions[0]->kind, DownloadError::Kind::Http);
    EXPECT_EQ(r.completions[0]->message, "HTTP/1.1 404 Not Found");
    EXPECT_NE(r.completions[0]->Describe().find("HTTP/1.1 404 Not Found"), std::string::npos);
    EXPECT_NE(r.completions[0]->Describe().find(server.Url("gone.mp4")), std::string::npos) << "details name the URL";
    EXPECT_EQ(ReadAll(file), "") << "an error page is never written as the video";
}

TEST_F(DownloadClientTest, RefusedConnectionIsACompletionWithError) {
    int port = 0;
    {
        // Bound only to obtain a port number that was really in use. The server is destroyed at
        // the end of this block, before the download starts, so the connection is refused.
        HttpTestServer gone;
        port = gone.port();
    }
    Recorder r = Download("http://127.0.0.1:" + std::to_string(port) + "/v.mp4", dir / "v.mp4");

    ASSERT_EQ(r.completions.size(), 1u);
    ASSERT_TRUE(r.completions[0].has_value());
    EXPECT_EQ(r.completions[0]->kind, DownloadError::Kind::Connection);
    EXPECT_NE(r.completions[0]->message, "");
}

// The answer starts out as a normal success, so the failure shows only when the connection ends
// after 50000 of 200000 bytes. What remains in the target file is not pinned down here.
TEST_F(DownloadClientTest, BrokenTransferIsACompletionWithError) {
    HttpTestServer::Response response;
    response.body = Pattern(200000);
    response.chunkBytes = 4096;
    response.breakAfterBytes = 50000;
    server.Respond("/cut.mp4", response);

    Recorder r = Download(server.Url("cut.mp4"), dir / "cut.mp4");

    ASSERT_EQ(r.completions.size(), 1u);
    ASSERT_TRUE(r.completions[0].has_value());
    EXPECT_EQ(r.completions[0]->kind, DownloadError::Kind::Connection);
}

// Neither target can be opened as a file: one is an existing directory, the other lies in a
// directory that does not exist, which the client is expected not to create. The error must name
// the target path so that a log shows what could not be written.
TEST_F(DownloadClientTest, UnwritableTargetsAreCompletionsWithWriteError) {
    server.Respond("/v.mp4", 200, "data");
    std::filesystem::create_directories(dir / "temp");
    const std::vector<std::filesystem::path> targets = {
        dir / "temp",               // a URL ending in "/" names the directory itself
        dir / "missing" / "v.mp4",  // no parent directory
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target.string());
        Recorder r = Download(server.Url("v.mp4"), target);
        ASSERT_EQ(r.completions.size(), 1u);
        ASSERT_TRUE(r.completions[0].has_value());
        EXPECT_EQ(r.completions[0]->kind, DownloadError::Kind::Write);
        EXPECT_NE(r.completions[0]->Describe().find(target.string()), std::string::npos);
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "temp")) << "the directory is left alone";
}

// Covers an empty string, text without a scheme, a bare path, a scheme without a host, and a
// scheme other than http or https. Even though no transfer starts, the failure arrives as an
// ordinary completion through the queue. All rounds share one target path, so a file created by
// any of them would be noticed.
TEST_F(DownloadClientTest, UnparsableUrlIsACompletionWithErrorAndNoFile) {
    for (const std::string url : {"", "not a url", "/relative/video.mp4", "http://", "ftp://127.0.0.1/v.mp4"}) {
        SCOPED_TRACE(url);
        const auto file = dir / "never.mp4";
        Recorder r = Download(url, file);
        ASSERT_EQ(r.completions.size(), 1u);
        ASSERT_TRUE(r.completions[0].has_value());
        EXPECT_EQ(r.completions[0]->kind, DownloadError::Kind::InvalidUrl);
        EXPECT_FALSE(std::filesystem::exists(file)) << "nothing is created for a transfer that never starts";
    }
    EXPECT_EQ(server.TotalRequests(), 0u);
}

TEST(DownloadClientUrlTest, IsAbsoluteUrl) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1:5050/videos/a.mp4", true},
        {"https://example.org/a.mp4?x=1", true},
        {"http://127.0.0.1:5050/", true},
        {"videos/a.mp4", false},
        {"/videos/a.mp4", false},
        {"", false},
        {"http://", false},
        {"file:///etc/passwd", false},
        // Characters that may not stand in a URL are encoded first; the rest of the address must hold.
        {"http://host/a b.mp4", true},
        {"http://host/клип.mp4", true},
        {"http ://host/a.mp4", false},
        {"a b://host/a.mp4", false},
        {std::string("http://host/a\0b", 15), false},
    };
    for (const auto& [url, absolute] : cases) {
        EXPECT_EQ(DownloadClient::IsAbsoluteUrl(url), absolute) << url;
    }
}

TEST_F(DownloadClientTest, NotificationsWaitForTheMainThreadDrain) {
    server.Respond("/small", 200, "abc");
    DownloadClient client;
    Recorder r;
    r.Attach(client);
    client.StartDownload(server.Url("small"), dir / "small", queue);
    // Gives the small transfer ample time to finish on the network side. The client must still
    // count as busy afterwards, since the busy state ends when the completion is delivered in a
    // drain, not when the last byte arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(r.completions.empty()) << "nothing runs until the frame loop drains the queue";
    EXPECT_TRUE(client.isBusy());
    ASSERT_TRUE(PumpUntil([&] { return !r.completions.empty(); }));
    EXPECT_FALSE(client.isBusy());
}

// Destroying a client does not cancel its transfer: the file is still completed, and the handlers
// set on the client still run from the queue. Handlers that refer to an owner therefore need a
// weak reference, because they can run after both the client and the owner are gone.
TEST_F(DownloadClientTest, DestroyedClientTransferRunsToTheEnd) {
    const std::string body = Pattern(1 << 20);
    server.Respond("/late.mp4", 200, body);
    // Holding the answer guarantees that the transfer is unfinished when the client is destroyed.
    // Without it, a fast loopback transfer could already be over.
    server.HoldResponses("/late.mp4");
    const auto file = dir / "late.mp4";

    auto owner = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> weakOwner = owner;
    bool orphanCompletionRan = false;
    {
        DownloadClient client;
        client.StartDownload(server.Url("late.mp4"), file, queue);
        client.SetProgressHandler([weakOwner](const DownloadProgress& p) {
            if (auto o = weakOwner.lock()) {
                o->progress.push_back(p);
            }
        });
        client.SetCompletionHandler([weakOwner, &orphanCompletionRan](const std::optional<DownloadError>& e) {
            // Set before the lock, so the test sees that the handler ran even though the owner has
            // expired by then and nothing is recorded.
            orphanCompletionRan = true;
            if (auto o = weakOwner.lock()) {
                o->completions.push_back(e);
            }
        });
        // Makes sure the request has reached the server before the client goes out of scope, so
        // the test covers a running transfer and not one still waiting to start.
        ASSERT_TRUE(server.WaitForRequests("/late.mp4", 1));
    }
    owner.reset();  // the content object that owned the handlers is gone too
    server.ReleaseResponses("/late.mp4");

    ASSERT_TRUE(PumpUntil([&] { return orphanCompletionRan; }));
    EXPECT_TRUE(ReadAll(file) == body) << "the transfer finished and the file is complete";
}

// 40 pieces with 15 ms between them take about 600 ms, which leaves room for several drains. The
// first report must be smaller than the last, so repeating the final value would not pass, and the
// announced total of 163840 bytes must be known from the first report on.
TEST_F(DownloadClientTest, ProgressArrivesDuringASlowTransfer) {
    HttpTestServer::Response response;
    response.body = Pattern(40 * 4096);
    response.chunkBytes = 4096;
    response.chunkDelay = std::chrono::milliseconds(15);
    server.Respond("/slow.mp4", response);

    Recorder r = Download(server.Url("slow.mp4"), dir / "slow.mp4");

    ASSERT_EQ(r.completions.size(), 1u);
    EXPECT_FALSE(r.completions[0].has_value());
    ASSERT_GE(r.progress.size(), 2u) << "intermediate progress before the final one";
    EXPECT_LT(r.progress.front().bytesReceived, r.progress.back().bytesReceived);
    EXPECT_EQ(r.progress.back().bytesReceived, 40 * 4096);
    EXPECT_EQ(r.progress.front().totalBytes, 40 * 4096);
}

TEST_F(DownloadClientTest, FilesServedFromADirectoryArriveWithTheirLength) {
    testing::TempDir media;
    const std::string body = Pattern(700001);
    testing::WriteFile(media / "clips" / "a.mp4", body);
    // The prefix is replaced by the directory, so /videos/clips/a.mp4 is read from clips/a.mp4
    // below the media directory.
    server.ServeDirectory(media.path(), "/videos/");

    Recorder found = Download(server.Url("videos/clips/a.mp4"), dir / "a.mp4");
    ASSERT_EQ(found.completions.size(), 1u);
    EXPECT_FALSE(found.completions[0].has_value());
    EXPECT_EQ(found.progress.back().totalBytes, 700001);
    EXPECT_TRUE(ReadAll(dir / "a.mp4") == body);

    // Nothing was written under this name. The server still answers, so the result is an Http
    // error and not a Connection error.
    Recorder missing = Download(server.Url("videos/clips/b.mp4"), dir / "b.mp4");
    ASSERT_TRUE(missing.completions.at(0).has_value());
    EXPECT_EQ(missing.completions[0]->kind, DownloadError::Kind::Http);
}

// Each body is sent as 8 pieces at 20 ms intervals, so the two transfers overlap. Their results
// are stored in the order in which they finish, which is why both entries are only checked for
// success. One thread drains the shared queue, so the vector needs no lock.
TEST_F(DownloadClientTest, TransfersRunSideBySide) {
    HttpTestServer::Response slow;
    slow.body = Pattern(64 * 1024);
    slow.chunkBytes = 8 * 1024;
    slow.chunkDelay = std::chrono::milliseconds(20);
    server.Respond("/one.mp4", slow);
    server.Respond("/two.mp4", slow);

    std::vector<std::optional<DownloadError>> results;
    DownloadClient first;
    DownloadClient second;
    first.StartDownload(server.Url("one.mp4"), dir / "one.mp4", queue);
    second.StartDownload(server.Url("two.mp4"), dir / "two.mp4", queue);
    first.SetCompletionHandler([&](const std::optional<DownloadError>& e) { results.push_back(e); });
    second.SetCompletionHandler([&](const std::optional<DownloadError>& e) { results.push_back(e); });
    ASSERT_TRUE(PumpUntil([&] { return results.size() == 2; }));
    EXPECT_FALSE(results[0].has_value());
    EXPECT_FALSE(results[1].has_value());
    EXPECT_TRUE(ReadAll(dir / "one.mp4") == slow.body);
    EXPECT_TRUE(ReadAll(dir / "two.mp4") == slow.body);
}

TEST_F(DownloadClientTest, ClientWithoutHandlersIsHarmless) {
    server.Respond("/quiet", 200, "nobody listens");
    {
        DownloadClient client;
        client.StartDownload(server.Url("quiet"), dir / "quiet", queue);
    }
    // Both conditions are needed: the content can be on disk before the closing notification has
    // been queued and drained. While the file does not exist yet, ReadAll returns "" and the
    // pumping goes on.
    ASSERT_TRUE(PumpUntil([&] { return ReadAll(dir / "quiet") == "nobody listens" && queue->pending() == 0; }));
}

// Pins the exact text: the kind's name after "DownloadError.", then the message, then the details
// on a second line that starts with two spaces and "at". Kind::Write is printed as WriteError, so
// the printed name differs from the enumerator.
TEST(DownloadErrorTest, DescribeHoldsKindMessageAndDetails) {
    DownloadError error{DownloadError::Kind::Write, "Cannot write /x: No space left on device",
                        "GET http://h/x into /x"};
    EXPECT_EQ(error.Describe(),
              "DownloadError.WriteError: Cannot write /x: No space left on device\n  at GET http://h/x into /x");
}

TEST_F(DownloadClientTest, RedirectsAreFollowedToTheFileAndNeverWritten) {
    const std::string file = Pattern(3000);
    server.Respond("/media/clip.mp4", 200, file);
    for (const int status : {301, 302, 307, 308}) {
        HttpTestServer::Response moved;
        moved.status = status;
        moved.body = "<html>moved</html>";
        moved.headers = {{"Location", server.Url("media/clip.mp4")}};
        server.Respond("/old/" + std::to_string(status), moved);
    }
    for (const int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        // Each status gets its own target, so content left by an earlier round cannot make a later
        // one pass.
        const auto target = dir / ("clip" + std::to_string(status));
        const Recorder r = Download(server.Url("old/" + std::to_string(status)), target);
        ASSERT_EQ(r.completions.size(), 1u);
        EXPECT_FALSE(r.completions[0]) << r.completions[0]->Describe();
        EXPECT_EQ(ReadAll(target), file) << "the file, not the redirect's own body";
    }
}

TEST_F(DownloadClientTest, RedirectsThatDoNotLeadToAFileAreFailures) {
    // Sets up six redirects, /hop0 to /hop5, with the file at /hop6. The client may follow five of
    // them and so reaches /hop5, but the redirect found there would be the sixth.
    for (int i = 0; i < 6; ++i) {
        HttpTestServer::Response hop;
        hop.status = 302;
        hop.headers = {{"Location", server.Url("hop" + std::to_string(i + 1))}};
        server.Respond("/hop" + std::to_string(i), hop);
    }
    server.Respond("/hop6", 200, "six hops away");
    HttpTestServer::Response toFtp;
    toFtp.status = 301;
    toFtp.headers = {{"Location", "ftp://127.0.0.1/clip.mp4"}};
    server.Respond("/to-ftp", toFtp);
    HttpTestServer::Response nowhere;  // a redirect without a target
    nowhere.status = 302;
    nowhere.body = "moved somewhere";
    server.Respond("/nowhere", nowhere);

    struct Case {
        std::string path;
        DownloadError::Kind kind;
    };
    // Each way of failing has its own kind: a chain that is too long is a Connection error, a
    // target with another scheme is an InvalidUrl error, and a redirect without a Location is
    // itself the final answer and so an Http error.
    const Case cases[] = {{"hop0", DownloadError::Kind::Connection},
                          {"to-ftp", DownloadError::Kind::InvalidUrl},
                          {"nowhere", DownloadError::Kind::Http}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Recorder r = Download(server.Url(c.path), dir / c.path);
        ASSERT_EQ(r.completions.size(), 1u);
        ASSERT_TRUE(r.completions[0]) << "a redirect is not the file";
        EXPECT_EQ(r.completions[0]->kind, c.kind) << r.completions[0]->Describe();
    }
    EXPECT_EQ(server.RequestCount("/hop6"), 0u) << "at most five hops";
}

TEST_F(DownloadClientTest, AddressWithASpaceIsEncodedAndDownloaded) {
    server.Respond("/media/my clip.mp4", 200, "spaced");
    // The address is joined by hand so that the space reaches the client unencoded. The server
    // finds the answer under the decoded path, while the recorded target shows the %20 that was
    // sent.
    const Recorder r = Download(server.baseUrl() + "media/my clip.mp4", dir / "spaced");
    ASSERT_EQ(r.completions.size(), 1u);
    EXPECT_FALSE(r.completions[0]) << r.completions[0]->Describe();
    EXPECT_EQ(ReadAll(dir / "spaced"), "spaced");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].target, "/media/my%20clip.mp4");
}

TEST_F(DownloadClientTest, AnAnswerWithoutLengthIsAcceptedOnlyWhenTheCheckFindsItWhole) {
    const std::string body = Pattern(20000);
    testing::ScriptedHttpPeer peer([&body](const std::string& head) {
        // "cut": the connection closes after half of the body, which without a length looks like the end.
        return testing::ScriptedHttpPeer::CloseDelimited(head.starts_with("GET /cut ") ? body.substr(0, 10000) : body);
    });
    server.Respond("/sized", 200, body);
    // The stand-in check: a whole file has all 20000 bytes.
    std::vector<std::filesystem::path> checked;
    // The check returns "" to accept the file, or a reason to reject it. That reason has to turn
    // up in the error's description, as the rejected case below verifies.
    auto check = [&checked](const std::filesystem::path& file) -> std::string {
        checked.push_back(file);
        return std::filesystem::file_size(file) == 20000 ? "" : "it ends early";
    };

    struct Case {
        std::string url;
        bool accepted;
        bool checked;
    };
    // The first two answers end by closing the connection, so their end alone proves nothing and
    // the check decides. The third announces its length, which already settles whether it is
    // whole, so the check must not be called. All three write to the same path: if the 10000 bytes
    // of "cut" did not replace the 20000 of "whole", the check would wrongly accept them.
    const std::vector<Case> cases = {{peer.baseUrl() + "whole", true, true},
                                     {peer.baseUrl() + "cut", false, true},
                                     {server.Url("sized"), true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The list is shared by all cases, so it is emptied to count only this transfer's calls.
        checked.clear();
        Recorder recorder;
        DownloadClient client;
        client.SetCompletenessCheck(check);
        client.StartDownload(c.url, dir / "video", queue);
        recorder.Attach(client);
        ASSERT_TRUE(PumpUntil([&] { return !recorder.completions.empty(); }));
        ASSERT_EQ(recorder.completions.size(), 1u);
        EXPECT_EQ(!recorder.completions[0], c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(recorder.completions[0]->kind, DownloadError::Kind::Incomplete);
            EXPECT_NE(recorder.completions[0]->Describe().find("it ends early"), std::string::npos);
        }
        EXPECT_EQ(checked.size(), c.checked ? 1u : 0u) << "only answers without a length are judged";
    }
}

TEST_F(DownloadClientTest, AServerThatGoesQuietFailsTheTransfer) {
    ScopedTransferLimits limits({2.0, 1.0});
    testing::ScriptedHttpPeer peer([](const std::string&) -> testing::ScriptedHttpPeer::Reply {
        // Promises 100000 bytes and sends none of them. The client gets a valid status and then
        // silence, so only the time limit set above can end the transfer.
        return {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", true};
    });
    const Recorder r = Download(peer.baseUrl() + "clip.mp4", dir / "quiet");
    ASSERT_EQ(r.completions.size(), 1u);
    ASSERT_TRUE(r.completions[0]) << "a stalled transfer must end as a failure";
    EXPECT_EQ(r.completions[0]->kind, DownloadError::Kind::Connection);
}

}  // namespace
}  // namespace orbisto::net

namespace orbisto::net {
namespace {

// A transfer's size is bounded whatever the server claims or sends: an endless answer without a
// length, a length beyond the limit, a disk that would be left too full.
TEST_F(DownloadClientTest, TheSizeLimitsEndATransferThatWouldGrowBeyondThem) {
    ScopedTransferLimits limits({5.0, 5.0});
    testing::ScriptedHttpPeer endless(
        [](const std::string&) { return testing::ScriptedHttpPeer::Endless(std::string(64 * 1024, 'v')); });
    server.Respond("/large", 200, Pattern(3u << 20));
    server.Respond("/small", 200, Pattern(100000));
    // 1048576 bytes. The large answer of 3145728 bytes is over it, the small one of 100000 is
    // under it, and the endless one reaches it after 16 blocks of 64 KiB.
    constexpr int64_t kLimit = 1 << 20;
    struct Case {
        const char* label;
        std::string url;
        int64_t maxBytes;
        int64_t keepFree;
        bool accepted;
    };
    // A limit of 0 switches that check off, as the last case shows by accepting 3 MiB. Asking to
    // keep 2^60 bytes free is more than a real disk offers, so that case is refused although its
    // answer is small and has no byte limit.
    const std::vector<Case> cases = {
        {"endless, no length", endless.baseUrl() + "clip.mp4", kLimit, 0, false},
        {"announced beyond the limit", server.Url("large"), kLimit, 0, false},
        {"within the limit", server.Url("small"), kLimit, 0, true},
        {"a disk that would keep less than asked", server.Url("small"), 0, int64_t{1} << 60, false},
        {"no limits", server.Url("large"), 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Recorder recorder;
        DownloadClient client;
        client.SetSizeLimits(c.maxBytes, c.keepFree);
        client.StartDownload(c.url, dir / "video", queue);
        recorder.Attach(client);
        ASSERT_TRUE(PumpUntil([&] { return !recorder.completions.empty(); }, std::chrono::seconds(30)));
        ASSERT_EQ(recorder.completions.size(), 1u);
        EXPECT_EQ(!recorder.completions[0], c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(recorder.completions[0]->kind, DownloadError::Kind::TooLarge)
                << recorder.completions[0]->Describe();
            // A refused transfer may leave a partial file, but not one larger than the limit. The
            // file must exist, since this form of file_size throws on a missing path.
            EXPECT_LE(std::filesystem::file_size(dir / "video"), static_cast<std::uintmax_t>(kLimit));
        }
    }
}

}  // namespace
}  // namespace orbisto::net

// Resuming a kept part: the server is asked for the rest only while its copy is the one the part came
// from; a server that sends the whole file has it replace the part; an unchanged copy answers 304.
namespace orbisto::net {
namespace {

class DownloadResumeTest : public DownloadClientTest {};

// A header's value in a request head ("" when absent); names as the client writes them.
std::string HeaderValue(const std::string& head, const std::string& name) {
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const auto from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
}

TEST_F(DownloadResumeTest, ContinuesReplacesOrKeepsTheFile) {
    const std::string whole = Pattern(300000);
    const std::string etag = "\"v2\"";
    struct Case {
        const char* what;
        std::string kept;       // the part on disk before the transfer
        bool honourRanges;      // the server answers a range with 206
        std::string validator;  // what the client sends in If-Range
        std::string expectRange;
    };
    // Only the first case may append: 123456 bytes are kept and the remaining 176544 are fetched.
    // In the next two the server sends all 300000 bytes with status 200, and appending them would
    // corrupt the file. With an empty part there is nothing to continue, so neither Range nor
    // If-Range may be sent although a validator was set.
    const std::vector<Case> cases = {
        {"the rest of the same version", whole.substr(0, 123456), true, etag, "bytes=123456-"},
        {"a server that ignores ranges", whole.substr(0, 5000), false, etag, "bytes=5000-"},
        {"a part of an older version", std::string(5000, 'x'), true, "\"v1\"", "bytes=5000-"},
        {"nothing kept yet", "", true, etag, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ScriptedHttpPeer peer([&](const std::string& head) {
            const std::string range = HeaderValue(head, "Range");
            const std::string ifRange = HeaderValue(head, "If-Range");
            // A range without If-Range is unconditional, so it counts as matching. With another
            // validator the peer falls back to the whole file.
            const bool sameVersion = ifRange.empty() || ifRange == etag;
            std::size_t from = 0;
            std::string status = "200 OK";
            std::string extra;
            if (c.honourRanges && !range.empty() && sameVersion) {
                // Skips the 6 characters of "bytes="; the conversion stops at the dash, so
                // "bytes=123456-" gives 123456.
                from = std::stoul(range.substr(6));
                status = "206 Partial Content";
                extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(whole.size() - 1) +
                        "/" + std::to_string(whole.size()) + "\r\n";
            }
            const std::string body = whole.substr(from);
            return testing::ScriptedHttpPeer::Reply{"HTTP/1.1 " + status + "\r\nContent-Length: " +
                                                    std::to_string(body.size()) + "\r\n" + extra + "ETag: " + etag +
                                                    "\r\nConnection: close\r\n\r\n" + body};
        });
        const auto file = dir.path() / "pack.part";
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << c.kept;
        }
        Recorder recorder;
        DownloadClient client;
        client.SetResume(c.validator);
        client.StartDownload(peer.baseUrl() + "pack", file, queue);
        recorder.Attach(client);
        ASSERT_TRUE(PumpUntil([&] { return !recorder.completions.empty(); }));
        EXPECT_FALSE(recorder.completions.front().has_value()) << recorder.completions.front()->Describe();
        EXPECT_TRUE(ReadAll(file) == whole) << "the file must be the server's whole copy";
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(HeaderValue(peer.requests()[0], "Range"), c.expectRange);
        EXPECT_EQ(HeaderValue(peer.requests()[0], "If-Range"), c.expectRange.empty() ? "" : c.validator);
        ASSERT_FALSE(recorder.progress.empty());
        // Progress of a resumed transfer covers the whole file, kept part included: 300000 of
        // 300000, not the 176544 bytes sent this time.
        EXPECT_EQ(recorder.progress.back().bytesReceived, static_cast<int64_t>(whole.size()));
        EXPECT_EQ(recorder.progress.back().totalBytes, static_cast<int64_t>(whole.size()));
    }
}

// A 304 is delivered as a completion with an error whose status is 304. A caller that sets a
// validator must look at that status to tell "unchanged" from a real failure. An outdated
// validator gets the new body and no error, which the table writes as 0.
TEST_F(DownloadResumeTest, UnchangedCopyAnswersNotModified) {
    server.Get("/pack", [](const HttpTestServer::Request& req) {
        const auto match = req.headers.find("If-None-Match");
        HttpTestServer::Response res;
        res.body = "new";
        if (match != req.headers.end() && match->second == "\"v2\"") {
            res.status = 304;
            res.body.clear();
        }
        return res;
    });
    for (const auto& [etag, status] : std::vector<std::pair<std::string, long>>{{"\"v2\"", 304}, {"\"v1\"", 0}}) {
        SCOPED_TRACE(etag);
        Recorder recorder;
        DownloadClient client;
        client.SetIfNoneMatch(etag);
        client.StartDownload(server.Url("pack"), dir.path() / "pack.part", queue);
        recorder.Attach(client);
        ASSERT_TRUE(PumpUntil([&] { return !recorder.completions.empty(); }));
        const auto& error = recorder.completions.front();
        EXPECT_EQ(error ? error->status : 0, status);
    }
}

}  // namespace
}  // namespace orbisto::net

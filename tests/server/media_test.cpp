// Video files from the media folder: whole files, byte ranges, and nothing outside the folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "server_fixture.h"

namespace orbisto::server::testing {
namespace {

// Requests media files over real HTTP from a folder with one file of known bytes, surrounded by
// files that must not be given out. The tests compare status, headers and body with slices of that
// content, then try paths that lead elsewhere. The fixture writes its files before starting the
// server, and declares the server after the data folder so that it is destroyed first. The last
// test builds its own throttled server, so that a transfer is still under way when it stops.
class MediaFiles : public ::testing::Test {
protected:
    // Byte i of the clip is the letter at i % 26, so byte 100 is 'w'. A slice taken at a wrong
    // offset therefore differs unless it is off by a multiple of 26.
    void SetUp() override {
        // A file of known bytes in the media folder, and secrets beside and above it.
        for (int i = 0; i < 5000; ++i) content_.push_back(static_cast<char>('a' + i % 26));
        WriteBytes(data_.Dir().Media() / "clip.mp4", std::vector<std::uint8_t>(content_.begin(), content_.end()));
        WriteBytes(data_.Dir().Media() / ".hidden.mp4", {'h'});
        WriteBytes(data_.Dir().root / "secret.txt", {'s', 'e', 'c', 'r', 'e', 't'});
        // The link has an ordinary name and lies inside the folder, so a check of the path's text
        // alone would let it through.
        std::filesystem::create_symlink(data_.Dir().root / "secret.txt", data_.Dir().Media() / "link.mp4");
        server_ = std::make_unique<RunningServer>(data_.Dir());
    }

    DataDirFixture data_;
    std::string content_;
    std::unique_ptr<RunningServer> server_;
};

TEST_F(MediaFiles, WholeFileWithItsLength) {
    auto client = server_->Client();
    auto res = client.Get("/media/clip.mp4");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, content_);
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(content_.size()));
    EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
}

TEST_F(MediaFiles, ByteRanges) {
    struct Case {
        const char* range;
        std::size_t offset;
        std::size_t length;
    };
    // Both ends of a range are included, so 100-199 is 100 bytes. A suffix counts back from the
    // end: -7 starts at 5000 - 7 = 4993. Parts may come in any order, as 10-19 and 0-9 join into
    // the first 20 bytes.
    const std::vector<Case> cases = {
        {"bytes=0-0", 0, 1},
        {"bytes=100-199", 100, 100},
        {"bytes=4990-", 4990, 10},
        {"bytes=-7", 4993, 7},
        {"bytes=4000-999999", 4000, 1000},      // an end past the file is cut at the file's end
        {"bytes=0-99,50-149,100-199", 0, 200},  // overlapping and adjacent parts merge into one
        {"bytes=10-19, 0-9", 0, 20},
        {"bytes=0-4999,0-4999,0-4999,0-4999,0-4999,0-4999,0-4999,0-4999", 0, 5000},  // never more than the file
    };
    auto client = server_->Client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        auto res = client.Get("/media/clip.mp4", {{"Range", c.range}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 206);
        EXPECT_EQ(res->body, content_.substr(c.offset, c.length));
        // The header names the last byte, not the one after it, hence the - 1: the suffix of 7
        // gives bytes 4993-4999/5000.
        EXPECT_EQ(res->get_header_value("Content-Range"), "bytes " + std::to_string(c.offset) + "-" +
                                                              std::to_string(c.offset + c.length - 1) + "/" +
                                                              std::to_string(content_.size()));
    }
    // Makes 500 one-byte ranges at 0, 2, 4 and so on up to 998. The gaps keep them from merging,
    // and although each lies inside the file, the request as a whole must be refused.
    std::string many = "bytes=0-0";
    for (int i = 1; i < 500; ++i) many += "," + std::to_string(i * 2) + "-" + std::to_string(i * 2);
    for (const std::string& unsatisfiable :
         {std::string("bytes=6000-7000"), std::string("bytes=5000-"), std::string("bytes=-0"), many}) {
        SCOPED_TRACE(unsatisfiable.substr(0, 40));
        auto res = client.Get("/media/clip.mp4", {{"Range", unsatisfiable}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 416);
        EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */5000");
    }
    // A suffix longer than the file is the whole file.
    auto whole = client.Get("/media/clip.mp4", {{"Range", "bytes=-99999"}});
    ASSERT_TRUE(whole);
    // This is still 206, not 200, because the range was honoured and simply covers every byte.
    EXPECT_EQ(whole->status, 206);
    EXPECT_EQ(whole->body, content_);
    // Parts that stay apart, or a header in another unit or malformed: the file once, as a whole.
    for (const char* whole_file : {"bytes=0-9,100-109", "items=0-9", "bytes=9-0", "bytes=abc"}) {
        SCOPED_TRACE(whole_file);
        auto res = client.Get("/media/clip.mp4", {{"Range", whole_file}});
        ASSERT_TRUE(res);
        // A Range header that is not acted on counts as absent, so the answer is 200 and not 416.
        // Here 0-9 and 100-109 leave 90 bytes between them and cannot become one part.
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, content_);
    }
}

TEST_F(MediaFiles, NothingOutsideTheMediaFolderIsServed) {
    const std::string db = data_.Dir().Database().string();
    // The double-encoded path decodes once to the literal text %2e%2e%2fsecret.txt; only a second
    // decoding would turn it into dots and a slash.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"parent", "/media/../secret.txt"},
        {"parent of the database", "/media/../orbisto.db"},
        {"encoded dots", "/media/%2e%2e/secret.txt"},
        {"encoded upper-case dots", "/media/%2E%2E/orbisto.db"},
        {"encoded slash", "/media/..%2fsecret.txt"},
        {"double-encoded", "/media/%252e%252e%252fsecret.txt"},
        {"absolute path", "/media/" + data_.Dir().root.string() + "/secret.txt"},
        {"encoded absolute path", "/media/%2Fetc%2Fpasswd"},
        {"backslash", "/media/..\\secret.txt"},
        {"hidden file", "/media/.hidden.mp4"},
        {"symlink out of the folder", "/media/link.mp4"},
        {"the folder itself", "/media/"},
        {"missing file", "/media/none.mp4"},
        {"nul byte", "/media/clip.mp4%00.txt"},
    };
    for (const auto& [label, path] : cases) {
        SCOPED_TRACE(label);
        httplib::Client client("127.0.0.1", server_->Server().Port());
        auto res = client.Get(path);
        ASSERT_TRUE(res);
        // Any 4xx will do, since a malformed path and a missing file may be refused differently,
        // but a server error fails the test.
        EXPECT_GE(res->status, 400);
        EXPECT_LT(res->status, 500);
        EXPECT_EQ(res->body.find("secret"), std::string::npos);
        // An SQLite database file begins with this word, so finding it would mean the database
        // itself was sent.
        EXPECT_EQ(res->body.find("SQLite"), std::string::npos);
    }
}

TEST(ServerStop, FinishesADownloadInFlight) {
    DataDirFixture data;
    std::vector<std::uint8_t> bytes(30000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    WriteBytes(data.Dir().Media() / "slow.mp4", bytes);
    ServeOptions options;
    options.data_dir = data.Dir();
    // Port 0 lets the system pick a free port, which Port() reports once the server has started.
    options.port = 0;
    options.access_log = false;
    options.media_throttle_kbps = 400;  // 50 kB/s: the download takes about 0.6 s
    std::string error;
    auto server = OrbistoServer::Create(options, &error);
    ASSERT_TRUE(server) << error;
    ASSERT_TRUE(server->Start(&error)) << error;

    std::string body;
    // The download thread writes these two and the test reads them only after join(), so they need
    // no lock. The status stays 0 if the request fails.
    int status = 0;
    std::thread download([&] {
        httplib::Client client("127.0.0.1", server->Port());
        client.set_read_timeout(10, 0);
        auto res = client.Get("/media/slow.mp4");
        if (res) {
            status = res->status;
            body = res->body;
        }
    });
    // Stop once the transfer has begun; Stop() returns only when the request in flight is done.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // After 200 ms at 50 kB/s about 10000 of the 30000 bytes have gone out, so the stop falls in
    // the middle of the transfer.
    server->Stop();
    download.join();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, std::string(bytes.begin(), bytes.end()));

    // And the port is closed: nothing new is accepted.
    httplib::Client late("127.0.0.1", server->Port());
    late.set_connection_timeout(1, 0);
    // The result is false only when no response came back; even an error status would make it
    // true.
    EXPECT_FALSE(late.Get("/"));
}

}  // namespace
}  // namespace orbisto::server::testing

// Three orbisto-server processes on one PostgreSQL behind nginx, with the repo's nginx configuration.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/e2e_process.h"
#include "server_fixture.h"
#include "support/nginx_front.h"
#include "support/postgres_instance.h"
#include "support/video_fixtures.h"
#include "server/demo_content/camera_view.h"

namespace orbisto::server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbisto::e2e::ChildProcess;
using orbisto::e2e::FreeLoopbackPort;
using orbisto::e2e::WaitForServerPort;
using orbisto::testing::NginxFront;
using orbisto::testing::PostgresInstance;
using orbisto::testing::TempDir;

class ScaleOut : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pg_.ok()) << pg_.error();
        data_ = std::make_unique<DataDirFixture>(pg_.Uri("scale_out"));
        for (int m = 0; m < 3; ++m) data_->AddModelMarker("Poster " + std::to_string(m), 20 + m);
        video_uid_ = data_->AddVideoMarker("Video poster", 24);
        credentials_ = data_->LoadCredentials();
        // The servers take free ports and name them; nginx (which cannot) gets one found free a moment ago.
        ports_.assign(3, 0);
        front_port_ = FreeLoopbackPort();
        for (int i = 0; i < 3; ++i) StartServer(i);
        nginx_ = std::make_unique<NginxFront>(front_port_, data_->Dir().Media(), ports_, ports_[0]);
        ASSERT_TRUE(nginx_->ok()) << nginx_->log();
    }

    // Starts server `i` on its port (0 the first time: any free one) and waits until it answers; a server
    // that ends meanwhile is noticed at once, and its log is in the failure.
    void StartServer(int i) {
        std::string error;
        const fs::path logs = data_->Scratch();
        fs::create_directories(logs);
        const auto index = static_cast<std::size_t>(i);
        const fs::path out = logs / ("server" + std::to_string(i) + "-" + std::to_string(starts_) + ".out");
        const fs::path err = logs / ("server" + std::to_string(i) + "-" + std::to_string(starts_++) + ".err");
        auto child = ChildProcess::Start(
            {(fs::path(ORBISTO_BINARY_DIR) / "server" / "orbisto-server").string(), "serve", "--data-dir",
             data_->Dir().root.string(), "--port", std::to_string(ports_[index]), "--public-url",
             "http://127.0.0.1:" + std::to_string(front_port_) + "/", "--trusted-proxies", "127.0.0.1", "--quiet"},
            out, err, &error);
        ASSERT_TRUE(child) << error;
        if (servers_.size() <= index) servers_.resize(index + 1);
        servers_[index] = std::move(*child);
        const auto port = WaitForServerPort(servers_[index], out, err, 120s, &error);
        ASSERT_TRUE(port) << "server " << i << ": " << error;
        ports_[index] = *port;
        ASSERT_TRUE(orbisto::testing::WaitUntilAnswers(*port, 60.0)) << "server " << i << " does not answer \"/\"";
    }

    httplib::Client Front() const {
        httplib::Client client("127.0.0.1", nginx_->port());
        client.set_read_timeout(10, 0);
        return client;
    }

    std::string ViewOf(int picture) {
        auto shot = demo::MakeCameraView(data_->Picture(picture), demo::ViewParams{});
        EXPECT_TRUE(shot);
        return shot ? std::string(shot->encoded.begin(), shot->encoded.end()) : std::string();
    }

    // The uids found in `frame` by whichever server answers on `port`.
    std::vector<std::string> Recognised(int port, const std::string& frame) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(10, 0);
        auto answer = PostQuery(client, SignQuery(credentials_, frame, start_ - offset_++), frame);
        return AnsweredUids(answer);
    }

    PostgresInstance pg_;
    std::unique_ptr<DataDirFixture> data_;
    std::string video_uid_;
    Credentials credentials_;
    std::vector<int> ports_;
    int front_port_ = 0;
    std::unique_ptr<NginxFront> nginx_;
    std::vector<ChildProcess> servers_;
    int starts_ = 0;
    // Each query signs its own second, counting back from the start: the same frame is never signed twice
    // with one timestamp (that is a replay), whatever the clock does meanwhile.
    const std::int64_t start_ = NowSeconds();
    int offset_ = 0;
};

TEST_F(ScaleOut, NginxServesMediaAndSpreadsTheRestOverServersThatSurviveALoss) {
    auto front = Front();
    // The marker answer comes from a server; the video it names comes from nginx, byte ranges included.
    auto content = front.Get("/api/get_marker_data.php?id=" + video_uid_);
    ASSERT_TRUE(content);
    ASSERT_EQ(content->status, 200) << content->body;
    auto store = data_->OpenStore();
    std::string error;
    auto record = store.FindMarker(video_uid_, &error);
    ASSERT_TRUE(record) << error;
    const auto file = ReadBytes(data_->Dir().Media() / record->video_file);
    auto whole = front.Get("/media/" + record->video_file);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, std::string(file.begin(), file.end()));
    EXPECT_EQ(whole->get_header_value("Server"), "nginx") << "media never passes through an application server";
    auto part = front.Get("/media/" + record->video_file, {{"Range", "bytes=10-109"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, std::string(file.begin() + 10, file.begin() + 110));

    const std::string frame = ViewOf(21);
    EXPECT_EQ(Recognised(nginx_->port(), frame).size(), 1u);

    // One server dies without warning: every request through nginx is still answered.
    servers_[1].Stop(SIGKILL, 1s);
    int failed = 0;
    for (int i = 0; i < 30; ++i) {
        auto answer = front.Get("/api/get_marker_data.php?id=" + video_uid_);
        if (!answer || answer->status != 200) ++failed;
        auto scan = front.Get("/scan_num.php?id=" + video_uid_);
        if (!scan || scan->status != 200) ++failed;
        if (i % 10 == 0 && Recognised(nginx_->port(), frame).size() != 1u) ++failed;
    }
    EXPECT_EQ(failed, 0) << nginx_->log();
    const auto counts = store.ScanCounts(&error);
    ASSERT_TRUE(counts && counts->size() == 1) << error;
    EXPECT_EQ((*counts)[0].count, 30) << "every scan answered through nginx was counted";

    // A marker registered while it was down is known to it as soon as it is back.
    const std::string late = data_->AddModelMarker("Registered during the outage", 25);
    StartServer(1);
    const auto found = Recognised(ports_[1], ViewOf(25));
    EXPECT_EQ(found, std::vector<std::string>{late});
}

}  // namespace
}  // namespace orbisto::server::testing

// Several servers over one PostgreSQL database answer as one: markers, removals and scan counts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "server_fixture.h"
#include "server/intake/marker_content.h"
#include "support/postgres_instance.h"
#include "server/demo_content/camera_view.h"

namespace orbisto::server::testing {
namespace {

using Clock = std::chrono::steady_clock;
using orbisto::testing::PostgresInstance;

PostgresInstance& Postgres() {
    static PostgresInstance instance;
    return instance;
}

class ServersOnOneDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Postgres().ok()) << Postgres().error();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        data_ = std::make_unique<DataDirFixture>(Postgres().Uri(std::string("multi_") + info->name()));
        for (int m = 0; m < 3; ++m) data_->AddModelMarker("Registered poster " + std::to_string(m), 20 + m);
        for (int i = 0; i < 3; ++i) servers_.push_back(std::make_unique<RunningServer>(data_->Dir()));
        credentials_ = data_->LoadCredentials();
    }

    std::string ViewOf(int picture) {
        demo::ViewParams params;
        auto shot = demo::MakeCameraView(data_->Picture(picture), params);
        EXPECT_TRUE(shot);
        return shot ? std::string(shot->encoded.begin(), shot->encoded.end()) : std::string();
    }

    // The uids that server `s` finds in `frame`; each query is signed afresh so none is a replay.
    std::vector<std::string> Recognised(std::size_t s, const std::string& frame) {
        auto client = servers_[s]->Client();
        auto answer = PostQuery(client, SignQuery(credentials_, frame, start_ - next_offset_++), frame);
        return AnsweredUids(answer);
    }

    // Whether every server comes to agree that `frame` shows `uid` (or, with `present` false, that it does
    // not) before a generous deadline; the servers that never did are named. How fast changes spread is
    // a figure for the benchmarks, not a property of this test.
    ::testing::AssertionResult AllAgree(const std::string& frame, const std::string& uid, bool present) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        std::vector<bool> agreed(servers_.size(), false);
        for (;;) {
            bool all = true;
            for (std::size_t s = 0; s < servers_.size(); ++s) {
                if (!agreed[s]) {
                    const auto uids = Recognised(s, frame);
                    agreed[s] = (std::find(uids.begin(), uids.end(), uid) != uids.end()) == present;
                }
                all = all && agreed[s];
            }
            if (all) return ::testing::AssertionSuccess();
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        auto failure = ::testing::AssertionFailure() << "after 60 s, servers that still " << (present ? "miss " : "find ")
                                                     << uid << ":";
        for (std::size_t s = 0; s < servers_.size(); ++s) {
            if (!agreed[s]) failure << " " << s;
        }
        return failure;
    }

    std::unique_ptr<DataDirFixture> data_;
    std::vector<std::unique_ptr<RunningServer>> servers_;
    Credentials credentials_;
    // Each query signs its own second, counting back from the start: the same frame is never signed twice
    // with one timestamp (that is a replay), whatever the clock does meanwhile.
    const std::int64_t start_ = NowSeconds();
    int next_offset_ = 0;
};

TEST_F(ServersOnOneDatabase, AMarkerAddedOrRemovedByTheCliReachesEveryServer) {
    const std::string frame = ViewOf(30);
    for (std::size_t s = 0; s < servers_.size(); ++s) EXPECT_TRUE(Recognised(s, frame).empty());

    const std::string uid = data_->AddModelMarker("Shared poster", 30);
    EXPECT_TRUE(AllAgree(frame, uid, true)) << "a new marker is recognised by every server";
    for (auto& server : servers_) {
        auto client = server->Client();
        auto content = client.Get("/api/get_marker_data.php?id=" + uid);
        ASSERT_TRUE(content);
        EXPECT_EQ(content->status, 200) << "every server answers the new marker's content";
    }

    const auto removed = RunCommand({"remove", uid, "--data-dir", data_->Dir().root.string()});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(AllAgree(frame, uid, false)) << "a removed marker is no longer recognised";
}

// The look-alike check's word rows on PostgreSQL: filed at registration, read for a new picture, dropped
// with the marker.
TEST_F(ServersOnOneDatabase, ARegisteredPictureIsFoundAsALookAlikeUntilItsMarkerGoes) {
    auto store = data_->OpenStore();
    std::string error;
    const auto found = FindLookAlikes(store, data_->Picture(21), &error);
    ASSERT_TRUE(found) << error;
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().name, "Registered poster 1");
    ASSERT_TRUE(store.RemoveMarker(found->front().uid, &error)) << error;
    const auto after = FindLookAlikes(store, data_->Picture(21), &error);
    ASSERT_TRUE(after) << error;
    EXPECT_TRUE(after->empty());
}

TEST_F(ServersOnOneDatabase, ScansSentToAllServersAtOnceAreAllCounted) {
    const std::string uid = data_->AddModelMarker("Counted poster", 31);
    constexpr int kScansPerServer = 60;
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (std::size_t s = 0; s < servers_.size(); ++s) {
        senders.emplace_back([&, s] {
            auto client = servers_[s]->Client();
            for (int i = 0; i < kScansPerServer; ++i) {
                auto answer = client.Get("/scan_num.php?id=" + uid);
                if (!answer || answer->status != 200) ++refused;
            }
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(refused.load(), 0);
    std::string error;
    auto store = data_->OpenStore();
    const auto counts = store.ScanCounts(&error);
    ASSERT_TRUE(counts) << error;
    ASSERT_EQ(counts->size(), 1u);
    EXPECT_EQ((*counts)[0].count, kScansPerServer * static_cast<int>(servers_.size()));
}

// A query answered by one server is a replay for every other server on the database.
TEST_F(ServersOnOneDatabase, AQueryReplayedToAnotherServerIsRefused) {
    const std::string frame = ViewOf(30);
    const QueryHeaders signed_once = SignQuery(credentials_, frame, NowSeconds());
    auto first = servers_[0]->Client();
    auto answered = PostQuery(first, signed_once, frame);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200) << answered->body;
    for (std::size_t s = 1; s < servers_.size(); ++s) {
        auto other = servers_[s]->Client();
        auto replayed = PostQuery(other, signed_once, frame);
        ASSERT_TRUE(replayed);
        EXPECT_EQ(replayed->status, 401) << "server " << s << " took a replay: " << replayed->body;
    }
    auto fresh = servers_[1]->Client();
    auto again = PostQuery(fresh, SignQuery(credentials_, frame, NowSeconds()), frame);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << "the same picture under a new nonce is a new query";
}

// The database restarts under running servers: they reconnect, follow the changes they missed while it
// was down, and keep every acknowledged scan.
TEST_F(ServersOnOneDatabase, ServersRecoverFromADatabaseRestart) {
    const std::string uid = data_->AddModelMarker("Before the restart", 32);
    ASSERT_TRUE(AllAgree(ViewOf(32), uid, true));
    auto client = servers_[0]->Client();
    auto scan = client.Get("/scan_num.php?id=" + uid);
    ASSERT_TRUE(scan && scan->status == 200);

    ASSERT_TRUE(Postgres().Stop());
    ASSERT_TRUE(Postgres().Start());

    const std::string later = data_->AddModelMarker("After the restart", 33);
    EXPECT_TRUE(AllAgree(ViewOf(33), later, true)) << "changes after a reconnection still arrive";
    scan = client.Get("/scan_num.php?id=" + uid);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->status, 200) << scan->body;
    std::string error;
    auto store = data_->OpenStore();
    const auto counts = store.ScanCounts(&error);
    ASSERT_TRUE(counts && counts->size() == 1) << error;
    EXPECT_EQ((*counts)[0].count, 2);
}

}  // namespace
}  // namespace orbisto::server::testing

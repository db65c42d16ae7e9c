// The marker pack on the device against a real server: fetched, kept, resumed, refused, recognised from.
#include "bootstrap/offline/marker_pack_keeper.h"

#include "bootstrap/api/orbisto_api.h"
#include "platform/storage/data_directory.h"
#include "server/demo_content/camera_view.h"
#include "server_fixture.h"
#include "shell/clear_cache.h"
#include "support/http_test_server.h"
#include "support/scene_fixture.h"
#include "wire/marker_pack.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace orbisto::bootstrap {
namespace {

namespace fs = std::filesystem;
using server::testing::DataDirFixture;
using server::testing::RunningServer;

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteAll(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Three markers on a real server, and an app data directory.
class MarkerPackKeeperTest : public testing::SceneFixture {
protected:
    void SetUp() override {
        uids_ = {data_.AddVideoMarker("Poster video", 1), data_.AddModelMarker("Poster model", 2),
                 data_.AddSpecialMarker("Poster cake", 3, "KestaCakeScenario", 1)};
        server_ = std::make_unique<RunningServer>(data_.Dir());
        UseServer(server_->BaseUrl());
        ASSERT_TRUE(storage::DataDirectory::Open(appData_.path()));
        auto res = server_->Client().Get("/api/marker_pack");
        ASSERT_TRUE(res && res->status == 200);
        served_ = res->body;
    }
    void TearDown() override { OrbistoAPI::ResetBaseUrlForTests(); }

    void UseServer(const std::string& baseUrl) {
        OrbistoAPI::ResetBaseUrlForTests();
        ASSERT_TRUE(OrbistoAPI::SetBaseUrl(baseUrl));
    }

    MarkerPackKeeper& MakeKeeper() {
        auto& object = scene.CreateObject("Keeper");
        auto& keeper = object.AddComponent<MarkerPackKeeper>();
        keeper.persistentDataPath = appData_.path();
        keeper.retrySeconds = 0.5;
        return keeper;
    }

    bool Logged(const std::string& text) const { return log->ContainsSubstring(text); }

    DataDirFixture data_;
    std::unique_ptr<RunningServer> server_;
    orbisto::testing::TempDir appData_;
    std::vector<std::string> uids_;
    std::string served_;
};

TEST_F(MarkerPackKeeperTest, FetchesKeepsAndReloadsThePack) {
    auto& keeper = MakeKeeper();
    Step();
    EXPECT_FALSE(keeper.hasPack()) << "nothing is stored yet";
    keeper.Fetch();
    ASSERT_TRUE(PumpUntil([&] { return keeper.hasPack(); }, 60.0));
    EXPECT_EQ(ReadAll(keeper.PackFile()), served_);
    EXPECT_FALSE(fs::exists(keeper.PartFile()));
    EXPECT_TRUE(Logged("Marker pack: 3 markers ready"));
    for (const std::string& uid : uids_) {
        auto answer = server_->Client().Get("/api/get_marker_data.php?id=" + uid);
        EXPECT_EQ(keeper.Answer(uid), answer->body);
    }
    EXPECT_FALSE(keeper.Answer("no-such-marker"));

    // An unchanged pack costs one small answer.
    keeper.Fetch();
    ASSERT_TRUE(PumpUntil([&] { return Logged("the stored pack is current"); }, 30.0));

    // The next start loads the stored pack without asking the server.
    server_.reset();
    auto& again = MakeKeeper();
    ASSERT_TRUE(PumpUntil([&] { return again.hasPack(); }, 60.0));
    EXPECT_EQ(again.pack()->checksum(), keeper.pack()->checksum());
}

// A part kept from a broken transfer is continued, not sent again: its own bytes end up in the pack. Kept
// bytes that are wrong therefore show in the check, which refuses the pack and keeps the one in use.
TEST_F(MarkerPackKeeperTest, ResumesAKeptPartAndRefusesADamagedOne) {
    auto& keeper = MakeKeeper();
    const std::size_t cut = served_.size() / 2;
    std::string damaged = served_.substr(0, cut);
    damaged[cut - 10] = static_cast<char>(damaged[cut - 10] ^ 0x01);
    WriteAll(keeper.PartFile(), damaged);
    Step();
    keeper.Fetch();
    ASSERT_TRUE(PumpUntil([&] { return Logged("Marker pack refused: checksum mismatch"); }, 60.0));
    EXPECT_FALSE(keeper.hasPack());
    EXPECT_FALSE(fs::exists(keeper.PartFile())) << "a refused part is not resumed again";
    EXPECT_FALSE(fs::exists(keeper.PackFile()));

    WriteAll(keeper.PartFile(), served_.substr(0, cut));
    keeper.Fetch();
    ASSERT_TRUE(PumpUntil([&] { return keeper.hasPack(); }, 60.0));
    EXPECT_EQ(ReadAll(keeper.PackFile()), served_);
}

// What a server may send that is no pack for this app: each is refused with its reason, the pack in use
// stays in use and on disk.
TEST_F(MarkerPackKeeperTest, RefusesForeignOrCorruptPacksAndKeepsTheOldOne) {
    auto& keeper = MakeKeeper();
    keeper.Fetch();
    ASSERT_TRUE(PumpUntil([&] { return keeper.hasPack(); }, 60.0));
    const std::string inUse = keeper.pack()->checksum();

    auto withU32 = [&](std::size_t at, std::uint32_t v) {
        std::string s = served_;
        for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
        return s;
    };
    std::string flipped = served_;
    flipped[served_.size() - 100] = static_cast<char>(flipped[served_.size() - 100] ^ 0x20);
    struct Case {
        const char* what;
        std::string body;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"another engine", withU32(12, 999), "made for engine version 999"},
        {"another format", withU32(8, wire::kPackFormatVersion + 1), "format version"},
        {"a changed byte", flipped, "checksum mismatch"},
        {"an error page", "<html>oops</html>", "shorter than its header"},
    };
    orbisto::testing::HttpTestServer fake;
    UseServer(fake.baseUrl());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.Respond("/api/marker_pack", 200, c.body, "application/octet-stream");
        log.sink().Clear();
        keeper.Fetch();
        ASSERT_TRUE(PumpUntil([&] { return Logged("Marker pack refused"); }, 60.0));
        EXPECT_TRUE(Logged(c.reason));
        ASSERT_TRUE(keeper.hasPack());
        EXPECT_EQ(keeper.pack()->checksum(), inUse);
        EXPECT_EQ(ReadAll(keeper.PackFile()), served_);
    }

    // A stored pack that this app cannot read is refused at start, with its reason.
    WriteAll(keeper.PackFile(), withU32(12, 999));
    auto& restarted = MakeKeeper();
    ASSERT_TRUE(PumpUntil([&] { return Logged("Stored marker pack refused: made for engine version 999"); }, 30.0));
    EXPECT_FALSE(restarted.hasPack());
}

TEST_F(MarkerPackKeeperTest, ABrokenTransferIsTriedAgain) {
    auto& keeper = MakeKeeper();
    orbisto::testing::HttpTestServer fake;
    orbisto::testing::HttpTestServer::Response cutShort;
    cutShort.body = served_;
    cutShort.breakAfterBytes = served_.size() / 3;
    fake.Respond("/api/marker_pack", cutShort);
    UseServer(fake.baseUrl());
    keeper.Fetch();
    ASSERT_TRUE(PumpUntil([&] { return Logged("transfer broken off"); }, 30.0));
    EXPECT_FALSE(keeper.hasPack());
    UseServer(server_->BaseUrl());
    ASSERT_TRUE(PumpUntil([&] { return keeper.hasPack(); }, 60.0)) << "retried after retrySeconds";
    EXPECT_EQ(ReadAll(keeper.PackFile()), served_);
}

// A pack beyond the size limit is refused whether its length is announced or not: nothing of it stays on
// disk, and the same pack is not fetched again and again.
TEST_F(MarkerPackKeeperTest, APackBeyondTheSizeLimitIsRefusedAndNotAskedForAgain) {
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "no length announced" : "length announced");
        orbisto::testing::HttpTestServer fake;
        orbisto::testing::HttpTestServer::Response big;
        big.body = served_;
        big.chunked = chunked;
        big.chunkBytes = 4096;
        fake.Respond("/api/marker_pack", big);
        UseServer(fake.baseUrl());
        log.sink().Clear();
        auto& keeper = MakeKeeper();
        keeper.maxPackBytes = static_cast<int64_t>(served_.size()) - 1;
        Step();
        keeper.Fetch();
        ASSERT_TRUE(PumpUntil([&] { return Logged("Marker pack refused"); }, 30.0));
        EXPECT_FALSE(keeper.hasPack());
        EXPECT_FALSE(fs::exists(keeper.PartFile()));
        EXPECT_FALSE(fs::exists(keeper.PackFile()));
        // Well past the retry time, and asked once more: no second transfer.
        keeper.Fetch();
        PumpUntil([] { return false; }, 4 * keeper.retrySeconds);
        EXPECT_EQ(fake.RequestCount("/api/marker_pack"), 1u);
    }
}

// Clearing the cache deletes the cached videos, not the pack: it is the app's own data, like its settings.
TEST_F(MarkerPackKeeperTest, ClearingTheVideoCacheKeepsThePack) {
    auto& keeper = MakeKeeper();
    keeper.Fetch();
    ASSERT_TRUE(PumpUntil([&] { return keeper.hasPack(); }, 60.0));
    WriteAll(appData_.path() / "clip.mp4", "video");
    auto& cleaner = scene.CreateObject("Cleaner").AddComponent<shell::ClearCache>();
    cleaner.persistentDataPath = appData_.path();
    Step();
    cleaner.Clear();
    EXPECT_FALSE(fs::exists(appData_.path() / "clip.mp4"));
    EXPECT_EQ(ReadAll(keeper.PackFile()), served_);
    auto& restarted = MakeKeeper();
    EXPECT_TRUE(PumpUntil([&] { return restarted.hasPack(); }, 60.0));
}

// The pack recognises with the server's engine: on camera views of its markers it names what the
// service names, and gives back the marker's picture from the pack file.
TEST_F(MarkerPackKeeperTest, RecognisesWhatTheServiceRecognises) {
    auto& keeper = MakeKeeper();
    keeper.Fetch();
    ASSERT_TRUE(PumpUntil([&] { return keeper.hasPack(); }, 60.0));
    const server::Credentials credentials = data_.LoadCredentials();
    auto client = server_->Client();
    int found = 0;
    for (int marker = 0; marker < 3; ++marker) {
        for (int seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE("marker " + std::to_string(marker) + " view " + std::to_string(seed));
            orbisto::demo::ViewParams params;
            params.rotation_deg = 12.0 * seed;
            params.tilt_deg = 8.0 * (seed % 3);
            params.background_seed = seed;
            const auto view = orbisto::demo::MakeCameraView(data_.Picture(marker + 1), params);
            ASSERT_TRUE(view);
            const std::string frame(view->encoded.begin(), view->encoded.end());
            auto res = server::testing::PostQuery(
                client, server::testing::SignQuery(credentials, frame, server::testing::NowSeconds()), frame);
            ASSERT_TRUE(res && res->status == 200);
            const auto answer = nlohmann::json::parse(res->body);
            const auto offline = keeper.pack()->Recognize(view->encoded);
            const std::string serviceUid = answer.at("targets").empty() ? "" : answer["targets"][0]["uid"];
            EXPECT_EQ(offline.empty() ? "" : offline.front().uid, serviceUid);
            if (offline.empty()) continue;
            ++found;
            EXPECT_EQ(offline.front().uid, uids_[static_cast<std::size_t>(marker)]);
            EXPECT_EQ(offline.front().picture, data_.Picture(marker + 1)) << "the marker's own picture, from the file";
        }
    }
    EXPECT_GE(found, 5) << "most views must be recognised at all";
    const std::vector<std::uint8_t> notAPicture = {1, 2, 3};
    EXPECT_TRUE(keeper.pack()->Recognize(notAPicture).empty());
}

}  // namespace
}  // namespace orbisto::bootstrap

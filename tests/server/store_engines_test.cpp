// The store on both engines: an SQLite file and a real PostgreSQL server, the same behaviour from each.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "server/store/store.h"
#include "server_fixture.h"
#include "support/postgres_instance.h"
#include "support/temp_dir.h"

namespace orbisto::server::testing {
namespace {

using orbisto::testing::PostgresInstance;
using orbisto::testing::TempDir;

// One PostgreSQL cluster for the whole file: initdb costs seconds, a database per test costs little.
PostgresInstance& Postgres() {
    static PostgresInstance instance;
    return instance;
}

MarkerRecord Marker(const std::string& uid, const std::string& name) {
    MarkerRecord m;
    m.uid = uid;
    m.name = name;
    m.kind = ContentKind::Special;
    m.image_file = uid + ".png";
    m.placement.position = {0.1f, -2.5f, 3.0f};
    m.placement.rotation = {90.0f, 0.0f, -45.5f};
    m.placement.scale = {1.0f, 0.333f, 2.0f};
    m.special_template = "Kesta";
    m.special_clip = 2;
    m.created_at = 1767000000;
    return m;
}

recognition::FeatureSet Features(int count, std::uint8_t seed) {
    recognition::FeatureSet f;
    f.image_width = 640;
    f.image_height = 480;
    for (int i = 0; i < count; ++i) {
        f.points.push_back({static_cast<float>(i) * 1.5f, 2.0f, 31.0f, 45.0f, 0.001f, i % 4});
    }
    f.descriptors.resize(static_cast<std::size_t>(count) * recognition::FeatureSet::kDescriptorBytes);
    for (std::size_t i = 0; i < f.descriptors.size(); ++i) {
        f.descriptors[i] = static_cast<std::uint8_t>(i * 7 + seed);  // zero bytes included: binary-safe
    }
    return f;
}

struct Engine {
    const char* name;
    bool postgres;
};

class StoreEngines : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        if (GetParam().postgres && !Postgres().ok()) GTEST_FAIL() << Postgres().error();
    }

    // A new, empty database of this test's engine; every call of one test opens the same one.
    std::optional<Store> Create(std::string* error) {
        if (!GetParam().postgres) return Store::Create(dir_ / "orbisto.db", error);
        return Store::Connect(Uri(), /*create=*/true, error);
    }
    std::optional<Store> Open(std::string* error) {
        if (!GetParam().postgres) return Store::Open(dir_ / "orbisto.db", error);
        return Store::Connect(Uri(), /*create=*/false, error);
    }
    std::string Uri() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("t_") + info->name();
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return Postgres().Uri(name);
    }

    TempDir dir_;
};

TEST_P(StoreEngines, MarkersCredentialsAndScansRoundTripExactly) {
    std::string error;
    auto store = Create(&error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->SaveCredentials({"app", "key", "secret"}, &error)) << error;
    const auto features = Features(40, 0);
    // Quotes and SQL-looking text travel as values, never as SQL.
    ASSERT_TRUE(store->AddMarker(Marker("u1", "Маркер 'один'; DROP TABLE markers; --"), features, &error)) << error;
    ASSERT_TRUE(store->AddMarker(Marker("u2", "second"), Features(3, 9), &error)) << error;

    auto reopened = Open(&error);
    ASSERT_TRUE(reopened) << error;
    const auto credentials = reopened->LoadCredentials(&error);
    ASSERT_TRUE(credentials) << error;
    EXPECT_EQ(credentials->api_secret, "secret");

    const auto found = reopened->FindMarker("u1", &error);
    ASSERT_TRUE(found) << error;
    EXPECT_EQ(found->name, "Маркер 'один'; DROP TABLE markers; --");
    EXPECT_EQ(found->kind, ContentKind::Special);
    EXPECT_EQ(found->special_template, "Kesta");
    EXPECT_EQ(found->special_clip, 2);
    EXPECT_EQ(found->created_at, 1767000000);
    EXPECT_FLOAT_EQ(found->placement.position.x, 0.1f);
    EXPECT_FLOAT_EQ(found->placement.rotation.z, -45.5f);
    EXPECT_FLOAT_EQ(found->placement.scale.y, 0.333f);
    EXPECT_TRUE(found->video_file.empty());
    EXPECT_FALSE(reopened->FindMarker("missing", &error));
    EXPECT_TRUE(error.empty()) << "an unknown uid is not an error: " << error;

    std::vector<std::string> order;
    ASSERT_TRUE(reopened->ForEachMarkerFeatures(
        [&](const MarkerRecord& m, recognition::FeatureSet&& f) {
            order.push_back(m.uid);
            if (m.uid == "u1") {
                EXPECT_EQ(f.descriptors, features.descriptors);
                ASSERT_EQ(f.points.size(), features.points.size());
                EXPECT_FLOAT_EQ(f.points[39].x, features.points[39].x);
                EXPECT_EQ(f.points[39].octave, 3);
            }
        },
        &error))
        << error;
    EXPECT_EQ(order, (std::vector<std::string>{"u1", "u2"})) << "registration order";

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(reopened->CountScan("u2", &error)) << error;
    const auto counts = reopened->ScanCounts(&error);
    ASSERT_TRUE(counts) << error;
    ASSERT_EQ(counts->size(), 1u);
    EXPECT_EQ((*counts)[0].count, 3);

    const auto removed = reopened->RemoveMarker("u1", &error);
    ASSERT_TRUE(removed) << error;
    EXPECT_EQ(removed->uid, "u1");
    const auto left = reopened->ListMarkers(&error);
    ASSERT_TRUE(left) << error;
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0].uid, "u2");
}

TEST_P(StoreEngines, AFailedAddLeavesNothingHalfWritten) {
    std::string error;
    auto store = Create(&error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->AddMarker(Marker("u1", "first"), Features(5, 1), &error)) << error;
    EXPECT_FALSE(store->AddMarker(Marker("u1", "again"), Features(5, 2), &error)) << "the uid is taken";
    recognition::FeatureSet inconsistent = Features(5, 3);
    inconsistent.descriptors.pop_back();
    EXPECT_FALSE(store->AddMarker(Marker("u2", "broken"), inconsistent, &error));

    int visited = 0;
    ASSERT_TRUE(store->ForEachMarkerFeatures(
        [&](const MarkerRecord& m, recognition::FeatureSet&& f) {
            ++visited;
            EXPECT_EQ(m.name, "first");
            EXPECT_EQ(f.descriptors, Features(5, 1).descriptors);
        },
        &error));
    EXPECT_EQ(visited, 1);
    // The store stays usable after the refused changes.
    EXPECT_TRUE(store->AddMarker(Marker("u3", "third"), Features(2, 4), &error)) << error;
}

TEST_P(StoreEngines, ConcurrentWritersLoseNoScan) {
    std::string error;
    {
        auto created = Create(&error);
        ASSERT_TRUE(created) << error;
        // Scans are counted for registered markers; other ids are only tallied per day.
        ASSERT_TRUE(created->AddMarker(Marker("shared", "shared"), Features(4, 1), &error)) << error;
    }
    constexpr int kWriters = 4;
    constexpr int kScansEach = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&] {
            std::string thread_error;
            auto own = Open(&thread_error);  // one connection per writer, as separate servers have
            if (!own) {
                failures += kScansEach;
                return;
            }
            for (int i = 0; i < kScansEach; ++i) {
                if (!own->CountScan("shared", &thread_error)) ++failures;
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto store = Open(&error);
    ASSERT_TRUE(store) << error;
    const auto counts = store->ScanCounts(&error);
    ASSERT_TRUE(counts && counts->size() == 1) << error;
    EXPECT_EQ((*counts)[0].count, kWriters * kScansEach);
}

// A follower reading the change feed while several connections add and remove markers: every change
// reaches it, in sequence order. (A change that took its number before another but committed after it
// would be passed over by a follower already past that number.)
TEST_P(StoreEngines, AFollowerSeesEveryChangeOfConcurrentWriters) {
    std::string error;
    ASSERT_TRUE(Create(&error)) << error;
    constexpr int kWriters = 4;
    constexpr int kMarkersEach = 40;
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::vector<std::int64_t> seen;
    std::string follow_error;
    std::thread follower([&] {
        auto own = Open(&follow_error);
        if (!own) return;
        std::int64_t last = 0;
        const auto read = [&] {
            const auto changes = own->ChangesSince(last, &follow_error);
            if (!changes) return false;
            for (const MarkerChange& c : *changes) {
                seen.push_back(c.seq);
                last = std::max(last, c.seq);
            }
            return true;
        };
        while (writing && read()) {
        }
        read();  // what committed after the last round
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            std::string thread_error;
            auto own = Open(&thread_error);
            if (!own) {
                failures += kMarkersEach;
                return;
            }
            for (int i = 0; i < kMarkersEach; ++i) {
                const std::string uid = "w" + std::to_string(w) + "-" + std::to_string(i);
                if (!own->AddMarker(Marker(uid, uid), Features(4, static_cast<std::uint8_t>(i)), &thread_error) ||
                    !own->RemoveMarker(uid, &thread_error)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : writers) t.join();
    writing = false;
    follower.join();
    ASSERT_TRUE(follow_error.empty()) << follow_error;
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "the feed went back in sequence";
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(2 * kWriters * kMarkersEach)) << "changes passed over";
}

TEST_P(StoreEngines, RatingsEditsScansPerDayAndTheAdminTokenDigest) {
    std::string error;
    auto store = Create(&error);
    ASSERT_TRUE(store) << error;
    recognition::MarkerQuality quality;
    quality.score = 71;
    quality.feature_count = 420;
    quality.coverage = 0.5;
    quality.distinctiveness = 0.25;
    quality.poor = true;
    quality.advice = "more detail";
    ASSERT_TRUE(store->AddRatedMarker(Marker("u1", "first"), Features(6, 1), quality, &error)) << error;
    ASSERT_TRUE(store->AddMarker(Marker("u2", "second"), Features(6, 2), &error)) << error;
    const auto rated = store->FindQuality("u1", &error);
    ASSERT_TRUE(rated) << error;
    EXPECT_EQ(rated->score, 71);
    EXPECT_EQ(rated->advice, "more detail");
    EXPECT_TRUE(rated->poor);
    EXPECT_FALSE(store->FindQuality("u2", &error));
    EXPECT_TRUE(error.empty()) << error;

    // An edit rewrites the record and features in one transaction and enters the change feed.
    const auto before = store->LatestChange(&error);
    ASSERT_TRUE(before) << error;
    MarkerRecord edited = Marker("u2", "second, renamed");
    edited.kind = ContentKind::Model;
    ASSERT_TRUE(store->UpdateMarker(edited, nullptr, &quality, &error)) << error;
    EXPECT_EQ(store->FindMarker("u2", &error)->name, "second, renamed");
    EXPECT_EQ(store->FindMarker("u2", &error)->special_template, "");
    EXPECT_EQ(store->FindQuality("u2", &error)->score, 71);
    const auto changes = store->ChangesSince(*before, &error);
    ASSERT_TRUE(changes && changes->size() == 1) << error;
    EXPECT_EQ((*changes)[0].kind, MarkerChange::Kind::Edited);
    EXPECT_FALSE(store->UpdateMarker(Marker("nobody", "x"), nullptr, nullptr, &error));
    EXPECT_TRUE(error.empty()) << error;

    const std::int64_t day1 = 1'766'620'800;  // 2025-12-25 00:00 UTC
    for (const std::int64_t at : {day1 + 50, day1 + 10, day1 + 86400})
        ASSERT_TRUE(store->CountScanAt("u1", at, &error)) << error;
    ASSERT_TRUE(store->CountScanAt("nobody", day1, &error)) << error;
    const auto stats = store->Stats({}, &error);
    ASSERT_TRUE(stats) << error;
    ASSERT_EQ(stats->markers.size(), 2u);
    EXPECT_EQ(stats->markers[0].total, 3);
    EXPECT_EQ(stats->markers[0].first_at, day1 + 10);
    EXPECT_EQ(stats->markers[0].last_at, day1 + 86400);
    ASSERT_EQ(stats->markers[0].days.size(), 2u);
    EXPECT_EQ(stats->markers[0].days[0].day, "2025-12-25");
    EXPECT_EQ(stats->markers[0].days[0].count, 2);
    EXPECT_EQ(stats->markers[1].total, 0);
    EXPECT_EQ(stats->unknown_total, 1);
    EXPECT_EQ(store->Stats("2025-12-26", &error)->markers[0].total, 1);

    EXPECT_FALSE(store->LoadAdminTokenDigest(&error));
    EXPECT_TRUE(error.empty()) << error;
    ASSERT_TRUE(store->SaveAdminTokenDigest("abc", &error)) << error;
    ASSERT_TRUE(store->SaveAdminTokenDigest("def", &error)) << error;
    EXPECT_EQ(store->LoadAdminTokenDigest(&error), "def");
}

TEST_P(StoreEngines, OpeningIsIdempotentAndRefusesForeignDatabases) {
    std::string error;
    {
        auto first = Create(&error);
        ASSERT_TRUE(first) << error;
        ASSERT_TRUE(first->AddMarker(Marker("kept", "kept"), Features(2, 0), &error)) << error;
    }
    auto again = Create(&error);  // init on an initialised database keeps what it holds
    ASSERT_TRUE(again) << error;
    const auto markers = again->ListMarkers(&error);
    ASSERT_TRUE(markers) << error;
    EXPECT_EQ(markers->size(), 1u);

    if (GetParam().postgres) {
        EXPECT_FALSE(Store::Connect(Postgres().Uri("empty_not_ours"), /*create=*/false, &error));
        EXPECT_NE(error.find("not an orbisto-server database"), std::string::npos) << error;
        EXPECT_FALSE(Store::Connect("postgresql://orbisto:s3cret-word@127.0.0.1:1/none", false, &error));
        EXPECT_EQ(error.find("s3cret-word"), std::string::npos) << "a password never reaches an error: " << error;
    } else {
        orbisto::testing::WriteFile(dir_ / "other.db", "");
        EXPECT_FALSE(Store::Open(dir_ / "other.db", &error));
        EXPECT_NE(error.find("not an orbisto-server database"), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(Both, StoreEngines, ::testing::Values(Engine{"SQLite", false}, Engine{"PostgreSQL", true}),
                         [](const auto& engine) { return std::string(engine.param.name); });

// A server restart between two statements costs a reconnection, not an error; while it is down, a
// statement fails cleanly after the bounded backoff and nothing acknowledged is lost.
TEST(StorePostgres, SurvivesAServerRestartWithoutLosingAcknowledgedWrites) {
    PostgresInstance& pg = Postgres();
    ASSERT_TRUE(pg.ok()) << pg.error();
    std::string error;
    auto store = Store::Connect(pg.Uri("restart"), /*create=*/true, &error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->AddMarker(Marker("m", "m"), Features(4, 6), &error)) << error;
    ASSERT_TRUE(store->CountScan("m", &error)) << error;
    ASSERT_TRUE(store->AddMarker(Marker("before", "before"), Features(4, 5), &error)) << error;

    ASSERT_TRUE(pg.Stop());
    EXPECT_FALSE(store->CountScan("m", &error)) << "no server: the write is refused, not acknowledged";
    EXPECT_FALSE(error.empty());
    ASSERT_TRUE(pg.Start());

    ASSERT_TRUE(store->CountScan("m", &error)) << error;
    const auto counts = store->ScanCounts(&error);
    ASSERT_TRUE(counts && counts->size() == 1) << error;
    EXPECT_EQ((*counts)[0].count, 2) << "the acknowledged scan survived, the refused one was not counted";
    EXPECT_TRUE(store->FindMarker("before", &error)) << error;
}

// A database server that accepts connections and never answers (a hung host): one reconnection
// attempt waits for the connection time-out, the calls after it fail at once instead of each waiting
// again, and the store comes back once the server does.
TEST(StorePostgres, AServerThatHangsCostsOneBoundedWaitNotOneEachCall) {
    PostgresInstance& pg = Postgres();
    ASSERT_TRUE(pg.ok()) << pg.error();
    std::string error;
    auto store = Store::Connect(pg.Uri("hung"), /*create=*/true, &error);
    ASSERT_TRUE(store) << error;
    ASSERT_TRUE(store->FindMarker("none", &error) || error.empty()) << error;
    ASSERT_TRUE(pg.Stop());
    // Something holds the port now: it takes connections and says nothing.
    const int hung = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(hung, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(pg.port()));
    ::inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    ASSERT_EQ(::bind(hung, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(hung, 64), 0);

    // The connections the store opened to the hung server since the last look (each one an attempt that
    // waited for the connection time-out): taken off the listen queue without a word.
    const auto attempts = [hung] {
        int count = 0;
        for (int c; (c = ::accept4(hung, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; ++count) ::close(c);
        return count;
    };
    ASSERT_EQ(::fcntl(hung, F_SETFL, O_NONBLOCK), 0);

    // The first call tries once and returns, bounded by the connection time-out (a generous deadline).
    auto first = std::async(std::launch::async, [&] { return store->FindMarker("m", &error).has_value(); });
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the attempt was not bounded";
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(error.empty());
    EXPECT_GE(attempts(), 1) << "the first call never reached the hung server";
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(store->FindMarker("m", &error));
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(store->Unreachable());
    }
    // Calls during the pause after a waited attempt fail at once; one attempt each would be ten. A slow
    // machine may outlast a pause or two (each doubles the next).
    EXPECT_LE(attempts(), 3) << "each call waited on the hung server again";

    ::close(hung);
    ASSERT_TRUE(pg.Start());
    bool back = false;
    for (int attempt = 0; attempt < 50 && !back; ++attempt) {
        error.clear();
        back = !store->FindMarker("m", &error) && error.empty();
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(back) << error;
    EXPECT_FALSE(store->Unreachable());
}

// `init --database` stores the address in the data directory; later commands use it without being told.
TEST(StorePostgres, InitRecordsTheDatabaseForEveryLaterCommand) {
    PostgresInstance& pg = Postgres();
    ASSERT_TRUE(pg.ok()) << pg.error();
    TempDir dir;
    const std::string data = (dir / "data").string();
    const std::string uri = pg.Uri("cli");
    const auto init = RunCommand({"init", "--data-dir", data, "--database", uri});
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_EQ(init.out.find(uri), std::string::npos) << "the address may hold a password: never printed";
    EXPECT_EQ(std::filesystem::status(dir / "data" / "database-url").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "orbisto.db")) << "no SQLite file beside a PostgreSQL store";

    const auto list = RunCommand({"list", "--data-dir", data});
    EXPECT_EQ(list.status, 0) << list.err;
    const auto again = RunCommand({"init", "--data-dir", data});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("already initialised"), std::string::npos) << again.out;

    const auto wrong = RunCommand({"list", "--data-dir", data, "--database", "mysql://x"});
    EXPECT_EQ(wrong.status, 2) << wrong.err;
    orbisto::testing::WriteFile(dir / "data" / "database-url", "not an address\n");
    const auto broken = RunCommand({"list", "--data-dir", data});
    EXPECT_NE(broken.status, 0);
    EXPECT_NE(broken.err.find("database-url"), std::string::npos) << broken.err;
}

}  // namespace
}  // namespace orbisto::server::testing

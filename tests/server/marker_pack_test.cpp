// The marker pack: what the server puts in it, how it is served, refused when damaged, rebuilt and chosen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "recognition/image_probe.h"
#include "server/service/marker_pack_builder.h"
#include "server_fixture.h"
#include "wire/marker_pack.h"

namespace orbisto::server::testing {
namespace {

// Checks the marker pack from several sides: tests fetch it from a running server or build it in
// process, parse the bytes with the pack reader, and compare the result with what the server or
// the command line was told. Each test starts from a data folder with one video, one model and one
// special marker, so the expected counts and positions follow from those three. Commands and
// server work on that same folder, which is how a change made by one reaches the other. Read wraps
// a byte string in a stream and hands back the reader's reason along with the pack.
std::optional<wire::PackContents> Read(const std::string& bytes, std::string* error = nullptr) {
    std::istringstream in(bytes);
    std::string why;
    auto pack = wire::ReadPack(in, &why);
    if (error != nullptr) *error = why;
    return pack;
}

class MarkerPack : public ::testing::Test {
protected:
    // The order of these three calls matters: one test expects the model at index 1 of the pack,
    // and another expects the video ahead of the model although the request named them the other
    // way round.
    void SetUp() override {
        video_uid_ = data_.AddVideoMarker("Poster video", 1, 4);
        model_uid_ = data_.AddModelMarker("Poster model", 2, R"({"position":{"x":1.5}})");
        special_uid_ = data_.AddSpecialMarker("Poster cake", 3, "KestaCakeScenario", 2);
    }

    // Uses EXPECT with an early return because gtest's ASSERT macros need a function returning
    // void. When the request itself fails, the body is empty and status and etag keep the caller's
    // values, so a status that began at 0 fails the caller's check. An HTTP error still returns
    // its body, so a caller that cares must ask for the status.
    std::string FetchPack(httplib::Client& client, httplib::Headers headers = {}, int* status = nullptr,
                          std::string* etag = nullptr) {
        auto res = client.Get("/api/marker_pack", headers);
        EXPECT_TRUE(res);
        if (!res) return {};
        if (status != nullptr) *status = res->status;
        if (etag != nullptr) *etag = res->get_header_value("ETag");
        return res->body;
    }

    DataDirFixture data_;
    std::string video_uid_, model_uid_, special_uid_;
};

// Every marker is in the pack with the content endpoint's own answer, a picture the tracker can take
// whole, and no more than the budget of features and bytes.
TEST_F(MarkerPack, HoldsEachMarkerWithItsAnswerPictureAndFeatures) {
    RunningServer server(data_.Dir());
    auto client = server.Client();
    int status = 0;
    std::string etag;
    const std::string bytes = FetchPack(client, {}, &status, &etag);
    ASSERT_EQ(status, 200);
    std::string error;
    const auto pack = Read(bytes, &error);
    ASSERT_TRUE(pack) << error;
    // The ETag is the pack's checksum in the double quotes that HTTP entity tags need, so it can
    // be worked out from the downloaded bytes alone.
    EXPECT_EQ(etag, "\"" + pack->checksum + "\"");
    ASSERT_EQ(pack->markers.size(), 3u);
    for (const wire::PackEntry& entry : pack->markers) {
        SCOPED_TRACE(entry.uid);
        auto answer = client.Get("/api/get_marker_data.php?id=" + entry.uid);
        ASSERT_TRUE(answer);
        EXPECT_EQ(entry.answer, answer->body) << "the pack must answer exactly as the server does";
        EXPECT_GT(entry.features.Count(), 50u);
        EXPECT_LE(entry.features.Count(), wire::kPackFeaturesPerMarker);
        EXPECT_EQ(entry.words.size(), entry.features.Count());
        // Estimates the entry's size without its picture: its three strings, a fixed cost for each
        // feature, and a flat 64 bytes. The result must stay within 20 KiB, or 20480 bytes; the
        // picture is limited separately, by its longer side.
        const std::size_t without_picture = entry.uid.size() + entry.name.size() + entry.answer.size() +
                                            entry.features.Count() * (wire::kPackPointBytes + 32 + 2) + 64;
        EXPECT_LE(without_picture, 20u * 1024u);
        // This has to stop the test on failure, because the span below would otherwise reach past
        // the end of the downloaded bytes. The offset counts from the start of the whole pack, not
        // from the end of its header.
        ASSERT_LE(entry.picture_offset + entry.picture_size, bytes.size());
        const auto picture = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + entry.picture_offset,
                                       entry.picture_size);
        const auto info = recognition::ProbeImage(picture);
        ASSERT_TRUE(info) << "the picture must lie where the entry says";
        EXPECT_LE(std::max(info->width, info->height), wire::kPackPictureSide);
        EXPECT_EQ(entry.picture_type, recognition::MimeTypeOf(info->format));
    }
    EXPECT_FALSE(pack->vocabulary.empty());
}

TEST_F(MarkerPack, ServesValidatorsAndRanges) {
    RunningServer server(data_.Dir());
    auto client = server.Client();
    std::string etag;
    const std::string whole = FetchPack(client, {}, nullptr, &etag);
    ASSERT_FALSE(etag.empty());
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
        std::size_t from;  // the body is the pack from this byte on (when status is 200 or 206)
    };
    // With a stale If-Range the server must ignore the Range and send everything, since bytes from
    // 1000 on of a new pack joined to the start of an old one would match neither. The last case
    // starts at the pack's size, one past its last byte, so no byte can satisfy it.
    const std::vector<Case> cases = {
        {"a client with this version", {{"If-None-Match", etag}}, 304, 0},
        {"one of a list", {{"If-None-Match", "\"old\", " + etag}}, 304, 0},
        {"a client with another version", {{"If-None-Match", "\"old\""}}, 200, 0},
        {"a resumed transfer", {{"Range", "bytes=1000-"}, {"If-Range", etag}}, 206, 1000},
        {"a resume of an older version gets the whole file", {{"Range", "bytes=1000-"}, {"If-Range", "\"old\""}},
         200, 0},
        {"a range past the end", {{"Range", "bytes=" + std::to_string(whole.size()) + "-"}}, 416, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int status = 0;
        std::string got_etag;
        const std::string body = FetchPack(client, c.headers, &status, &got_etag);
        EXPECT_EQ(status, c.status);
        // Even the 304 and 416 answers must carry the current ETag, whatever tag the client sent.
        EXPECT_EQ(got_etag, etag);
        if (status == 200 || status == 206) {
            EXPECT_EQ(body, whole.substr(c.from));
        }
    }
}

// A pack is used whole or not at all: each kind of damage is refused, with its reason.
TEST_F(MarkerPack, ReaderRefusesDamagedOrForeignPacks) {
    RunningServer server(data_.Dir());
    auto client = server.Client();
    const std::string good = FetchPack(client);
    ASSERT_TRUE(Read(good));
    // Writes the value lowest byte first, so 999 (0x3E7) becomes E7 03 00 00. The string is taken
    // by value, which leaves the good pack intact for the next case.
    auto put_u32 = [](std::string s, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
        return s;
    };
    std::string flipped = good;
    // Flips a single bit in the middle and keeps the length, so the length checks have nothing to
    // object to and the checksum must catch it.
    flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x40);
    struct Case {
        const char* what;
        std::string bytes;
        const char* reason;
    };
    // The patched offsets are header fields: the format version at 8, the engine version at 12 and
    // the marker count at 16. Declaring 4 markers over a body that holds 3 must fail, and so must
    // a count just one above the limit. If the header layout moves, these offsets must move with
    // it.
    const std::vector<Case> cases = {
        {"empty", "", "shorter than its header"},
        {"another file", "GIF89a" + std::string(100, 'x'), "not a marker pack"},
        {"another format", put_u32(good, 8, wire::kPackFormatVersion + 1), "format version"},
        {"another engine", put_u32(good, 12, 999), "engine version"},
        {"a byte changed", flipped, "checksum mismatch"},
        {"cut short", good.substr(0, good.size() - 1), "cut short"},
        {"a byte more", good + "x", "bytes after the body"},
        {"more markers declared", put_u32(good, 16, 4), ""},
        {"a huge count", put_u32(good, 16, wire::kMaxPackMarkers + 1), "markers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(Read(c.bytes, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// Only the markers that changed are encoded again; an unchanged pack keeps its bytes and ETag.
TEST_F(MarkerPack, RebuildsOnlyChangedMarkers) {
    std::string error;
    auto builder = MarkerPackBuilder::Create(data_.Dir(), &error);
    ASSERT_TRUE(builder) << error;
    const auto first = builder->Current(&error);
    ASSERT_TRUE(first) << error;
    // The encoded field counts the markers encoded by this call, not those in the pack: 3 for the
    // first build, 0 when nothing changed, 1 after the edit.
    EXPECT_EQ(first->encoded, 3u);
    const auto again = builder->Current(&error);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->encoded, 0u);
    EXPECT_EQ(again->checksum, first->checksum);

    ASSERT_EQ(RunCommand({"edit", model_uid_, "--name", "Renamed model", "--data-dir", data_.Dir().root.string()})
                  .status,
              0);
    // The test tells the builder about the edit itself. The call belongs after the command, so
    // that the entry encoded next already has the new name.
    builder->Invalidate(model_uid_);
    const auto edited = builder->Current(&error);
    ASSERT_TRUE(edited) << error;
    EXPECT_EQ(edited->encoded, 1u);
    EXPECT_NE(edited->checksum, first->checksum);
    std::ifstream in(edited->path, std::ios::binary);
    const auto pack = wire::ReadPack(in, &error);
    ASSERT_TRUE(pack) << error;
    ASSERT_EQ(pack->markers.size(), 3u);
    // Encoding a marker again must not move it: the model keeps its place between the video and
    // the special marker.
    EXPECT_EQ(pack->markers[1].name, "Renamed model");
    EXPECT_FALSE(std::filesystem::exists(first->path)) << "an old version is removed once replaced";
}

// The server follows the change feed: a marker removed by the CLI leaves the served pack.
TEST_F(MarkerPack, ServedPackFollowsTheChangeFeed) {
    RunningServer server(data_.Dir());
    auto client = server.Client();
    ASSERT_EQ(Read(FetchPack(client))->markers.size(), 3u);
    ASSERT_EQ(RunCommand({"remove", video_uid_, "--data-dir", data_.Dir().root.string()}).status, 0);
    // Starts at the old count and polls up to 200 times, 100 ms apart, which allows at least 20
    // seconds for the removal to arrive but ends at the first pack with two markers.
    std::size_t markers = 3;
    for (int i = 0; i < 200 && markers != 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto pack = Read(FetchPack(client));
        // Each pack fetched while waiting must also parse, so a half-replaced one would fail here.
        ASSERT_TRUE(pack);
        markers = pack->markers.size();
    }
    EXPECT_EQ(markers, 2u);
}

TEST_F(MarkerPack, OperatorChoosesTheMarkersFromTheCliAndTheAdminApi) {
    const std::string root = data_.Dir().root.string();
    RunningServer server(data_.Dir());
    auto client = server.Client();
    // Fetches anew on each call, so it shows what is served at that moment, in pack order. An
    // unreadable pack gives an empty list, which none of the checks below accepts.
    auto uids_in_pack = [&] {
        std::vector<std::string> uids;
        const auto pack = Read(FetchPack(client));
        if (pack) {
            for (const auto& m : pack->markers) uids.push_back(m.uid);
        }
        return uids;
    };

    // The command accepts a uid that no marker has and counts it among the two named; only the
    // pack drops it. There is no wait before the fetch, so the very next request must reflect the
    // choice.
    const CliRun chosen = RunCommand({"marker-pack", "--markers", special_uid_ + ",no-such-marker", "--data-dir", root});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_NE(chosen.out.find("2 named markers"), std::string::npos) << chosen.out;
    EXPECT_EQ(uids_in_pack(), std::vector<std::string>{special_uid_}) << "a uid no marker has is left out";

    const CliRun shown = RunCommand({"marker-pack", "--data-dir", root});
    EXPECT_NE(shown.out.find(special_uid_), std::string::npos);
    // The two options contradict each other, so the command must exit with status 2 and not pick
    // one of them.
    EXPECT_EQ(RunCommand({"marker-pack", "--all", "--markers", "x", "--data-dir", root}).status, 2);

    const CliRun rotate = RunCommand({"rotate-admin-token", "--data-dir", root});
    ASSERT_EQ(rotate.status, 0);
    // The prefix is 12 characters long, so a newline at position 20 leaves a token of 20 - 12 = 8
    // characters. This relies on the token standing on the first line of the output.
    const std::string token = rotate.out.substr(std::string("admin token ").size(), rotate.out.find('\n') - 12);
    const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
    // Names the model before the video, the reverse of their registration, so the check below can
    // tell the two orders apart. The new list replaces the command's choice, and the special
    // marker drops out.
    auto set = client.Post("/admin/api/marker-pack", auth,
                           R"({"all":false,"markers":[")" + model_uid_ + R"(",")" + video_uid_ + R"("]})",
                           "application/json");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 200) << set->body;
    EXPECT_EQ(uids_in_pack(), (std::vector<std::string>{video_uid_, model_uid_})) << "registration order";
    auto got = client.Get("/admin/api/marker-pack", auth);
    ASSERT_TRUE(got);
    EXPECT_NE(got->body.find(model_uid_), std::string::npos);

    struct Refusal {
        const char* body;
        httplib::Headers headers;
        int status;
    };
    // The first body is valid but comes without a token, so its 401 can only be due to that. The
    // others carry the token, so their 400 comes from the body.
    const std::vector<Refusal> refusals = {
        {R"({"all":true})", {}, 401},
        {R"({"all":"yes"})", auth, 400},
        {R"({"all":false})", auth, 400},
        {R"({"all":false,"markers":[""]})", auth, 400},
        {"not json", auth, 400},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.body);
        auto res = client.Post("/admin/api/marker-pack", r.headers, r.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, r.status);
    }
    // Had the refused request for all markers taken effect, there would be three here.
    EXPECT_EQ(uids_in_pack().size(), 2u) << "a refused choice changes nothing";

    ASSERT_EQ(client.Post("/admin/api/marker-pack", auth, R"({"all":true})", "application/json")->status, 200);
    EXPECT_EQ(uids_in_pack().size(), 3u);

    const std::string out_file = (data_.Scratch() / "pack.bin").string();
    std::filesystem::create_directories(data_.Scratch());
    // Builds into a file while the server still runs on the same data folder; the file must
    // satisfy the same reader as a served pack.
    const CliRun built = RunCommand({"marker-pack", "--build", out_file, "--data-dir", root});
    ASSERT_EQ(built.status, 0) << built.err;
    std::ifstream in(out_file, std::ios::binary);
    std::string error;
    EXPECT_TRUE(wire::ReadPack(in, &error)) << error;
}

}  // namespace
}  // namespace orbisto::server::testing

// A data directory with registered demo markers and an orbisto-server on a loopback port, for tests.
#include "server_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "wire/recognition_protocol.h"
#include "server/cli/cli.h"
#include "server/common/crypto.h"
#include "server/common/log.h"
#include "server/service/request_auth.h"
#include "server/demo_content/demo_video.h"
#include "server/demo_content/marker_art.h"

namespace orbisto::server::testing {

namespace protocol = wire;

CliRun RunCommand(std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    CliRun run;
    run.status = RunCli(args, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadText(const std::filesystem::path& path) {
    const auto bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

std::filesystem::path MakeSmallVideo(const std::filesystem::path& dir, const std::string& name, int width, int height) {
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    demo::VideoParams params;
    params.width = width;
    params.height = height;
    params.frames = 6;
    params.label = name;
    std::string error;
    EXPECT_TRUE(demo::WriteDemoVideo(path, params, &error)) << error;
    return path;
}

DataDirFixture::DataDirFixture(const std::string& database_url) : dir_{temp_.path() / "data", database_url} {
    SetInfoLogEnabled(false);
    std::vector<std::string> init_args = {"init", "--data-dir", dir_.root.string()};
    if (!database_url.empty()) init_args.insert(init_args.end(), {"--database", database_url});
    const CliRun init = RunCommand(init_args);
    EXPECT_EQ(init.status, 0) << init.err;
}

Store DataDirFixture::OpenStore() const {
    std::string error;
    auto store = Store::OpenFor(dir_, /*create=*/false, &error);
    EXPECT_TRUE(store.has_value()) << error;
    return std::move(*store);
}

Credentials DataDirFixture::LoadCredentials() const {
    std::string error;
    auto store = OpenStore();
    auto credentials = store.LoadCredentials(&error);
    EXPECT_TRUE(credentials.has_value()) << error;
    return credentials.value_or(Credentials{});
}

std::vector<std::uint8_t> DataDirFixture::Picture(int picture_index) const {
    return demo::MakeMarkerPng(picture_index, kPictureWidth, kPictureHeight);
}

std::string DataDirFixture::Register(NewMarker marker) {
    auto store = OpenStore();
    std::string error;
    auto registered = RegisterMarker(dir_, store, marker, &error);
    EXPECT_TRUE(registered.has_value()) << error;
    return registered ? registered->record.uid : std::string();
}

std::string DataDirFixture::AddVideoMarker(const std::string& name, int picture_index, std::int64_t aspect_mode) {
    NewMarker m;
    m.name = name;
    m.image = Scratch() / ("picture" + std::to_string(picture_index) + ".png");
    WriteBytes(m.image, Picture(picture_index));
    m.kind = ContentKind::Video;
    m.video = MakeSmallVideo(Scratch(), "clip" + std::to_string(picture_index) + ".mp4", 96, 64);
    m.aspect_mode = aspect_mode;
    return Register(m);
}

std::string DataDirFixture::AddModelMarker(const std::string& name, int picture_index, const std::string& transform) {
    NewMarker m;
    m.name = name;
    m.image = Scratch() / ("picture" + std::to_string(picture_index) + ".png");
    WriteBytes(m.image, Picture(picture_index));
    m.kind = ContentKind::Model;
    m.transform_json = transform;
    return Register(m);
}

std::string DataDirFixture::AddSpecialMarker(const std::string& name, int picture_index, const std::string& templ,
                                             int clip) {
    NewMarker m;
    m.name = name;
    m.image = Scratch() / ("picture" + std::to_string(picture_index) + ".png");
    WriteBytes(m.image, Picture(picture_index));
    m.kind = ContentKind::Special;
    m.special_template = templ;
    m.clip = clip;
    return Register(m);
}

ServeOptions TestServeOptions(const DataDir& dir) {
    ServeOptions options;
    options.data_dir = dir;
    options.port = 0;
    options.threads = 4;
    options.access_log = false;
    return options;
}

RunningServer::RunningServer(const DataDir& dir) : RunningServer(TestServeOptions(dir)) {}

RunningServer::RunningServer(const ServeOptions& options) {
    std::string error;
    server_ = OrbistoServer::Create(options, &error);
    if (!server_) {
        ADD_FAILURE() << "server did not start: " << error;
        return;
    }
    EXPECT_TRUE(server_->Start(&error)) << error;
}

RunningServer::~RunningServer() {
    if (server_) server_->Stop();
}

httplib::Client RunningServer::Client() const {
    httplib::Client client("127.0.0.1", server_ ? server_->Port() : 1);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(30, 0);
    return client;
}

QueryHeaders SignQuery(const Credentials& c, const std::string& body, std::int64_t unix_time,
                       const std::string& nonce) {
    QueryHeaders h;
    h.app_id = c.app_id;
    h.api_key = c.api_key;
    h.timestamp = protocol::FormatTimestamp(unix_time);
    h.nonce = nonce.empty() ? RandomHex(protocol::kNonceBytes).value_or("") : nonce;
    h.signature = RequestAuthenticator::Sign(c.api_secret, protocol::kQueryMethod, protocol::kQueryPath, h.timestamp,
                                             h.nonce, body);
    return h;
}

std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

httplib::Result PostQuery(httplib::Client& client, const QueryHeaders& h, const std::string& body,
                          const std::string& content_type) {
    httplib::Headers headers;
    if (!h.app_id.empty()) headers.emplace(std::string(protocol::kHeaderAppId), h.app_id);
    if (!h.api_key.empty()) headers.emplace(std::string(protocol::kHeaderApiKey), h.api_key);
    if (!h.timestamp.empty()) headers.emplace(std::string(protocol::kHeaderTimestamp), h.timestamp);
    if (!h.nonce.empty()) headers.emplace(std::string(protocol::kHeaderNonce), h.nonce);
    if (!h.signature.empty()) headers.emplace(std::string(protocol::kHeaderSignature), h.signature);
    return client.Post(std::string(protocol::kQueryPath), headers, body, content_type);
}

std::vector<std::string> AnsweredUids(const httplib::Result& answer) {
    std::vector<std::string> uids;
    if (!answer || answer->status != 200) {
        ADD_FAILURE() << "query failed: " << (answer ? answer->body : httplib::to_string(answer.error()));
        return uids;
    }
    const auto parsed = nlohmann::json::parse(answer->body);
    for (const auto& target : parsed.at("targets")) uids.push_back(target.at("uid"));
    return uids;
}

}  // namespace orbisto::server::testing

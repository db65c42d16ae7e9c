// A data directory with registered demo markers and an orbisto-server on a loopback port, for tests.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/store/data_dir.h"
#include "server/intake/marker_registry.h"
#include "server/service/orbisto_server.h"
#include "server/store/store.h"
#include "support/temp_dir.h"

namespace orbisto::server::testing {

// Runs the command line in-process; output and error text are kept.
struct CliRun {
    int status = 0;
    std::string out;
    std::string err;
};
CliRun RunCommand(std::vector<std::string> args);

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::string ReadText(const std::filesystem::path& path);
// A command's output split at its line ends (no empty last line).
std::vector<std::string> Lines(const std::string& text);

// A small test video file (a real MP4) inside `dir`.
std::filesystem::path MakeSmallVideo(const std::filesystem::path& dir, const std::string& name, int width, int height);

// An initialised data directory (through `orbisto-server init`) with helpers to register markers.
class DataDirFixture {
public:
    // With a postgresql:// address the directory's store is that database (`init --database`).
    explicit DataDirFixture(const std::string& database_url = {});

    const DataDir& Dir() const { return dir_; }
    Store OpenStore() const;
    Credentials LoadCredentials() const;

    // Registers a generated marker picture (`picture_index` picks the drawing); returns its uid.
    std::string AddVideoMarker(const std::string& name, int picture_index, std::int64_t aspect_mode = 3);
    std::string AddModelMarker(const std::string& name, int picture_index, const std::string& transform = {});
    std::string AddSpecialMarker(const std::string& name, int picture_index, const std::string& templ, int clip);

    // The picture drawn for `picture_index`, as registered (PNG bytes).
    std::vector<std::uint8_t> Picture(int picture_index) const;
    std::filesystem::path Scratch() const { return temp_.path() / "scratch"; }

private:
    std::string Register(NewMarker marker);

    orbisto::testing::TempDir temp_;
    DataDir dir_;
};

// A running server over a data directory; a client bound to it.
// The options tests serve with: any free port, four workers, no access log.
ServeOptions TestServeOptions(const DataDir& dir);

class RunningServer {
public:
    explicit RunningServer(const DataDir& dir);
    explicit RunningServer(const ServeOptions& options);
    ~RunningServer();

    OrbistoServer& Server() { return *server_; }
    httplib::Client Client() const;
    std::string BaseUrl() const { return server_->BaseUrl(); }

private:
    std::unique_ptr<OrbistoServer> server_;
};

// A signed recognition query as the app's recogniser sends it.
struct QueryHeaders {
    std::string app_id;
    std::string api_key;
    std::string timestamp;
    std::string nonce;
    std::string signature;
};
// Signed with a new random nonce on each call, or with `nonce` when given.
QueryHeaders SignQuery(const Credentials& c, const std::string& body, std::int64_t unix_time,
                       const std::string& nonce = {});
std::int64_t NowSeconds();
httplib::Result PostQuery(httplib::Client& client, const QueryHeaders& h, const std::string& body,
                          const std::string& content_type = "image/jpeg");
// The uids of the markers a recognition answer names; a failed query is a test failure and no uids.
std::vector<std::string> AnsweredUids(const httplib::Result& answer);

inline constexpr int kPictureWidth = 360;
inline constexpr int kPictureHeight = 270;

}  // namespace orbisto::server::testing

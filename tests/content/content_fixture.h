// Shared fixture of the content tests: one loopback content server for the binary, a scene with a notice
// label, a temporary data directory and helpers to spawn content objects and drive their marker.
#pragma once

#include "content/content_controller.h"
#include "content/fast_downloader.h"
#include "shell/bottom_label.h"
#include "support/http_test_server.h"
#include "support/scene_fixture.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orbisto::content::testing {

inline constexpr const char* kMarkerPath = "/api/get_marker_data.php";

// The server OrbistoAPI::BaseUrl() points at for the whole test binary (started by a gtest Environment).
// The marker endpoint answers from the table set with SetMarkerAnswer; an unknown id gets a server error.
orbisto::testing::HttpTestServer& Server();
void SetMarkerAnswer(const std::string& uid, orbisto::testing::HttpTestServer::Response response);
void SetMarkerAnswer(const std::string& uid, const nlohmann::json& answer);
// Marker requests received for this uid so far.
size_t MarkerRequests(const std::string& uid);

// Marker answers.
nlohmann::json TransformJson(rt::Vec3 position, rt::Vec3 rotation, rt::Vec3 scale);
nlohmann::json VideoAnswer(const std::string& url, int64_t aspectRatioMode = 3,
                           const nlohmann::json& transform = TransformJson({0, 0, 0}, {0, 0, 0}, {1, 1, 1}));
nlohmann::json ModelAnswer(const nlohmann::json& transform);
nlohmann::json SpecialAnswer(const std::string& templateName, int clipNumber);
nlohmann::json TypedAnswer(const std::string& type);

class ContentFixture : public orbisto::testing::SceneFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // A name unique to the running test, usable in uids and URL paths.
    static std::string TestId();

    // A content object from the real template, bound as the registry binds it.
    ContentController& Spawn(const std::string& uid, const std::string& name = "Постер");
    FastDownloader& Downloader(ContentController& controller) { return *controller.videoDownloader; }

    // One tracked frame: the AR step's call, then the rest of the frame.
    void TrackedFrames(ContentController& controller, int frames);
    // Finds the marker and waits (in real time, frames running) until the content request has ended.
    void FindAndAwaitAnswer(ContentController& controller, double timeoutSeconds = 10.0);
    bool AwaitLog(const std::string& exact, double timeoutSeconds = 10.0);
    bool AwaitLogPart(const std::string& part, double timeoutSeconds = 10.0);

    std::string DataDir() const { return dataDir.str(); }
    std::string CachePath(const std::string& name) const { return DataDir() + "/" + name; }
    // The transfers' files of a cache name under temp/ (each transfer writes "<name>.<unique>").
    std::vector<std::filesystem::path> TempFiles(const std::string& name) const;

    // Serves a copy of a cached test video at `urlPath` ("/media/x.mp4"); returns the file served.
    std::filesystem::path ServeVideo(const std::string& urlPath, int width = 160, int height = 90);
    // Holds answers for `path` until the end of the test (or Release).
    void Hold(const std::string& path);
    void Release(const std::string& path);

    orbisto::testing::TempDir dataDir;
    orbisto::testing::TempDir serveDir;
    rt::Ref<shell::BottomLabel> label;
    rt::Ref<rt::Animator> labelAnimator;
    rt::Ref<rt::Text> labelText;

private:
    std::vector<std::string> held_;
};

}  // namespace orbisto::content::testing

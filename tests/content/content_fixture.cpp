// The content tests' server environment and fixture helpers.
#include "content_fixture.h"

#include "bootstrap/api/orbisto_api.h"
#include "content/content_template.h"
#include "content/dodge_model.h"
#include "platform/runtime/animator.h"
#include "platform/runtime/game_object.h"
#include "support/video_fixtures.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace orbisto::content::testing {
namespace {

using orbisto::testing::HttpTestServer;

// Runs one local HTTP server for the whole test binary and gives the content tests the helpers to
// script it and to drive a controller. The tests write marker answers into a shared table, and the
// server's handler looks them up by uid when a request arrives, so an answer has to be set before
// the find that asks for it. The global environment starts the server and sets the API's base URL
// before the first test runs. Because the table, the request list and any held paths outlast a
// single test, tests keep apart by using their own uids and teardown releases what was held.
struct MarkerTable {
    // Guards answers, which a test may write while the server's handler is reading.
    std::mutex mutex;
    std::map<std::string, HttpTestServer::Response> answers;
};

// A local static is built on first use, so the table does not depend on the order in which static
// objects are initialised.
MarkerTable& Table() {
    static MarkerTable table;
    return table;
}

// Empty before the environment's SetUp and after its TearDown, so Server() may be called only
// between the two.
std::unique_ptr<HttpTestServer>& ServerSlot() {
    static std::unique_ptr<HttpTestServer> server;
    return server;
}

// BaseUrl() is fixed by its first use, so the one server lives for the whole binary.
class ContentServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        auto& server = ServerSlot();
        server = std::make_unique<HttpTestServer>();
        server->Get(kMarkerPath, [](const HttpTestServer::Request& request) {
            auto& table = Table();
            std::lock_guard lock(table.mutex);
            if (auto it = table.answers.find(request.Param("id")); it != table.answers.end()) {
                return it->second;
            }
            // A uid without an answer gets a readable reply with an error text, not a failed
            // status, so the controller logs it as an answer.
            HttpTestServer::Response unknown;
            unknown.body = R"({"error":"unknown marker"})";
            unknown.contentType = "application/json";
            return unknown;
        });
        std::string error;
        ASSERT_TRUE(OrbistoAPI::SetBaseUrl(server->baseUrl(), &error)) << error;
        // Fails if the base URL had already been fixed to something else, in which case the tests'
        // requests would miss this server.
        ASSERT_EQ(OrbistoAPI::BaseUrl(), server->baseUrl());
    }
    void TearDown() override { ServerSlot().reset(); }
};

// GoogleTest takes ownership of the environment, so nothing here deletes it. The variable exists
// only so that its initialiser registers the environment before main runs.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ContentServerEnvironment);

}  // namespace

HttpTestServer& Server() {
    return *ServerSlot();
}

void SetMarkerAnswer(const std::string& uid, HttpTestServer::Response response) {
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    table.answers[uid] = std::move(response);
}

void SetMarkerAnswer(const std::string& uid, const nlohmann::json& answer) {
    HttpTestServer::Response response;
    response.body = answer.dump();
    response.contentType = "application/json";
    // The argument is a Response, so this calls the overload above and not itself.
    SetMarkerAnswer(uid, std::move(response));
}

// Counts over the whole run, not just the current test, so the result is per test only if the uid
// is.
size_t MarkerRequests(const std::string& uid) {
    size_t count = 0;
    for (const auto& request : Server().Requests()) {
        if (request.path == kMarkerPath && request.Param("id") == uid) {
            ++count;
        }
    }
    return count;
}

nlohmann::json TransformJson(rt::Vec3 position, rt::Vec3 rotation, rt::Vec3 scale) {
    auto vec = [](rt::Vec3 v) { return nlohmann::json{{"x", v.x}, {"y", v.y}, {"z", v.z}}; };
    return {{"position", vec(position)}, {"rotation", vec(rotation)}, {"scale", vec(scale)}};
}

nlohmann::json VideoAnswer(const std::string& url, int64_t aspectRatioMode, const nlohmann::json& transform) {
    return {{"error", ""},
            {"response",
             {{"content",
               {{"type", "video"},
                {"url", url},
                {"data", {{"transform", transform}, {"aspectRatioMode", aspectRatioMode}}}}}}}};
}

// The url has no effect on what is shown: the model comes from the template registered in SetUp.
nlohmann::json ModelAnswer(const nlohmann::json& transform) {
    return {
        {"error", ""},
        {"response", {{"content", {{"type", "model"}, {"url", "ignored.obj"}, {"data", {{"transform", transform}}}}}}}};
}

nlohmann::json SpecialAnswer(const std::string& templateName, int clipNumber) {
    // The scenario record travels as JSON text inside a JSON string.
    const std::string record = nlohmann::json{{"name", templateName}, {"clipNumber", clipNumber}}.dump();
    // The error is null here and left out altogether in TypedAnswer. The tests expect the content
    // to be accepted in both cases.
    return {{"error", nullptr},
            {"response", {{"content", {{"type", "special"}, {"url", ""}, {"data", {{"data", record}}}}}}}};
}

nlohmann::json TypedAnswer(const std::string& type) {
    return {{"response",
             {{"content",
               {{"type", type},
                {"url", "media/never.mp4"},
                {"data", {{"transform", TransformJson({0, 0, 0}, {0, 0, 0}, {1, 1, 1})}}}}}}}};
}

void ContentFixture::SetUp() {
    // Has to come before a model answer is handled, since the controller's model is built from
    // this template.
    RegisterDodgeTemplate(scene.resources());
    auto& labelObject = scene.CreateObject("BottomLabel");
    auto& text = labelObject.AddComponent<rt::Text>();
    auto& animator = labelObject.AddComponent<rt::Animator>();
    auto& bottomLabel = labelObject.AddComponent<shell::BottomLabel>();
    bottomLabel.text = rt::RefOf(text);
    bottomLabel.anim = rt::RefOf(animator);
    label = rt::RefOf(bottomLabel);
    labelAnimator = rt::RefOf(animator);
    labelText = rt::RefOf(text);
}

void ContentFixture::TearDown() {
    // A hold left on the shared server would stall later tests. Release does not take a path off
    // this list, so a path may be released a second time here.
    for (const auto& path : held_) {
        Server().ReleaseResponses(path);
    }
    held_.clear();
}

// Joins suite and test name and turns every character other than an ASCII letter, digit or hyphen
// into a hyphen, so \"Suite/0\" would become \"Suite-0\". The result can go into a query or a path
// without escaping.
std::string ContentFixture::TestId() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string id = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : id) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!plain) {
            c = '-';
        }
    }
    return id;
}

ContentController& ContentFixture::Spawn(const std::string& uid, const std::string& name) {
    ContentTemplateOptions options;
    options.persistentDataPath = dataDir.path();
    const rt::Template tmpl = MakeContentTemplate(options);
    rt::GameObject& object = scene.Instantiate(tmpl);
    auto* controller = object.GetComponent<ContentController>();
    EXPECT_NE(controller, nullptr);
    // The label belongs to the scene and not to the template, so it is attached after
    // instantiation. Init then sets the uid that the first find will request.
    controller->bottomLabel = label;
    controller->Init(uid, name);
    return *controller;
}

void ContentFixture::TrackedFrames(ContentController& controller, int frames) {
    for (int i = 0; i < frames; ++i) {
        // The event comes before the step, so n calls give n tracked frames and n scene frames,
        // and the last frame has run on return.
        controller.DeliverTrackedFrame();
        Step();
    }
}

void ContentFixture::FindAndAwaitAnswer(ContentController& controller, double timeoutSeconds) {
    // The log may already hold finds, so the check is for one more. A disabled controller drops
    // the find and fails here at once instead of waiting for the timeout.
    const size_t before = log->Count("++++++++++++++++++++ OnFound");
    controller.DeliverFound();
    ASSERT_EQ(log->Count("++++++++++++++++++++ OnFound"), before + 1);
    ASSERT_TRUE(PumpUntil(
        [&] {
            // One of these lines appears however the request ends. Lines from an earlier request
            // match too, so a test that makes several must clear the log in between.
            return log->ContainsSubstring("API Response String: ") ||
                   log->ContainsSubstring("Meta data request failed") ||
                   log->ContainsSubstring("API Response could not be read");
        },
        timeoutSeconds))
        << "the content request did not end";
}

bool ContentFixture::AwaitLog(const std::string& exact, double timeoutSeconds) {
    return PumpUntil([&] { return log->Contains(exact); }, timeoutSeconds);
}

bool ContentFixture::AwaitLogPart(const std::string& part, double timeoutSeconds) {
    return PumpUntil([&] { return log->ContainsSubstring(part); }, timeoutSeconds);
}

std::filesystem::path ContentFixture::ServeVideo(const std::string& urlPath, int width, int height) {
    std::string error;
    const auto source =
        orbisto::testing::CachedTestVideo(width, height, 0.5, 10, orbisto::testing::VideoPattern::ColourRuns, &error);
    // An empty path means that the video could not be made, and error then says why.
    EXPECT_FALSE(source.empty()) << error;
    Server().ServeFile(urlPath, source, "video/mp4");
    return source;
}

void ContentFixture::Hold(const std::string& path) {
    Server().HoldResponses(path);
    // Remembered so that TearDown can release the path even if the test stops before doing so.
    held_.push_back(path);
}

void ContentFixture::Release(const std::string& path) {
    Server().ReleaseResponses(path);
}

std::vector<std::filesystem::path> ContentFixture::TempFiles(const std::string& name) const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The error_code forms do not throw: a missing temp directory ends the loop at once and gives
    // an empty list.
    for (std::filesystem::directory_iterator it(DataDir() + "/temp", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        // Takes only names with something after the added dot. For \"clip.mp4\", \"clip.mp4.x\"
        // matches (10 > 9), while \"clip.mp4.\" and \"clip.mp4\" itself do not.
        if (file.size() > name.size() + 1 && file.starts_with(name + ".")) {
            files.push_back(it->path());
        }
    }
    return files;
}

}  // namespace orbisto::content::testing

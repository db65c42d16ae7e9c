// Scan statistics on the editable host, the host field, and links opened outside the app.
#include "shell_test_support.h"

#include "shell/open_url.h"
#include "shell/server.h"
#include "shell/target_scan_counter.h"

#include "bootstrap/api/orbisto_api.h"
#include "platform/runtime/scene.h"
#include "support/http_test_server.h"
#include "support/scene_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orbisto::shell::testing {
namespace {

using orbisto::testing::HttpTestServer;
using orbisto::testing::TempDir;
using namespace std::chrono_literals;

// The URL opener replaced by a script that appends its first argument to a file, one line per call.
class RecordingOpener {
public:
    // The script path goes into the environment when the object is created, so a test creates this
    // before the first call that opens a link. The path of the record file is written into the
    // script itself, because the opener receives nothing but the address. dir_ is declared first
    // and so is destroyed last, after the destructor body has cleared the variable.
    RecordingOpener() {
        script_ = dir_ / "opener.sh";
        record_ = dir_ / "opened.txt";
        orbisto::testing::WriteFile(script_, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record_.string() + "'\n");
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
        setenv("ORBISTO_URL_OPENER", script_.c_str(), 1);
    }
    ~RecordingOpener() { unsetenv("ORBISTO_URL_OPENER"); }

    // The record file appears with the first call of the script, so a missing file means that
    // nothing was opened yet and gives an empty list, not an error.
    std::vector<std::string> Opened() const {
        std::vector<std::string> lines;
        if (!std::filesystem::exists(record_)) {
            return lines;
        }
        std::istringstream in(orbisto::testing::ReadFile(record_));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // Waits until `count` addresses were opened and returns them.
    std::vector<std::string> WaitForOpened(size_t count) const {
        // The result of the wait is dropped on purpose: after a timeout the caller gets the
        // shorter list, and its own check on the size or content fails with the actual values.
        WaitFor([&] { return Opened().size() >= count; });
        return Opened();
    }

private:
    TempDir dir_;
    std::filesystem::path script_, record_;
};

// Puts an input field, the Server, the scan counter and the link opener on one object, next to two
// separate HTTP servers. One server stands for the base address and the other for the editable
// host, so the request counts show which of the two addresses a component used. The counter reads
// the host through its reference to the Server, which is why the tests change the host there.
class ShellLinksTest : public orbisto::testing::SceneFixture {
protected:
    void SetUp() override {
        baseUrl = std::make_unique<ScopedBaseUrl>(content.baseUrl());
        rt::GameObject& object = scene.CreateObject("Server");
        object.SetActive(false);  // the scene sets the fields before the components awake
        input = &object.AddComponent<rt::InputField>();
        server = &object.AddComponent<Server>();
        server->input = rt::RefOf(*input);
        server->host = statistics.baseUrl();
        counter = &object.AddComponent<TargetScanCounter>();
        counter->server = rt::RefOf(*server);
        openUrl = &object.AddComponent<OpenUrl>();
        object.SetActive(true);
        Step();
    }

    // Reports a scan and runs frames until its request has ended.
    void Scan(const std::string& id) {
        // The scene has no routines left once the request has ended, whether it succeeded or
        // failed. A failed ASSERT leaves only this helper, not the calling test, so the checks
        // after Scan() still run.
        counter->AddScanNum(id);
        ASSERT_TRUE(PumpUntil([&] { return scene.routineCount() == 0; }));
    }

    HttpTestServer content;     // the content server: OrbistoAPI::BaseUrl()
    HttpTestServer statistics;  // the editable host
    std::unique_ptr<ScopedBaseUrl> baseUrl;
    // These point at components of the object built in SetUp(); a test that destroys that object
    // must not use them afterwards.
    rt::InputField* input = nullptr;
    Server* server = nullptr;
    TargetScanCounter* counter = nullptr;
    OpenUrl* openUrl = nullptr;
};

TEST_F(ShellLinksTest, TheInputFieldShowsTheHostFromTheStart) {
    EXPECT_EQ(input->text, statistics.baseUrl());
}

TEST_F(ShellLinksTest, AScanRequestsTheHostFollowedDirectlyByTheEndpointAndTheId) {
    // Answers are registered by path alone, so this one also serves "/scan_num.php?id=42".
    statistics.Respond("/scan_num.php", 200, "ok");
    Scan("42");
    const auto requests = statistics.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/scan_num.php?id=42");
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(counter->host, statistics.baseUrl());
    EXPECT_EQ(content.TotalRequests(), 0u) << "statistics go to the editable host, not the base address";
    EXPECT_TRUE(log->texts().empty()) << "success is silent";
}

TEST_F(ShellLinksTest, TheEndpointIsAppendedToTheHostWithoutASeparator) {
    statistics.Respond("/stats/scan_num.php", 200, "ok");
    // The slash at the end matters: ".../stats/" plus "scan_num.php" gives /stats/scan_num.php,
    // while ".../stats" would give /statsscan_num.php.
    server->host = statistics.baseUrl() + "stats/";
    Scan("42");
    EXPECT_EQ(statistics.RequestCount("/stats/scan_num.php"), 1u);
    EXPECT_EQ(counter->host, statistics.baseUrl() + "stats/") << "the host is copied from the Server at every scan";
}

TEST_F(ShellLinksTest, AnIdWithSpacesAndAmpersandsStaysOneEncodedValue) {
    statistics.Respond("/scan_num.php", 200, "ok");
    Scan("a b&admin=1");
    const auto requests = statistics.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The space becomes %20, "&" becomes %26 and "=" becomes %3D. Sent raw, the "&" would end the
    // id at "a b" and start a second parameter named admin.
    EXPECT_EQ(requests[0].target, "/scan_num.php?id=a%20b%26admin%3D1");
    EXPECT_EQ(requests[0].Param("id"), "a b&admin=1");
    EXPECT_EQ(requests[0].params.count("admin"), 0u) << "the id cannot add a parameter";
}

TEST_F(ShellLinksTest, EachScanIsItsOwnRequest) {
    statistics.Respond("/scan_num.php", 200, "ok");
    // The second scan is reported without waiting for the first. Only the number of requests is
    // checked, as their order of arrival is not fixed.
    counter->AddScanNum("1");
    counter->AddScanNum("2");
    ASSERT_TRUE(PumpUntil([&] { return scene.routineCount() == 0; }));
    EXPECT_EQ(statistics.RequestCount("/scan_num.php"), 2u);
}

TEST_F(ShellLinksTest, AServerErrorAnswerPassesSilently) {
    // A 500 is still an answer from the host, so it is not logged, unlike the failed connection in
    // the next test.
    statistics.Respond("/scan_num.php", 500, "broken");
    Scan("42");
    EXPECT_EQ(statistics.RequestCount("/scan_num.php"), 1u);
    EXPECT_TRUE(log->texts().empty());
}

TEST_F(ShellLinksTest, ANetworkErrorIsLoggedWithTheRequestsErrorText) {
    server->host = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    Scan("42");
    const auto lines = log->texts();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "Ошибка при подключении: ";
    // rfind with position 0 can match only at the very start, so this checks that the line begins
    // with the prefix.
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), prefix.size()) << "the error text follows";
}

TEST_F(ShellLinksTest, AScanStillInFlightWhenTheObjectGoesIsReleased) {
    statistics.Respond("/scan_num.php", 200, "ok");
    statistics.HoldResponses("/scan_num.php");
    counter->AddScanNum("42");
    // Requests are counted on arrival, before the hold, so from here on the transfer is known to
    // be waiting for its answer when the object is destroyed.
    ASSERT_TRUE(statistics.WaitForRequests("/scan_num.php", 1));
    scene.Destroy(counter->gameObject());
    Step();
    // This has to be checked while the answer is still held. After the release the transfer could
    // end normally, and an empty worker would prove nothing.
    EXPECT_TRUE(NoTransfersLeft());
    statistics.ReleaseResponses("/scan_num.php");
}

TEST_F(ShellLinksTest, UpdateHostLogsTheNewHostAndTheNextScanUsesIt) {
    // A third server keeps the counts apart: a scan sent to the old host would show up in
    // statistics.
    HttpTestServer moved;
    moved.Respond("/scan_num.php", 200, "ok");
    input->text = moved.baseUrl();
    server->UpdateHost();
    EXPECT_EQ(server->host, moved.baseUrl());
    EXPECT_TRUE(log->Contains("Новый хост: " + moved.baseUrl()));

    Scan("7");
    EXPECT_EQ(moved.RequestCount("/scan_num.php"), 1u);
    EXPECT_EQ(statistics.TotalRequests(), 0u);
    EXPECT_EQ(OrbistoAPI::BaseUrl(), content.baseUrl()) << "the host setting does not touch the base address";
}

TEST_F(ShellLinksTest, OpenGoesThroughTheRedirectOfTheBaseAddressAfterAHostChange) {
    RecordingOpener opener;
    // This host only has to differ from the base address: the script records addresses and does
    // not load them. A link built from the host would start with it and fail the comparisons
    // below.
    input->text = "http://elsewhere.invalid:8080/";
    server->UpdateHost();

    openUrl->Open("catalog");
    opener.WaitForOpened(1);  // one at a time: two openers could finish in either order
    // The whole address has to travel as one parameter value, so its own ":", "/", "?", "=" and
    // "&" are encoded too. With a raw "&", the part "y=2" would become a parameter of
    // redirect.php.
    openUrl->Open("https://shop.example/a b?x=1&y=2");
    const auto opened = opener.WaitForOpened(2);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], content.baseUrl() + "redirect.php?link=catalog");
    EXPECT_EQ(opened[1], content.baseUrl() + "redirect.php?link=https%3A%2F%2Fshop.example%2Fa%20b%3Fx%3D1%26y%3D2");
}

TEST_F(ShellLinksTest, OpenOrbistoOpensTheHostAndRefusesWhatIsNotAWebAddress) {
    RecordingOpener opener;
    for (const std::string bad : {"--help", "file:///etc/passwd", "", "http://", "ftp://host/"}) {
        server->host = bad;
        server->OpenOrbisto();
    }
    // One line for each of the five values, so a refusal is never silent.
    EXPECT_EQ(log->texts().size(), 5u);
    server->host = "https://orbisto.example/";
    server->OpenOrbisto();
    const auto opened = opener.WaitForOpened(1);
    // Comparing the whole list, not just its size, also catches a refused value that was recorded
    // ahead of the web address.
    EXPECT_EQ(opened, std::vector<std::string>{"https://orbisto.example/"}) << "only the web address was opened";
}

}  // namespace
}  // namespace orbisto::shell::testing

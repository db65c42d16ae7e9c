// The app's log as a person sees it: a terminal shows errors only and says where the whole log is;
// --verbose shows everything there; a stderr that is no terminal (the journal, a file) gets everything.
// A mistyped --record folder is refused before anything starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "support/temp_dir.h"

namespace orbisto::app {
namespace {

namespace fs = std::filesystem;

struct Terminal {
    int status = -1;
    std::string shown;  // what the terminal showed
};

// Runs the app with stdout and stderr on a pseudo-terminal, as from a shell; waits at most a minute.
Terminal RunOnTerminal(const std::vector<std::string>& args, const fs::path& state_home) {
    std::vector<std::string> argv = {e2e::AppProgram().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        ::setenv("XDG_STATE_HOME", state_home.c_str(), 1);
        ::execv(raw[0], raw.data());
        ::_exit(127);
    }
    Terminal t;
    if (child < 0) return t;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) {
            if (::waitpid(child, &t.status, WNOHANG) == child) break;
            continue;
        }
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has gone
        t.shown.append(buffer, static_cast<std::size_t>(n));
    }
    if (::waitpid(child, &t.status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &t.status, 0);
    }
    ::close(master);
    return t;
}

std::vector<std::string> CommonArgs(const fs::path& dir) {
    // A server that never answers: its failure is an error, while "Orbisto started" is information.
    return {"--headless", "--frames", "20", "--camera", "synthetic:frames=20", "--data-dir", (dir / "data").string(),
            "--server", "http://127.0.0.1:9/"};
}

TEST(TerminalLog, ATerminalShowsErrorsOnlyAndTheLogFileHasEverything) {
    orbisto::testing::TempDir dir;
    const fs::path state = dir.path() / "state";
    const Terminal quiet = RunOnTerminal(CommonArgs(dir.path()), state);
    ASSERT_TRUE(WIFEXITED(quiet.status)) << quiet.shown;
    EXPECT_EQ(WEXITSTATUS(quiet.status), 0) << quiet.shown;
    const fs::path log = state / "orbisto" / "orbisto.log";
    EXPECT_NE(quiet.shown.find("the log is in " + log.string()), std::string::npos) << quiet.shown;
    EXPECT_EQ(quiet.shown.find("Orbisto started"), std::string::npos) << quiet.shown;
    const std::string written = orbisto::testing::ReadFile(log);
    EXPECT_NE(written.find("Orbisto started"), std::string::npos) << written;
    EXPECT_NE(written.find("Orbisto stopped after 20 frames"), std::string::npos) << written;

    std::vector<std::string> verbose = CommonArgs(dir.path());
    verbose.push_back("--verbose");
    const Terminal loud = RunOnTerminal(verbose, dir.path() / "state-verbose");
    EXPECT_NE(loud.shown.find("Orbisto started"), std::string::npos) << loud.shown;
    EXPECT_FALSE(fs::exists(dir.path() / "state-verbose" / "orbisto" / "orbisto.log"));
}

TEST(TerminalLog, AStderrThatIsNoTerminalGetsTheWholeLog) {
    orbisto::testing::TempDir dir;
    std::string command = e2e::AppProgram().string();
    for (const auto& a : CommonArgs(dir.path())) command += " '" + a + "'";
    command += " > '" + (dir.path() / "out.txt").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string shown = orbisto::testing::ReadFile(dir.path() / "out.txt");
    EXPECT_NE(shown.find("Orbisto started"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("the log is in"), std::string::npos) << shown;
}

TEST(TerminalLog, RecordingIntoAFolderThatDoesNotExistIsRefused) {
    orbisto::testing::TempDir dir;
    for (const std::string target : {"/nonexistent/dir/x.mp4", "/nonexistent/dir/frames/"}) {
        SCOPED_TRACE(target);
        std::vector<std::string> args = CommonArgs(dir.path());
        args.push_back("--record");
        args.push_back(target);
        const Terminal t = RunOnTerminal(args, dir.path() / "state");
        ASSERT_TRUE(WIFEXITED(t.status)) << t.shown;
        EXPECT_EQ(WEXITSTATUS(t.status), 2) << t.shown;
        EXPECT_NE(t.shown.find("--record: the folder /nonexistent/dir does not exist"), std::string::npos) << t.shown;
        EXPECT_FALSE(fs::exists("/nonexistent"));
    }
    // A folder of frames that does not exist yet, inside one that does, is made.
    std::vector<std::string> args = CommonArgs(dir.path());
    args.push_back("--record");
    args.push_back((dir.path() / "frames").string() + "/");
    EXPECT_EQ(WEXITSTATUS(RunOnTerminal(args, dir.path() / "state").status), 0);
    EXPECT_TRUE(fs::is_directory(dir.path() / "frames"));
}

}  // namespace
}  // namespace orbisto::app

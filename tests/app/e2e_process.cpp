// Child processes for end-to-end tests.
#include "app/e2e_process.h"

#include "support/program_launcher.h"
#include "support/temp_dir.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts child programs with their output sent to files, waits for them with a time limit and
// stops them. A started child is held by one ChildProcess, which keeps its pid until waitpid has
// collected the child and its exit code from then on. RunProgram takes a program from start to
// finish and returns its output. For a server that keeps running, WaitForLine polls the output
// file while watching the child, and WaitForServerPort builds on it to learn the port.
extern char** environ;

namespace orbisto::e2e {
namespace {

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    // A copy would destroy the same attributes and file actions a second time.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Folds a wait status into one number, as shells do: exit(3) gives 3, death by SIGKILL (9) gives
// 137.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ChildProcess::~ChildProcess() {
    // May block for about 15 seconds: 5 of grace here, then up to 10 in Stop after SIGKILL.
    if (running()) Stop(SIGTERM, std::chrono::seconds(5));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), exitCode_(other.exitCode_) {
    // The source lets go of the pid, or its destructor would stop the child that now belongs to
    // this object.
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is stopped first; once its pid is overwritten nothing could stop
        // or reap it.
        if (running()) Stop(SIGTERM, std::chrono::seconds(5));
        pid_ = other.pid_;
        exitCode_ = other.exitCode_;
        other.pid_ = -1;
    }
    return *this;
}

std::optional<ChildProcess> ChildProcess::Start(const std::vector<std::string>& program,
                                                const std::filesystem::path& stdoutFile,
                                                const std::filesystem::path& stderrFile, std::string* error) {
    const std::vector<std::string> argv = testing::LaunchCommand(program);
    if (argv.empty()) {
        if (error != nullptr) *error = "no program given";
        return std::nullopt;
    }
    SpawnSetup setup;
    // A child that reads its input gets end of file at once instead of waiting on the test
    // runner's terminal.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&setup.actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child starts with no blocked signals and default handlers, whatever the test runner set.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    // Without these flags posix_spawn ignores the mask and the default set stored above.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers lead into argv's strings, so argv has to stay unchanged until the spawn
    // returns. The cast only meets the C signature.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attributes, args.data(), environ);
    if (rc != 0) {
        // posix_spawnp returns its error number, so the text comes from rc and not from errno.
        if (error != nullptr) *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return std::nullopt;
    }
    return ChildProcess(pid);
}

// Polls every 10 ms. The child is checked before the deadline, so a zero timeout still asks once.
// An empty result means it is still running and can be waited for again; after the end, repeated
// calls return the stored code.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (!running()) return exitCode_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            // Once reaped, the pid may be given to another process, so it must not be signalled or
            // waited for again.
            pid_ = -1;
            exitCode_ = DecodeStatus(status);
            return exitCode_;
        }
        // An interrupted call is tried again; other errors, such as no such child, end the
        // tracking with -1.
        if (got < 0 && errno != EINTR) {
            pid_ = -1;
            exitCode_ = -1;
            return exitCode_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Returns the code of a child that has already ended. Otherwise it signals, waits out the grace
// period, then sends SIGKILL; -1 also results if even that brings no end within 10 seconds.
int ChildProcess::Stop(int signal, std::chrono::milliseconds grace) {
    if (!running()) return exitCode_;
    kill(pid_, signal);
    if (auto code = Wait(grace)) return *code;
    kill(pid_, SIGKILL);
    return Wait(std::chrono::seconds(10)).value_or(-1);
}

bool ChildProcess::Signal(int signal) {
    return running() && kill(pid_, signal) == 0;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& workDir,
                         std::chrono::milliseconds timeout) {
    static std::atomic<int> counter{0};
    // The counter gives each run in this process its own files, even when runs share a work
    // directory.
    const std::string stem = "run-" + std::to_string(counter++);
    const auto outFile = workDir / (stem + ".out");
    const auto errFile = workDir / (stem + ".err");
    ProgramResult result;
    std::string error;
    auto child = ChildProcess::Start(argv, outFile, errFile, &error);
    if (!child) {
        // A failed start is reported through err alone, with timedOut left untouched.
        result.err = error;
        return result;
    }
    if (auto code = child->Wait(timeout)) {
        result.exitCode = *code;
    } else {
        result.timedOut = true;
        // The exit code of a killed run is not stored; what it wrote until then is still read
        // below.
        child->Stop(SIGKILL, std::chrono::seconds(5));
    }
    result.out = testing::ReadFile(outFile);
    result.err = testing::ReadFile(errFile);
    return result;
}

int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick an unused port, which getsockname then reads back. A failure on
    // the way leaves 0 as the result.
    address.sin_port = 0;
    int port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

namespace {

std::string Tail(const std::string& text, std::size_t n = 6000) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

}  // namespace

// Rereads the whole file each round, so a line written before the call counts too. The prefix must
// open the line, and the rest is returned without the newline: "listening on port 8080" gives
// "8080".
std::optional<std::string> WaitForLine(ChildProcess& child, const std::filesystem::path& output,
                                       const std::filesystem::path& errors, const std::string& prefix,
                                       std::chrono::milliseconds timeout, std::string* error) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string why;
    for (;;) {
        const std::string text = testing::ReadFile(output);
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            if (end == std::string::npos) break;  // a line still being written
            if (text.compare(at, prefix.size(), prefix) == 0) return text.substr(at + prefix.size(), end - at - prefix.size());
            at = end + 1;
        }
        if (!child.running()) {
            why = "the program was not running";
        } else if (auto code = child.Wait(std::chrono::milliseconds(50))) {
            why = "the program ended with status " + std::to_string(*code);
        } else if (std::chrono::steady_clock::now() >= deadline) {
            why = "no such line after " + std::to_string(timeout.count()) + " ms";
        } else {
            continue;
        }
        break;
    }
    if (error != nullptr) {
        *error = "waited for a line starting \"" + prefix + "\": " + why + "\n--- " + output.string() + ":\n" +
                 Tail(testing::ReadFile(output)) + "\n--- " + errors.string() + ":\n" + Tail(testing::ReadFile(errors));
    }
    return std::nullopt;
}

std::optional<int> WaitForServerPort(ChildProcess& child, const std::filesystem::path& output,
                                     const std::filesystem::path& errors, std::chrono::milliseconds timeout,
                                     std::string* error) {
    const auto rest = WaitForLine(child, output, errors, "listening on port ", timeout, error);
    if (!rest) return std::nullopt;
    const int port = std::atoi(rest->c_str());
    // atoi gives 0 for text without leading digits, so that is rejected here as well.
    if (port <= 0 || port > 65535) {
        if (error != nullptr) *error = "not a port on the listening line: " + *rest;
        return std::nullopt;
    }
    return port;
}

}  // namespace orbisto::e2e

// Child processes for end-to-end tests: spawned from an argument vector (no shell), output to files, waited
// for with a deadline, and never left behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orbisto::e2e {

// One running program. Its stdout and stderr go to the files given at Start (stdin is /dev/null).
// The destructor ends a program still running: SIGTERM, then SIGKILL after a grace period.
// Threads: one thread. Move-only.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program (a path, or a name looked up in PATH). Null with the reason in `error` when it cannot be started.
    static std::optional<ChildProcess> Start(const std::vector<std::string>& argv,
                                             const std::filesystem::path& stdoutFile,
                                             const std::filesystem::path& stderrFile, std::string* error);

    bool running() const { return pid_ > 0; }
    // Waits until the program ends or `timeout` passes; its exit code (128 + signal when a signal ended it),
    // or nullopt when it still runs.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Sends `signal` and waits up to `grace` for the end, then kills it; the exit code.
    int Stop(int signal, std::chrono::milliseconds grace);
    // Sends `signal` (SIGSTOP, SIGCONT, ...) without waiting; false when the program no longer runs.
    bool Signal(int signal);

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    int exitCode_ = -1;
};

struct ProgramResult {
    int exitCode = -1;  // -1 when it did not end in time (it was killed)
    bool timedOut = false;
    std::string out;  // what it wrote to stdout
    std::string err;  // and to stderr
};

// Runs a program to its end (or kills it after `timeout`), its output kept in files under `workDir`.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& workDir,
                         std::chrono::milliseconds timeout);

// A TCP port on 127.0.0.1 that was free a moment ago (bound with port 0 and released).
int FreeLoopbackPort();

// Waits until a line of `output` starts with `prefix` and returns the rest of that line. Gives up at once
// when `child` ends and after `timeout` otherwise: nullopt, with `error` naming what was waited for, how
// the wait ended and the tail of the program's output and error files.
std::optional<std::string> WaitForLine(ChildProcess& child, const std::filesystem::path& output,
                                       const std::filesystem::path& errors, const std::string& prefix,
                                       std::chrono::milliseconds timeout, std::string* error);
// The same for "listening on port N": the port an orbisto-server started with --port 0 took.
std::optional<int> WaitForServerPort(ChildProcess& child, const std::filesystem::path& output,
                                     const std::filesystem::path& errors, std::chrono::milliseconds timeout,
                                     std::string* error);

}  // namespace orbisto::e2e

// URL opener through posix_spawn.
#include "platform/runtime/system.h"

#include "platform/runtime/log.h"

#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

// Launches the URL handler as a separate process, after arranging for child exits to need no wait.
extern char** environ;

namespace orbisto::rt {
namespace {

// Children are not waited for; let the kernel reap them.
void IgnoreChildExits() {
    // The static initialiser runs once per process. The setting is process-wide, so code elsewhere
    // that waits for its own children would lose their exit status.
    static const bool done = [] {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = SA_NOCLDWAIT;
        sigaction(SIGCHLD, &sa, nullptr);
        return true;
    }();
    (void)done;
}

}  // namespace

bool OpenUrlExternally(const std::string& url) {
    IgnoreChildExits();
    const char* custom = std::getenv("ORBISTO_URL_OPENER");
    std::string program = (custom != nullptr && *custom != '\0') ? custom : "xdg-open";
    std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    // The error number is the return value, not errno. Zero means only that the process started,
    // not that the address opened.
    const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        Log::Error("Cannot open the address outside the app: " + program + ": " + std::strerror(rc));
        return false;
    }
    return true;
}

}  // namespace orbisto::rt

// Starting the build's programs through an emulator when they are made for another machine.
#include "support/program_launcher.h"

#include <cstdlib>
#include <filesystem>

namespace orbisto::testing {
namespace {

// Decides from two environment variables whether a command needs a launcher in front.
// LaunchCommand() serves argument vectors and checks where the program lies, while LaunchPrefix()
// serves shell lines and leaves that check to its caller.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool InsideBuildFolder(const std::string& program) {
    const std::string build = Environment("ORBISTO_BINARY_DIR");
    if (build.empty()) return false;
    const std::filesystem::path relative =
        std::filesystem::weakly_canonical(program).lexically_relative(std::filesystem::weakly_canonical(build));
    // With build folder /b, /b/tests/x gives "tests/x" and is inside, while /usr/bin/x gives a
    // path starting with "..". Paths that cannot be related give an empty one.
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::vector<std::string> LaunchCommand(std::vector<std::string> argv) {
    const std::string launcher = Environment("ORBISTO_TEST_LAUNCHER");
    if (launcher.empty() || argv.empty() || !InsideBuildFolder(argv.front())) return argv;
    argv.insert(argv.begin(), launcher);
    return argv;
}

std::string LaunchPrefix() {
    const std::string launcher = Environment("ORBISTO_TEST_LAUNCHER");
    if (launcher.empty()) return "";
    std::string quoted = "'";
    // A quote inside the launcher closes the string, adds an escaped quote and reopens it: a'b
    // becomes 'a'\''b'.
    for (char c : launcher) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "' ";
}

}  // namespace orbisto::testing

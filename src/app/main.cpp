// orbisto: parses the command line and runs the application.
#include "app/scene/app_options.h"
#include "app/scene/app_runner.h"
#include "platform/cli/option_parser.h"

#include <cstdio>
#include <string>
#include <vector>

// Acts on the parsed command line: a rejected one is reported on stderr with exit code 2, a
// version or help request prints to stdout and returns 0, and otherwise RunApp supplies the exit
// code.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = orbisto::app::ParseAppOptions(args);
    if (!parsed.options) {
        std::fprintf(stderr, "orbisto: %s\n", parsed.error.c_str());
        return 2;
    }
    // Tested before help, so giving both flags prints the version alone.
    if (parsed.options->version) {
        std::fputs(orbisto::cli::VersionLine("orbisto").c_str(), stdout);
        return 0;
    }
    if (parsed.options->help) {
        std::fputs(orbisto::app::AppUsage().c_str(), stdout);
        return 0;
    }
    return orbisto::app::RunApp(*parsed.options);
}

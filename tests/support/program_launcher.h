// The build's own programs may be made for another machine (a cross build) and then run through a
// user-mode emulator: ORBISTO_TEST_LAUNCHER names it, and every test that starts one of them honours it.
#pragma once

#include <string>
#include <vector>

namespace orbisto::testing {

// argv with the launcher in front when argv[0] lies in the build folder (ORBISTO_BINARY_DIR) and a
// launcher is set; the system's programs (ffmpeg, Xvfb, nginx) always run as they are.
std::vector<std::string> LaunchCommand(std::vector<std::string> argv);

// For a shell command line that starts one of the build's programs: the launcher quoted for the shell
// and followed by a space, or nothing.
std::string LaunchPrefix();

}  // namespace orbisto::testing

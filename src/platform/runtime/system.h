// Leaving the app: opening a URL in the desktop's handler, started without a shell.
#pragma once

#include <string>

namespace orbisto::rt {

// Starts `xdg-open URL` (or the program named by ORBISTO_URL_OPENER) with an argument vector, never through a
// shell, and does not wait for it. Returns false (and logs) when it could not be started.
bool OpenUrlExternally(const std::string& url);

}  // namespace orbisto::rt

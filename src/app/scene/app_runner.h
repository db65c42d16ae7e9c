// Runs the application: builds the scene, drives the frame loop until the end of the run or a quit request.
#pragma once

#include "app/scene/app_options.h"

namespace orbisto::app {

// Returns the process exit code.
int RunApp(const AppOptions& options);

}  // namespace orbisto::app

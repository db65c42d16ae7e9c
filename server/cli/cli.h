// The orbisto-server command line: init, add-marker, list, remove, stats, match, seed-demo, serve.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace orbisto::server {

// Runs one command (`args` without the program name). Returns the exit status: 0 done, 1 the command
// failed (reason on `err`, data directory unchanged), 2 wrong usage. `serve` blocks until SIGINT or
// SIGTERM (SIGHUP reloads the recognition index); it blocks those signals in the calling thread, so
// call it from a process's main thread before any other thread is started.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace orbisto::server

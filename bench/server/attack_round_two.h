// The second round of attacks on a running orbisto-server child process: one address holding the
// table, unsigned uploads, a signed 255 MB upload, and progressive pictures for the decoder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace orbisto::bench {

struct RoundTwoTarget {
    std::string server;              // the orbisto-server binary (for its CLI)
    std::filesystem::path data_dir;  // the data directory it serves
    int port = 0;
    pid_t pid = 0;
};

// Runs every attack of the round in turn and prints one line per attack.
void RunRoundTwo(const RoundTwoTarget& target);

}  // namespace orbisto::bench

// The orbisto-server marker-pack command: which markers the app's offline pack holds, and a pack file.
#pragma once

#include <ostream>
#include <string>

#include "platform/cli/option_parser.h"
#include "server/store/data_dir.h"

namespace orbisto::server {

std::string MarkerPackHelp();
cli::OptionSyntax MarkerPackOptions();
// Exit status as RunCli's: 0 done, 1 failed, 2 wrong usage.
int RunMarkerPack(const DataDir& dir, const cli::ParsedOptions& options, std::ostream& out, std::ostream& err);

}  // namespace orbisto::server

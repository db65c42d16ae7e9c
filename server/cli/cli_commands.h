// Inside the command line: the commands' common signature and the helpers the command groups share.
// Each group of commands lives in its own file (cli_setup, cli_markers, cli_stats, cli_recognition,
// cli_serve); cli.cpp holds the command table that names them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/cli/option_parser.h"
#include "server/demo_content/demo_assets.h"
#include "server/store/data_dir.h"
#include "server/store/marker_record.h"
#include "server/store/store.h"

namespace orbisto::server::commands {

inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// A command runs on the resolved data directory with its parsed options; the dispatcher has checked
// the number of positional arguments against the command table. Returns kOk, kFailed or kUsage.
using Handler = int (*)(const DataDir& dir, const cli::ParsedOptions& options, std::ostream& out,
                        std::ostream& err);

int Init(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err);
int RotateToken(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err);
int SeedDemo(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err);
int AddMarker(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err);
int Edit(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err);
int Show(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err);
int List(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err);
int Remove(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err);
int Import(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err);
int Stats(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err);
int Match(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err);
int Serve(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err);

// A usage mistake gets its complaint and the way to the help, not the whole help.
std::string HelpPointer(std::string_view command);

std::optional<std::int64_t> ParseInteger(std::string_view text);
// Open the store, saying why not on `err`.
std::optional<Store> OpenStore(const DataDir& dir, std::ostream& err);
std::optional<Store> OpenStoreReadOnly(const DataDir& dir, std::ostream& err);

bool VideoFilePresent(const DataDir& dir, const MarkerRecord& m);
void WarnOfMissingVideo(const MarkerRecord& m, std::ostream& err);
// "YYYY-MM-DD HH:MM:SS UTC", or "-" for no time.
std::string UtcTime(std::int64_t unix_seconds);

// Registers every row of a manifest folder (import, seed-demo); rows whose name is registered are
// skipped when asked.
int RegisterManifest(const char* command, const DataDir& dir, Store& store, const std::filesystem::path& folder,
                     const demo::DemoManifest& manifest, bool skip_registered_names, bool force, int threads, std::ostream& out,
                     std::ostream& err);

}  // namespace orbisto::server::commands

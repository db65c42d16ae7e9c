// orbisto-server marker-pack: show or set the pack's markers, or write the pack to a file.
#include "server/cli/cli_pack.h"

#include <sstream>

#include "server/service/marker_pack_builder.h"

namespace orbisto::server {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Empty items are dropped, so "a,,b," gives a and b, and "," gives an empty list, which the caller
// refuses. Spaces are kept as part of the uid.
std::vector<std::string> SplitUids(const std::string& list) {
    std::vector<std::string> uids;
    std::stringstream in(list);
    for (std::string uid; std::getline(in, uid, ',');) {
        if (!uid.empty()) uids.push_back(uid);
    }
    return uids;
}

void PrintSelection(const PackSelection& selection, std::ostream& out) {
    if (selection.all) {
        out << "marker pack: every marker\n";
        return;
    }
    out << "marker pack: " << selection.uids.size() << " named markers\n";
    for (const std::string& uid : selection.uids) out << "  " << uid << "\n";
}

}  // namespace

std::string MarkerPackHelp() {
    return "usage: orbisto-server marker-pack [--all | --markers UID,UID,...] [--build FILE] [--data-dir D]\n"
           "Chooses the markers of the pack the app keeps for recognition without the server: every\n"
           "marker (--all, the default) or a named set (--markers). Without options, shows the choice.\n"
           "--build FILE writes the pack as the server serves it.\n";
}

cli::OptionSyntax MarkerPackOptions() {
    // The first list holds the options that take a value, the second the plain flags.
    // RunMarkerPack reads them with Value and Flag to match, so an option moved to the other list
    // needs its reading changed too.
    return {{"--data-dir", "--database", "--markers", "--build"}, {"--all"}};
}

int RunMarkerPack(const DataDir& dir, const cli::ParsedOptions& options, std::ostream& out, std::ostream& err) {
    const auto markers = options.Value("--markers");
    if (markers && options.Flag("--all")) {
        err << "orbisto-server marker-pack: give --all or --markers, not both\n" << MarkerPackHelp();
        return kUsage;
    }
    std::string error;
    // With neither option this block is skipped, and the command only shows, or builds from, the
    // stored choice.
    if (markers || options.Flag("--all")) {
        PackSelection chosen;
        if (markers) {
            // For --all the selection is left as constructed, so that branch depends on a new
            // PackSelection meaning every marker.
            chosen.all = false;
            chosen.uids = SplitUids(*markers);
            if (chosen.uids.empty()) {
                err << "orbisto-server marker-pack: --markers needs at least one uid\n";
                return kUsage;
            }
        }
        // The same rules as the admin API's, through the same reader.
        const auto checked = ParsePackSelection(PackSelectionJson(chosen), &error);
        // Nothing has been saved yet at this point. A selection that breaks the rules is the
        // caller's mistake and returns kUsage, while a failed save below returns kFailed.
        if (!checked) {
            err << "orbisto-server marker-pack: " << error << "\n";
            return kUsage;
        }
        if (!SavePackSelection(dir, *checked, &error)) {
            err << "orbisto-server: " << error << "\n";
            return kFailed;
        }
    }
    // The choice is read back from the data directory even when it was just saved, so what is
    // printed is what is stored.
    const auto selection = LoadPackSelection(dir, &error);
    if (!selection) {
        err << "orbisto-server: " << error << "\n";
        return kFailed;
    }
    PrintSelection(*selection, out);
    if (const auto file = options.Value("--build")) {
        // The build comes after the save and is given the directory, not a selection, so --markers
        // and --build in one command work together. If the build fails, the new choice stays
        // saved.
        const auto built = BuildPackFile(dir, *file, &error);
        if (!built) {
            err << "orbisto-server: " << error << "\n";
            return kFailed;
        }
        out << "wrote " << built->path.string() << ": " << built->markers << " markers, " << built->size
            << " bytes, ETag \"" << built->checksum << "\"\n";
    }
    return kOk;
}

}  // namespace orbisto::server

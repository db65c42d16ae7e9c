// The orbisto-server command line: the command table (help, options, handler), the data directory, and
// the dispatch. The commands themselves live in cli_setup, cli_markers, cli_stats, cli_recognition and
// cli_serve.
#include "server/cli/cli.h"

#include <map>
#include <optional>
#include <set>
#include <span>

#include "platform/cli/option_parser.h"
#include "server/cli/cli_commands.h"
#include "server/cli/cli_pack.h"
#include "server/intake/marker_content.h"
#include "server/store/data_dir.h"

namespace orbisto::server {

// An empty command drops the extra space and switches the ending, so HelpPointer("") yields "Run
// `orbisto-server --help` for the commands." while HelpPointer("list") yields "Run `orbisto-server
// list --help` for its options." RunCli uses the first form when it doesn't know the command and
// the second once it does.
std::string commands::HelpPointer(std::string_view command) {
    return "Run `orbisto-server " + std::string(command) + (command.empty() ? "" : " ") + "--help` for " +
           (command.empty() ? "the commands" : "its options") + ".\n";
}

namespace {

namespace fs = std::filesystem;
using namespace commands;

// Written by hand and not derived from Commands(), so a command added to the table also needs a
// line here to be listed. RunCli prints it to err with kUsage when no command is given and to out
// with kOk when help is asked for.
constexpr const char* kMainHelp =
    "usage: orbisto-server <command> [--data-dir D] [options]\n"
    "\n"
    "commands:\n"
    "  init                create the data directory, database, recognition credentials and admin token\n"
    "  add-marker          register a marker picture and its content\n"
    "  edit MARKER         change a marker's name, picture, content, transform or clip\n"
    "  show MARKER         everything stored about a marker, its quality rating included\n"
    "  list                one line per marker: uid, name, content type (tab-separated)\n"
    "  remove MARKER       unregister a marker and delete its files\n"
    "  import DIR          register the markers described by DIR/manifest.json\n"
    "  stats               scans per marker: totals, first and last scan, scans per day\n"
    "  match               print the registered markers found in pictures\n"
    "  marker-pack         choose the markers of the app's offline pack; write the pack to a file\n"
    "  seed-demo           register the demo markers (made on first use)\n"
    "  rotate-admin-token  replace the web console's admin token and print the new one\n"
    "  serve               answer the app's requests, recognition queries and the console at /admin/\n"
    "\n"
    "--data-dir D  the data directory (default: $XDG_DATA_HOME/orbisto-server or\n"
    "              ~/.local/share/orbisto-server)\n"
    "--database postgresql://USER@HOST:PORT/DB\n"
    "              keep the markers, credentials and scans in a PostgreSQL database instead of the\n"
    "              SQLite file in D; `init --database URL` stores it in D/database-url for later commands\n"
    "--version     print the version\n"
    "MARKER        a marker's uid, the first characters of its uid, or its exact name\n"
    "Options take their value as `--flag value` or `--flag=value`.\n"
    "Run `orbisto-server <command> --help` for the options of a command.\n";

// A macro and not a constant because it must stay a string literal: AddMarkerHelp and EditHelp
// place it between other literals, and the compiler joins adjacent literals into one. It may name
// ORBISTO_FLAT_VIDEO before that is defined, since a macro's body is expanded only where it is
// used; both must be defined above the first use.
#define ORBISTO_CONTENT_HELP                                                                                     \
    "content, one of:\n"                                                                                         \
    "  --video F [--aspect-mode M]   a video in any format FFmpeg decodes; stored as H.264/AAC MP4 (converted\n" \
    "                                if needed). M: 0 none, 1 width controls height, 2 height controls width,\n" \
    "                                3 fit in parent (default), 4 envelope parent\n"                             \
    "  --model                       the 3D model\n"                                                             \
    "  --special TEMPLATE --clip K   a scenario template of the app and its clip\n"                              \
    "--transform JSON  placement of video or model content:\n"                                                   \
    "                  {\"position\":{\"x\":0,\"y\":0,\"z\":0},\"rotation\":{...},\"scale\":{...}}\n"            \
    "                  (rotation in degrees; missing parts: position and rotation 0, scale 1).\n"                \
    "                  Default for a video: lies flat on the marker, rotation x=90\n"                            \
    "                  (" ORBISTO_FLAT_VIDEO                                                                     \
    "); for the model: standing on it at scale 0.6.\n"                                                            \
    "--force           register a picture even if it looks like a registered marker\n"                           \
    "                  (both would then be recognised poorly)\n"
// Has to remain a quoted literal to join with the text around it in the content help, hence the
// escaped inner quotes. The user sees {"rotation":{"x":90}}; the parts left out take the defaults
// that the help states, position 0 and scale 1.
#define ORBISTO_FLAT_VIDEO "{\"rotation\":{\"x\":90}}"

// One command: its help, the options it takes, how many positional arguments, and what runs it.
struct CommandSpec {
    // An owning string and not a pointer to a literal, because the add-marker and edit texts are
    // put together at run time from the template list.
    std::string help;
    // The braces in the table give the flags that take a value first, then those that stand alone;
    // `match` adds a third group for the flag that may be repeated. RunCli hands this to
    // cli::ParseOptions.
    cli::OptionSyntax options;
    // An exact count, not an upper limit: RunCli turns away both fewer and more.
    int positionals = 0;
    // Each row of the table has to supply it, since RunCli calls it without a null test.
    Handler run = nullptr;
};

// The compiler first merges the literals up to "templates: " into one, and the + operators then
// add the template list and the closing text. It runs when the table in Commands() is built, so
// the help text is fixed from then on.
std::string AddMarkerHelp() {
    return "usage: orbisto-server add-marker --name N --image F <content> [--transform JSON] [--force]\n"
           "                                 [--data-dir D]\n"
           "F: a PNG or JPEG picture of the printed marker.\n" ORBISTO_CONTENT_HELP "templates: " +
           SpecialTemplateList() +
           "\nPrints the new uid, name and type, and rates the picture for recognition and tracking.\n";
}

// Shares the content section and template list with AddMarkerHelp, so a change to
// ORBISTO_CONTENT_HELP shows up in the help of both commands.
std::string EditHelp() {
    return "usage: orbisto-server edit MARKER [--name N] [--image F] [<content>] [--clip K] [--aspect-mode M]\n"
           "                             [--transform JSON] [--force] [--data-dir D]\n"
           "MARKER: the uid, a unique beginning of it, or the exact name.\n"
           "Changes what is given and keeps the rest. A new content kind without --transform takes that\n"
           "kind's default placement. --clip alone changes a special marker's clip.\n" ORBISTO_CONTENT_HELP
           "templates: " +
           SpecialTemplateList() + "\n";
}

// Long by nature: the table of every command with its help text.
const std::map<std::string, CommandSpec>& Commands() {
    // The value flags that add-marker and edit have in common; each row copies the set, so a flag
    // added here is accepted by both. std::less<> allows lookups by string_view without building a
    // std::string first.
    const std::set<std::string, std::less<>> content = {"--data-dir",  "--database", "--name",
                                                        "--image",     "--video",    "--aspect-mode",
                                                        "--transform", "--special",  "--clip"};
    // Built once, on the first call, and kept until the process ends, which is why RunCli can hold
    // references into it. A row reads: help, option syntax, number of positionals, handler. The
    // rows spelled out here all accept --data-dir and --database, because RunCli resolves the data
    // directory for every command before its handler runs. The map sorts by name, so the order of
    // rows in the source has no effect.
    static const std::map<std::string, CommandSpec> commands = {
        {"init",
         {"usage: orbisto-server init [--data-dir D] [--database postgresql://...]\n"
          "Creates D (owner-only), its database, media and markers folders, and generates the\n"
          "recognition app id, API key and API secret, and the admin token of the web console (printed\n"
          "once; stored only as a digest). An initialised directory keeps its credentials.\n",
          {{"--data-dir", "--database"}, {}},
          0,
          Init}},
        {"add-marker", {AddMarkerHelp(), {content, {"--model", "--force"}}, 0, AddMarker}},
        {"edit", {EditHelp(), {content, {"--model", "--force"}}, 1, Edit}},
        {"show",
         {"usage: orbisto-server show MARKER [--data-dir D]\n"
          "Prints every stored field of the marker, one `key<TAB>value` per line, its rating and scans.\n"
          "MARKER: the uid, a unique beginning of it, or the exact name. A video file missing from the\n"
          "media folder is marked \"(missing)\" and warned of.\n",
          {{"--data-dir", "--database"}, {}},
          1,
          Show}},
        {"list",
         {"usage: orbisto-server list [--data-dir D]\nWorks on a read-only database. Warns of every video marker whose "
          "video file is missing.\n",
          {{"--data-dir", "--database"}, {}},
          0,
          List}},
        {"marker-pack", {MarkerPackHelp(), MarkerPackOptions(), 0, RunMarkerPack}},
        {"remove",
         {"usage: orbisto-server remove MARKER [--data-dir D]\n"
          "MARKER: the uid, a unique beginning of it, or the exact name.\n",
          {{"--data-dir", "--database"}, {}},
          1,
          Remove}},
        {"import",
         {"usage: orbisto-server import DIR [--force] [--threads N] [--data-dir D]\n"
          "Registers every marker of DIR/manifest.json, paths relative to DIR:\n"
          "  {\"markers\": [{\"name\": \"Poster\", \"image\": \"poster.png\", \"content\": \"video\",\n"
          "                \"video\": \"clip.avi\", \"aspect_mode\": 3, \"transform\": {...}},\n"
          "               {\"name\": \"Cake\", \"image\": \"cake.jpg\", \"content\": \"special\",\n"
          "                \"template\": \"KestaCakeScenario\", \"clip\": 0},\n"
          "               {\"name\": \"Car\", \"image\": \"car.png\", \"content\": \"model\"}]}\n"
          "Prints one line per row (uid or the reason it failed) and a summary; exits 1 if any row failed.\n"
          "Run it again after fixing the manifest: a row whose name, picture and content are registered\n"
          "already is skipped (a video row's own file is not compared; change a video with `edit`).\n"
          "Pictures are read on N threads (default: the processors, at most 8) while rows are stored in order.\n",
          {{"--data-dir", "--database", "--threads"}, {"--force"}},
          1,
          Import}},
        {"stats",
         {"usage: orbisto-server stats [--since YYYY-MM-DD] [--csv] [--data-dir D]\n"
          "One line per marker: uid, name, scans, first and last scan (UTC), each followed by its scans per\n"
          "day; then the scans of ids that no marker has. --since counts from that day (UTC) on. --csv\n"
          "prints uid,name,day,count rows instead. Works on a read-only database.\n",
          {{"--data-dir", "--database", "--since"}, {"--csv"}},
          0,
          Stats}},
        {"match",
         {"usage: orbisto-server match --image F [--image F2 ...] [--data-dir D]\n"
          "Prints uid and name (tab-separated) of every registered marker found in picture F.\n"
          "With several pictures, or a folder F (its PNG and JPEG files), prints one line per picture:\n"
          "  PICTURE<TAB>UID<TAB>NAME[<TAB>UID<TAB>NAME...], PICTURE<TAB>none, or PICTURE<TAB>failed: REASON\n"
          "loading the markers once; exits 1 if any picture could not be read.\n",
          {{"--data-dir", "--database", "--image"}, {}, {"--image"}},
          0,
          Match}},
        {"seed-demo",
         {"usage: orbisto-server seed-demo [--assets DIR] [--data-dir D]\n"
          "Registers the demo markers described by DIR/manifest.json (written by `orbisto-demo assets`).\n"
          "Without --assets the demo content is made in D/demo-assets on first use. Markers whose name\n"
          "is already registered are skipped.\n",
          {{"--data-dir", "--database", "--assets"}, {}},
          0,
          SeedDemo}},
        {"rotate-admin-token",
         {"usage: orbisto-server rotate-admin-token [--data-dir D]\n"
          "Makes a new admin token for the web console and prints it once; the old one stops working.\n",
          {{"--data-dir", "--database"}, {}},
          0,
          RotateToken}},
        {"serve",
         {"usage: orbisto-server serve [--data-dir D] [--bind 127.0.0.1] [--port 5050]\n"
          "                            [--public-url URL] [--threads N] [--quiet]\n"
          "                            [--throttle-kbps N] [--trusted-proxies A,B]\n"
          "--bind ADDRESS   the address to listen on (default 127.0.0.1: this machine only; 0.0.0.0: every\n"
          "                 interface, for phones on the network)\n"
          "--port N         the port (default 5050; 0: any free one, named on the \"listening on port\" line)\n"
          "--public-url URL the base address as clients reach this server (default from --bind/--port);\n"
          "                 the start-up configuration points the app's recogniser at it.\n"
          "--threads N      requests served at once (default 8)\n"
          "--quiet          no line per request on the log (errors still show)\n"
          "--throttle-kbps N  send media files at most N kilobits per second (a slow link, for tests)\n"
          "--trusted-proxies A,B  numeric addresses of proxies in front (nginx): a request from one of them\n"
          "                 counts against the client it names last in X-Forwarded-For (per-client limits)\n"
          "The web console is at <base address>admin/ (sign in with the admin token).\n"
          "Stops on SIGINT or SIGTERM after finishing requests in flight; SIGHUP reloads the markers.\n",
          {{"--data-dir", "--database", "--bind", "--port", "--public-url", "--threads", "--throttle-kbps",
            "--trusted-proxies"},
           {"--quiet"}},
          0,
          Serve}},
    };
    return commands;
}

// --database wins over the directory's own setting; without either the database is the SQLite file.
std::optional<DataDir> WithDatabase(DataDir dir, const cli::ParsedOptions& p, std::ostream& err) {
    if (auto url = p.Value("--database")) {
        // Anything that is not a PostgreSQL address, such as a file path, ends the command here
        // and is not taken as the name of an SQLite file.
        if (!IsPostgresUrl(*url)) {
            err << "orbisto-server: --database takes a postgresql:// address\n";
            return std::nullopt;
        }
        // Changes only this function's own copy of dir and writes nothing to disk. Returning here
        // also skips the stored setting, so an unreadable one cannot block a command that names
        // its database explicitly.
        dir.database_url = *url;
        return dir;
    }
    std::string error;
    // A failure stops the command instead of falling back to the SQLite file; otherwise a
    // directory set up for PostgreSQL could have its markers read from or written to the wrong
    // database.
    if (!LoadDatabaseSetting(dir, &error)) {
        err << "orbisto-server: " << error << "\n";
        return std::nullopt;
    }
    return dir;
}

// An explicit --data-dir wins over the default from the environment, and both routes end in
// WithDatabase, so the database choice follows the same rules either way. An empty result means
// the reason is already on err and the caller need not add one.
std::optional<DataDir> ResolveDataDir(const cli::ParsedOptions& p, std::ostream& err) {
    if (auto dir = p.Value("--data-dir")) {
        // `--data-dir "$DIR"` with DIR unset arrives as an empty value; it is refused before it
        // reaches fs::absolute.
        if (dir->empty()) {
            err << "orbisto-server: --data-dir must not be empty\n";
            return std::nullopt;
        }
        // fs::absolute resolves against the working directory, so `--data-dir data` run from /srv
        // becomes /srv/data. It does not require the path to exist, which `init` depends on
        // because it creates the directory.
        return WithDatabase(DataDir{fs::absolute(*dir), {}}, p, err);
    }
    auto fallback = DefaultDataDir();
    if (!fallback) {
        err << "orbisto-server: neither XDG_DATA_HOME nor HOME is set; give --data-dir\n";
        return std::nullopt;
    }
    return WithDatabase(DataDir{*fallback, {}}, p, err);
}
}  // namespace

// Takes the arguments without the program name and returns the exit code. The command has to come
// first: in `--data-dir D list` the word --data-dir is looked up as a command and rejected. Syntax
// is checked in full before the data directory is resolved, so a mistyped command line never
// reaches a handler.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << kMainHelp;
        return kUsage;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        out << kMainHelp;
        return kOk;
    }
    if (args[0] == "--version") {
        out << cli::VersionLine("orbisto-server");
        return kOk;
    }
    const auto& commands = Commands();
    // The name must match exactly, case included; `marker` does not find `marker-pack`.
    const auto found = commands.find(args[0]);
    if (found == commands.end()) {
        err << "orbisto-server: unknown command " << args[0] << "\n" << HelpPointer("");
        return kUsage;
    }
    const std::string& command = found->first;
    const CommandSpec& syntax = found->second;
    std::string problem;
    // subspan(1) drops the command name and is valid because args is known to be non-empty here;
    // with the command alone it gives an empty span.
    auto parsed = cli::ParseOptions(std::span(args).subspan(1), syntax.options, &problem);
    if (!parsed) {
        err << "orbisto-server " << command << ": " << problem << "\n" << HelpPointer(command);
        return kUsage;
    }
    // Tested before the positional count and the data directory, so `edit --help` works without a
    // MARKER and on a machine where neither HOME nor XDG_DATA_HOME is set.
    if (parsed->help) {
        out << syntax.help;
        return kOk;
    }
    if (parsed->version) {
        out << cli::VersionLine("orbisto-server");
        return kOk;
    }
    // Converted to int so that the comparisons below are between signed values.
    const auto positionals = static_cast<int>(parsed->positionals.size());
    // With `edit`, which takes one, no argument gives "missing argument" and `edit a b` gives
    // "unexpected argument b". The last surplus word is the one named, so `list a b` also reports
    // b. back() is reached only when there are more positionals than expected, hence never on an
    // empty list.
    if (positionals != syntax.positionals) {
        err << "orbisto-server " << command << ": "
            << (positionals > syntax.positionals ? "unexpected argument " + parsed->positionals.back()
                                                 : std::string("missing argument"))
            << "\n"
            << HelpPointer(command);
        return kUsage;
    }
    auto dir = ResolveDataDir(*parsed, err);
    // ResolveDataDir has already written the message; a stored database setting that fails to load
    // also ends in kUsage.
    if (!dir) return kUsage;
    // The handler's result becomes the exit code, and its output goes through the streams passed
    // in, so a caller can capture it.
    return syntax.run(*dir, *parsed, out, err);
}

}  // namespace orbisto::server

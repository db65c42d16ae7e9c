// The orbisto-server command line: init, add-marker, edit, show, list, remove, import, stats, match,
// seed-demo, rotate-admin-token, serve.
#include "server/cli/cli.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/cli/option_parser.h"
#include "server/cli/cli_pack.h"
#include "server/admin/admin_token.h"
#include "server/common/crypto.h"
#include "server/store/data_dir.h"
#include "server/common/decimal_text.h"
#include "server/demo_content/demo_assets.h"
#include "server/common/log.h"
#include "server/intake/marker_content.h"
#include "server/intake/marker_registry.h"
#include "server/service/orbisto_server.h"
#include "recognition/recognition_index.h"
#include "server/http/request_policy.h"
#include "server/store/store.h"

namespace orbisto::server {
namespace {

namespace fs = std::filesystem;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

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
#define ORBISTO_FLAT_VIDEO "{\"rotation\":{\"x\":90}}"

struct CommandSpec {
    std::string help;
    cli::OptionSyntax options;
    int positionals = 0;
};

// A usage mistake gets its complaint and the way to the help, not the whole help.
std::string HelpPointer(std::string_view command) {
    return "Run `orbisto-server " + std::string(command) + (command.empty() ? "" : " ") + "--help` for " +
           (command.empty() ? "the commands" : "its options") + ".\n";
}

std::string AddMarkerHelp() {
    return "usage: orbisto-server add-marker --name N --image F <content> [--transform JSON] [--force]\n"
           "                                 [--data-dir D]\n"
           "F: a PNG or JPEG picture of the printed marker.\n" ORBISTO_CONTENT_HELP "templates: " +
           SpecialTemplateList() +
           "\nPrints the new uid, name and type, and rates the picture for recognition and tracking.\n";
}

std::string EditHelp() {
    return "usage: orbisto-server edit MARKER [--name N] [--image F] [<content>] [--clip K] [--aspect-mode M]\n"
           "                             [--transform JSON] [--force] [--data-dir D]\n"
           "MARKER: the uid, a unique beginning of it, or the exact name.\n"
           "Changes what is given and keeps the rest. A new content kind without --transform takes that\n"
           "kind's default placement. --clip alone changes a special marker's clip.\n" ORBISTO_CONTENT_HELP
           "templates: " +
           SpecialTemplateList() + "\n";
}

const std::map<std::string, CommandSpec>& Commands() {
    const std::set<std::string, std::less<>> content = {"--data-dir",  "--database", "--name",
                                                        "--image",     "--video",    "--aspect-mode",
                                                        "--transform", "--special",  "--clip"};
    static const std::map<std::string, CommandSpec> commands = {
        {"init",
         {"usage: orbisto-server init [--data-dir D] [--database postgresql://...]\n"
          "Creates D (owner-only), its database, media and markers folders, and generates the\n"
          "recognition app id, API key and API secret, and the admin token of the web console (printed\n"
          "once; stored only as a digest). An initialised directory keeps its credentials.\n",
          {{"--data-dir", "--database"}, {}},
          0}},
        {"add-marker", {AddMarkerHelp(), {content, {"--model", "--force"}}, 0}},
        {"edit", {EditHelp(), {content, {"--model", "--force"}}, 1}},
        {"show",
         {"usage: orbisto-server show MARKER [--data-dir D]\n"
          "Prints every stored field of the marker, one `key<TAB>value` per line, its rating and scans.\n"
          "MARKER: the uid, a unique beginning of it, or the exact name. A video file missing from the\n"
          "media folder is marked \"(missing)\" and warned of.\n",
          {{"--data-dir", "--database"}, {}},
          1}},
        {"list",
         {"usage: orbisto-server list [--data-dir D]\nWorks on a read-only database. Warns of every video marker whose "
          "video file is missing.\n",
          {{"--data-dir", "--database"}, {}},
          0}},
        {"marker-pack", {MarkerPackHelp(), MarkerPackOptions(), 0}},
        {"remove",
         {"usage: orbisto-server remove MARKER [--data-dir D]\n"
          "MARKER: the uid, a unique beginning of it, or the exact name.\n",
          {{"--data-dir", "--database"}, {}},
          1}},
        {"import",
         {"usage: orbisto-server import DIR [--force] [--data-dir D]\n"
          "Registers every marker of DIR/manifest.json, paths relative to DIR:\n"
          "  {\"markers\": [{\"name\": \"Poster\", \"image\": \"poster.png\", \"content\": \"video\",\n"
          "                \"video\": \"clip.avi\", \"aspect_mode\": 3, \"transform\": {...}},\n"
          "               {\"name\": \"Cake\", \"image\": \"cake.jpg\", \"content\": \"special\",\n"
          "                \"template\": \"KestaCakeScenario\", \"clip\": 0},\n"
          "               {\"name\": \"Car\", \"image\": \"car.png\", \"content\": \"model\"}]}\n"
          "Prints one line per row (uid or the reason it failed) and a summary; exits 1 if any row failed.\n"
          "Run it again after fixing the manifest: a row whose name, picture and content are registered\n"
          "already is skipped (a video row's own file is not compared; change a video with `edit`).\n",
          {{"--data-dir", "--database"}, {"--force"}},
          1}},
        {"stats",
         {"usage: orbisto-server stats [--since YYYY-MM-DD] [--csv] [--data-dir D]\n"
          "One line per marker: uid, name, scans, first and last scan (UTC), each followed by its scans per\n"
          "day; then the scans of ids that no marker has. --since counts from that day (UTC) on. --csv\n"
          "prints uid,name,day,count rows instead. Works on a read-only database.\n",
          {{"--data-dir", "--database", "--since"}, {"--csv"}},
          0}},
        {"match",
         {"usage: orbisto-server match --image F [--image F2 ...] [--data-dir D]\n"
          "Prints uid and name (tab-separated) of every registered marker found in picture F.\n"
          "With several pictures, or a folder F (its PNG and JPEG files), prints one line per picture:\n"
          "  PICTURE<TAB>UID<TAB>NAME[<TAB>UID<TAB>NAME...], PICTURE<TAB>none, or PICTURE<TAB>failed: REASON\n"
          "loading the markers once; exits 1 if any picture could not be read.\n",
          {{"--data-dir", "--database", "--image"}, {}, {"--image"}},
          0}},
        {"seed-demo",
         {"usage: orbisto-server seed-demo [--assets DIR] [--data-dir D]\n"
          "Registers the demo markers described by DIR/manifest.json (written by `orbisto-demo assets`).\n"
          "Without --assets the demo content is made in D/demo-assets on first use. Markers whose name\n"
          "is already registered are skipped.\n",
          {{"--data-dir", "--database", "--assets"}, {}},
          0}},
        {"rotate-admin-token",
         {"usage: orbisto-server rotate-admin-token [--data-dir D]\n"
          "Makes a new admin token for the web console and prints it once; the old one stops working.\n",
          {{"--data-dir", "--database"}, {}},
          0}},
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
          0}},
    };
    return commands;
}

// --database wins over the directory's own setting; without either the database is the SQLite file.
std::optional<DataDir> WithDatabase(DataDir dir, const cli::ParsedOptions& p, std::ostream& err) {
    if (auto url = p.Value("--database")) {
        if (!IsPostgresUrl(*url)) {
            err << "orbisto-server: --database takes a postgresql:// address\n";
            return std::nullopt;
        }
        dir.database_url = *url;
        return dir;
    }
    std::string error;
    if (!LoadDatabaseSetting(dir, &error)) {
        err << "orbisto-server: " << error << "\n";
        return std::nullopt;
    }
    return dir;
}

std::optional<DataDir> ResolveDataDir(const cli::ParsedOptions& p, std::ostream& err) {
    if (auto dir = p.Value("--data-dir")) {
        if (dir->empty()) {
            err << "orbisto-server: --data-dir must not be empty\n";
            return std::nullopt;
        }
        return WithDatabase(DataDir{fs::absolute(*dir), {}}, p, err);
    }
    auto fallback = DefaultDataDir();
    if (!fallback) {
        err << "orbisto-server: neither XDG_DATA_HOME nor HOME is set; give --data-dir\n";
        return std::nullopt;
    }
    return WithDatabase(DataDir{*fallback, {}}, p, err);
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
    return ParseDecimal(text, 18);
}

std::optional<Store> OpenStore(const DataDir& dir, std::ostream& err) {
    std::string error;
    auto store = Store::OpenFor(dir, /*create=*/false, &error);
    if (!store) err << "orbisto-server: " << error << "\n";
    return store;
}

std::optional<Store> OpenStoreReadOnly(const DataDir& dir, std::ostream& err) {
    std::string error;
    auto store = Store::OpenReadOnlyFor(dir, &error);
    if (!store) err << "orbisto-server: " << error << "\n";
    return store;
}

// Reads a whole picture with checked I/O; a folder, a missing or unreadable file is an error.
std::optional<std::vector<std::uint8_t>> ReadPictureFile(const fs::path& path, std::string* error) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        *error = path.string() + " is not a readable file";
        return std::nullopt;
    }
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxMarkerImageBytes) {
        *error = path.string() + (ec ? " cannot be read" : " is too large");
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path.string() + " cannot be opened: " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) {
        *error = path.string() + " cannot be read";
        return std::nullopt;
    }
    return bytes;
}

int Init(const DataDir& dir, std::ostream& out, std::ostream& err) {
    std::string error;
    if (!CreateDataDir(dir, &error)) {
        err << "orbisto-server init: " << error << "\n";
        return kFailed;
    }
    if (!dir.database_url.empty() && !SaveDatabaseSetting(dir, &error)) {
        err << "orbisto-server init: " << error << "\n";
        return kFailed;
    }
    auto store = Store::OpenFor(dir, /*create=*/true, &error);
    if (!store) {
        err << "orbisto-server init: " << error << "\n";
        return kFailed;
    }
    std::string ignored;
    const auto existing = store->LoadCredentials(&ignored);
    if (existing) {
        out << "data directory " << dir.root.string() << " is already initialised (credentials kept)\n";
        out << "app id " << existing->app_id << "\n";
    } else {
        auto app_id = RandomHex(8);
        auto key = RandomHex(16);
        auto secret = RandomHex(32);
        if (!app_id || !key || !secret) {
            err << "orbisto-server init: the system's random generator failed\n";
            return kFailed;
        }
        if (!store->SaveCredentials({"orbisto-" + *app_id, *key, *secret}, &error)) {
            err << "orbisto-server init: " << error << "\n";
            return kFailed;
        }
        out << "initialised " << dir.root.string() << "\n";
        out << "database "
            << (dir.database_url.empty() ? dir.Database().string()
                                         : "PostgreSQL (" + dir.DatabaseSetting().string() + ")")
            << "\n";
        out << "app id orbisto-" << *app_id << "\n";
        out << "API key and secret generated and stored in the database (owner-only)\n";
    }
    auto digest = store->LoadAdminTokenDigest(&error);
    if (!digest && !error.empty()) {
        err << "orbisto-server init: " << error << "\n";
        return kFailed;
    }
    if (!digest) {
        auto token = RotateAdminToken(*store, &error);
        if (!token) {
            err << "orbisto-server init: " << error << "\n";
            return kFailed;
        }
        out << "admin token " << *token << "\n";
        out << "(shown only now: keep it to sign in to the web console; `orbisto-server rotate-admin-token` "
               "makes a new one)\n";
    }
    return kOk;
}

int RotateToken(const DataDir& dir, std::ostream& out, std::ostream& err) {
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    std::string error;
    auto token = RotateAdminToken(*store, &error);
    if (!token) {
        err << "orbisto-server rotate-admin-token: " << error << "\n";
        return kFailed;
    }
    out << "admin token " << *token << "\n(the previous token no longer signs in)\n";
    return kOk;
}

void PrintQuality(const recognition::MarkerQuality& q, std::ostream& out, std::ostream& err) {
    out << "quality " << q.score << "/100 (" << q.feature_count << " features, "
        << static_cast<int>(q.coverage * 100 + 0.5) << "% of the picture covered, "
        << static_cast<int>(q.distinctiveness * 100 + 0.5) << "% distinctive)\n";
    if (q.poor) err << "warning: this picture will be recognised and tracked poorly: " << q.advice << "\n";
}

// Shows a video conversion's progress on one terminal line.
VideoProgress TerminalProgress(std::ostream& err) {
    return [&err, shown = -1](double done) mutable {
        const int percent = static_cast<int>(done * 100.0);
        if (percent < 100 && shown >= 0 && percent - shown < 10) return;
        shown = percent;
        err << "\rstoring the video: " << percent << "%" << (percent >= 100 ? "\n" : "") << std::flush;
    };
}

void PrintRefusal(const char* command, const std::string& error, const RegistrationReport& report, std::ostream& err) {
    err << "orbisto-server " << command << ": " << error;
    if (!report.look_alikes.empty()) err << " (--force registers it anyway)";
    err << "\n";
}

// Names are how operators address markers: a second marker of the same name is allowed but said.
void WarnOfNamesakes(Store& store, const MarkerRecord& marker, std::ostream& err) {
    std::string error;
    const auto namesakes = MarkersNamed(store, marker.name, marker.uid, &error);
    if (!namesakes || namesakes->empty()) return;
    err << "warning: " << namesakes->size() << (namesakes->size() == 1 ? " other marker is" : " other markers are")
        << " named \"" << marker.name << "\" (";
    for (std::size_t i = 0; i < namesakes->size(); ++i) err << (i > 0 ? ", " : "") << (*namesakes)[i].uid;
    err << "); address them by uid\n";
}

// Reads the content options shared by add-marker and edit; false after a usage complaint.
bool ReadContentOptions(const char* command, const cli::ParsedOptions& p, MarkerEdit& edit, std::ostream& err) {
    edit.name = p.Value("--name");
    if (auto image = p.Value("--image")) edit.image = fs::path(*image);
    if (auto video = p.Value("--video")) edit.video = fs::path(*video);
    edit.model = p.Flag("--model");
    edit.special_template = p.Value("--special");
    edit.transform_json = p.Value("--transform");
    edit.force = p.Flag("--force");
    if (auto mode = p.Value("--aspect-mode")) {
        edit.aspect_mode = ParseInteger(*mode);
        if (!edit.aspect_mode) {
            err << "orbisto-server " << command << ": --aspect-mode takes a number 0..4\n";
            return false;
        }
    }
    if (auto clip = p.Value("--clip")) {
        edit.clip = ParseInteger(*clip);
        if (!edit.clip) {
            err << "orbisto-server " << command << ": --clip takes a number\n";
            return false;
        }
    }
    const int kinds = (edit.video ? 1 : 0) + (edit.model ? 1 : 0) + (edit.special_template ? 1 : 0);
    if (kinds > 1) {
        err << "orbisto-server " << command << ": give only one of --video F, --model, --special TEMPLATE\n";
        return false;
    }
    return true;
}

int AddMarker(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err) {
    MarkerEdit given;
    if (!ReadContentOptions("add-marker", p, given, err)) return kUsage;
    if (!given.name || !given.image) {
        err << "orbisto-server add-marker: --name and --image are required\n" << HelpPointer("add-marker");
        return kUsage;
    }
    if (!given.video && !given.model && !given.special_template) {
        err << "orbisto-server add-marker: give exactly one of --video F, --model, --special TEMPLATE\n"
            << HelpPointer("add-marker");
        return kUsage;
    }
    if (given.aspect_mode && !given.video) {
        err << "orbisto-server add-marker: --aspect-mode applies to --video only\n";
        return kUsage;
    }
    if (given.special_template && !given.clip) {
        err << "orbisto-server add-marker: --special needs --clip K (a number)\n";
        return kUsage;
    }
    if (given.clip && !given.special_template) {
        err << "orbisto-server add-marker: --clip applies to --special only\n";
        return kUsage;
    }
    NewMarker m;
    m.name = *given.name;
    m.image = *given.image;
    m.transform_json = given.transform_json.value_or("");
    m.force = given.force;
    m.progress = TerminalProgress(err);
    if (given.video) {
        m.kind = ContentKind::Video;
        m.video = *given.video;
        m.aspect_mode = given.aspect_mode.value_or(3);
    } else if (given.model) {
        m.kind = ContentKind::Model;
    } else {
        m.kind = ContentKind::Special;
        m.special_template = *given.special_template;
        m.clip = *given.clip;
    }
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    std::string error;
    RegistrationReport report;
    auto registered = RegisterMarker(dir, *store, m, &error, &report);
    if (!registered) {
        PrintRefusal("add-marker", error, report, err);
        return kFailed;
    }
    const auto& r = registered->record;
    out << r.uid << "\t" << r.name << "\t" << ContentKindName(r.kind) << "\n";
    PrintQuality(registered->quality, out, err);
    if (!report.look_alikes.empty()) err << "warning: " << LookAlikeRefusal(report.look_alikes) << "\n";
    WarnOfNamesakes(*store, r, err);
    return kOk;
}

int Edit(const DataDir& dir, const std::string& given, const cli::ParsedOptions& p, std::ostream& out,
         std::ostream& err) {
    MarkerEdit edit;
    if (!ReadContentOptions("edit", p, edit, err)) return kUsage;
    edit.progress = TerminalProgress(err);
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    std::string error;
    const auto uid = ResolveMarker(*store, given, &error);
    if (!uid) {
        err << "orbisto-server edit: " << error << "\n";
        return kFailed;
    }
    RegistrationReport report;
    auto edited = EditMarker(dir, *store, *uid, edit, &error, &report);
    if (!edited) {
        if (error.empty()) error = "no marker with uid " + *uid;
        PrintRefusal("edit", error, report, err);
        return kFailed;
    }
    const auto& r = edited->record;
    out << r.uid << "\t" << r.name << "\t" << ContentKindName(r.kind) << "\n";
    if (edit.image) PrintQuality(edited->quality, out, err);
    if (edit.name) WarnOfNamesakes(*store, r, err);
    return kOk;
}

bool VideoFilePresent(const DataDir& dir, const MarkerRecord& m) {
    std::error_code ec;
    return IsSafeMediaName(m.video_file) && fs::is_regular_file(dir.Media() / m.video_file, ec);
}

void WarnOfMissingVideo(const MarkerRecord& m, std::ostream& err) {
    err << "warning: marker " << m.uid << " (" << m.name << "): its video file " << m.video_file
        << " is missing from the media folder; the app cannot play it (give a new one with `edit " << m.uid
        << " --video F`)\n";
}

std::string UtcTime(std::int64_t unix_seconds) {
    if (unix_seconds <= 0) return "-";
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

int Show(const DataDir& dir, const std::string& given, std::ostream& out, std::ostream& err) {
    auto store = OpenStoreReadOnly(dir, err);
    if (!store) return kFailed;
    std::string error;
    const auto uid = ResolveMarker(*store, given, &error);
    auto m = uid ? store->FindMarker(*uid, &error) : std::nullopt;
    if (!m) {
        err << "orbisto-server show: " << error << "\n";
        return kFailed;
    }
    out << "uid\t" << m->uid << "\n";
    out << "name\t" << m->name << "\n";
    out << "type\t" << ContentKindName(m->kind) << "\n";
    out << "image\t" << (dir.Markers() / m->image_file).string() << "\n";
    if (m->kind == ContentKind::Video) {
        const bool missing = !VideoFilePresent(dir, *m);
        out << "video\t" << (dir.Media() / m->video_file).string() << (missing ? " (missing)" : "") << "\n";
        if (missing) WarnOfMissingVideo(*m, err);
        out << "aspect-mode\t" << m->aspect_mode << "\n";
    }
    if (m->kind == ContentKind::Special) {
        out << "template\t" << m->special_template << "\n";
        out << "clip\t" << m->special_clip << "\n";
    } else {
        out << "transform\t" << PlacementJson(m->placement) << "\n";
    }
    out << "registered\t" << UtcTime(m->created_at) << "\n";
    auto quality = store->FindQuality(m->uid, &error);
    if (quality) {
        out << "quality\t" << quality->score << "/100\n";
        out << "features\t" << quality->feature_count << "\n";
        out << "coverage\t" << static_cast<int>(quality->coverage * 100 + 0.5) << "%\n";
        out << "distinctive\t" << static_cast<int>(quality->distinctiveness * 100 + 0.5) << "%\n";
        if (quality->poor) out << "advice\t" << quality->advice << "\n";
    } else {
        out << "quality\tnot rated (registered before ratings were kept)\n";
    }
    if (auto stats = store->Stats({}, &error)) {
        for (const auto& s : stats->markers) {
            if (s.uid != m->uid) continue;
            out << "scans\t" << s.total << "\n";
            out << "first-scan\t" << UtcTime(s.first_at) << "\n";
            out << "last-scan\t" << UtcTime(s.last_at) << "\n";
        }
    }
    return kOk;
}

int List(const DataDir& dir, std::ostream& out, std::ostream& err) {
    auto store = OpenStoreReadOnly(dir, err);
    if (!store) return kFailed;
    std::string error;
    auto markers = store->ListMarkers(&error);
    if (!markers) {
        err << "orbisto-server list: " << error << "\n";
        return kFailed;
    }
    for (const auto& m : *markers) {
        out << m.uid << "\t" << m.name << "\t" << ContentKindName(m.kind) << "\n";
        if (m.kind == ContentKind::Video && !VideoFilePresent(dir, m)) WarnOfMissingVideo(m, err);
    }
    return kOk;
}

int Remove(const DataDir& dir, const std::string& given, std::ostream& out, std::ostream& err) {
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    std::string error;
    const auto uid = ResolveMarker(*store, given, &error);
    auto removed = uid ? UnregisterMarker(dir, *store, *uid, &error) : std::nullopt;
    if (!removed) {
        err << "orbisto-server remove: " << (error.empty() ? "no marker with uid " + *uid : error) << "\n";
        return kFailed;
    }
    out << "removed " << removed->uid << "\t" << removed->name << "\n";
    return kOk;
}

bool IsDay(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) return false;
    }
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%d");
    return !in.fail() && tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31;
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

int Stats(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err) {
    const std::string since = p.Value("--since").value_or("");
    if (!since.empty() && !IsDay(since)) {
        err << "orbisto-server stats: --since takes a day as YYYY-MM-DD\n";
        return kUsage;
    }
    auto store = OpenStoreReadOnly(dir, err);
    if (!store) return kFailed;
    std::string error;
    auto stats = store->Stats(since, &error);
    if (!stats) {
        err << "orbisto-server stats: " << error << "\n";
        return kFailed;
    }
    if (p.Flag("--csv")) {
        out << "uid,name,day,count\n";
        for (const auto& m : stats->markers) {
            for (const auto& d : m.days)
                out << m.uid << "," << CsvField(m.name) << "," << d.day << "," << d.count << "\n";
        }
        for (const auto& d : stats->unknown_days) out << ",(unknown ids)," << d.day << "," << d.count << "\n";
        return kOk;
    }
    for (const auto& m : stats->markers) {
        out << m.uid << "\t" << m.name << "\t" << m.total << "\t" << UtcTime(m.first_at) << "\t" << UtcTime(m.last_at)
            << "\n";
        for (const auto& d : m.days) out << "  " << d.day << "\t" << d.count << "\n";
    }
    out << "unknown ids\t" << stats->unknown_total << "\n";
    return kOk;
}

// The pictures a match run looks at: each --image, a folder standing for its PNG and JPEG files in name order.
std::vector<fs::path> MatchPictures(const std::vector<std::string>& given, bool* batch) {
    std::vector<fs::path> out;
    *batch = given.size() > 1;
    for (const auto& g : given) {
        std::error_code ec;
        if (!fs::is_directory(g, ec)) {
            out.emplace_back(g);
            continue;
        }
        *batch = true;
        std::vector<fs::path> inside;
        for (const auto& entry : fs::directory_iterator(g, ec)) {
            std::string extension = entry.path().extension().string();
            for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (extension == ".jpg" || extension == ".jpeg" || extension == ".png") inside.push_back(entry.path());
        }
        std::sort(inside.begin(), inside.end());
        out.insert(out.end(), inside.begin(), inside.end());
    }
    return out;
}

int Match(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err) {
    const auto given = p.Values("--image");
    if (given.empty()) {
        err << "orbisto-server match: --image F is required\n" << HelpPointer("match");
        return kUsage;
    }
    bool batch = false;
    const auto pictures = MatchPictures(given, &batch);
    std::string error;
    auto store = OpenStoreReadOnly(dir, err);
    if (!store) return kFailed;
    if (pictures.empty()) {
        err << "orbisto-server match: no PNG or JPEG picture in " << given.front() << "\n";
        return kFailed;
    }
    recognition::RecognitionIndex index;
    if (!store->ForEachMarkerFeatures(
            [&](const MarkerRecord& m, recognition::FeatureSet&& f) {
                index.Add({m.uid, m.name, m.image_file}, std::move(f));
            },
            &error)) {
        err << "orbisto-server match: " << error << "\n";
        return kFailed;
    }
    index.Build();
    int failed = 0;
    int found = 0;
    for (const auto& picture : pictures) {
        const auto bytes = ReadPictureFile(picture, &error);
        const auto result = bytes ? index.Query(*bytes) : recognition::QueryResult{};
        if (!bytes || result.error != recognition::QueryError::None) {
            ++failed;
            const std::string why = bytes ? result.message : error;
            if (batch) {
                out << picture.string() << "\tfailed: " << why << "\n";
            } else {
                err << "orbisto-server match: " << (bytes ? picture.string() + ": " : std::string()) << why << "\n";
            }
            continue;
        }
        found += result.matches.empty() ? 0 : 1;
        if (batch) out << picture.string();
        for (const auto& match : result.matches) {
            const auto& t = index.Target(match.target);
            out << (batch ? "\t" : "") << t.uid << "\t" << t.name << (batch ? "" : "\n");
        }
        if (batch) {
            out << (result.matches.empty() ? "\tnone\n" : "\n");
        } else if (result.matches.empty()) {
            err << "no registered marker found in " << picture.string() << "\n";
        }
    }
    if (batch) {
        err << pictures.size() << " pictures: " << found << " with a marker, "
            << pictures.size() - static_cast<std::size_t>(found + failed) << " without, " << failed << " failed\n";
    }
    return failed == 0 ? kOk : kFailed;
}

// Registers every row of a manifest folder; rows whose name is registered are skipped when asked.
int RegisterManifest(const char* command, const DataDir& dir, Store& store, const fs::path& folder,
                     const demo::DemoManifest& manifest, bool skip_registered_names, bool force, std::ostream& out,
                     std::ostream& err) {
    std::string error;
    auto existing = store.ListMarkers(&error);
    if (!existing) {
        err << "orbisto-server " << command << ": " << error << "\n";
        return kFailed;
    }
    std::set<std::string> names;
    if (skip_registered_names) {
        for (const auto& m : *existing) names.insert(m.name);
    }
    int failures = 0;
    int added = 0;
    int skipped = 0;
    for (const auto& d : manifest.markers) {
        if (names.contains(d.name)) {
            out << "already registered: " << d.name << "\n";
            ++skipped;
            continue;
        }
        NewMarker m;
        m.name = d.name;
        m.image = folder / d.image;
        auto kind = ContentKindFromName(d.content);
        if (!kind) {
            err << "orbisto-server " << command << ": " << d.name << ": unknown content \"" << d.content
                << "\" (video, model or special)\n";
            ++failures;
            continue;
        }
        m.kind = *kind;
        m.video = d.video.empty() ? fs::path() : folder / d.video;
        m.aspect_mode = d.aspect_mode;
        m.transform_json = d.transform;
        m.special_template = d.special_template;
        m.clip = d.clip;
        m.force = force;
        m.progress = TerminalProgress(err);
        // A manifest run again after a fix: the rows that went in the first time are left as they are.
        const auto same = std::find_if(existing->begin(), existing->end(),
                                       [&](const MarkerRecord& r) { return IsRegisteredAs(dir, r, m); });
        if (same != existing->end()) {
            out << "already registered: " << d.name << "\t" << same->uid << "\n";
            ++skipped;
            continue;
        }
        RegistrationReport report;
        auto registered = RegisterMarker(dir, store, m, &error, &report);
        if (!registered) {
            const auto self = std::find_if(report.look_alikes.begin(), report.look_alikes.end(),
                                           [&](const LookAlike& l) { return l.name == d.name; });
            if (report.kind == RefusalKind::LookAlike && self != report.look_alikes.end()) {
                error = "registered already as " + self->uid + " with other content; change it with `orbisto-server edit " +
                        self->uid + "`";
            }
            err << "orbisto-server " << command << ": " << d.name << ": " << error << "\n";
            ++failures;
            continue;
        }
        ++added;
        out << registered->record.uid << "\t" << registered->record.name << "\t"
            << ContentKindName(registered->record.kind) << "\n";
        WarnOfNamesakes(store, registered->record, err);
        existing->push_back(registered->record);
    }
    out << added << " registered, " << failures << " failed"
        << (skipped > 0 ? ", " + std::to_string(skipped) + " skipped" : "") << "\n";
    return failures == 0 ? kOk : kFailed;
}

int Import(const DataDir& dir, const std::string& folder, const cli::ParsedOptions& p, std::ostream& out,
           std::ostream& err) {
    std::string error;
    auto manifest = demo::ReadDemoManifest(folder, &error);
    if (!manifest) {
        err << "orbisto-server import: " << error << "\n";
        return kFailed;
    }
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    return RegisterManifest("import", dir, *store, folder, *manifest, false, p.Flag("--force"), out, err);
}

int SeedDemo(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err) {
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    fs::path assets;
    std::string error;
    if (auto given = p.Value("--assets")) {
        assets = *given;
    } else {
        assets = dir.DemoAssets();
        std::error_code ec;
        if (!fs::exists(assets / "manifest.json", ec)) {
            out << "making the demo content in " << assets.string() << "\n";
            if (!demo::WriteDemoAssets(assets, demo::DemoOptions{}, &error)) {
                err << "orbisto-server seed-demo: " << error << "\n";
                return kFailed;
            }
        }
    }
    auto manifest = demo::ReadDemoManifest(assets, &error);
    if (!manifest) {
        err << "orbisto-server seed-demo: " << error << "\n";
        return kFailed;
    }
    return RegisterManifest("seed-demo", dir, *store, assets, *manifest, true, false, out, err);
}

// Why a port cannot be listened on, found by trying: the server's own error does not say.
std::string ListenProblem(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        return host + " is not an address of this machine";
    }
    std::string problem;
    const int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (fd >= 0) {
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
            const int e = errno;
            if (e == EADDRINUSE) {
                problem = "port " + service + " is in use by another process";
            } else if (e == EACCES) {
                problem = "permission denied (ports below 1024 need privileges)";
            } else if (e == EADDRNOTAVAIL) {
                problem = host + " is not an address of this machine";
            } else {
                problem = std::strerror(e);
            }
        }
        ::close(fd);
    }
    freeaddrinfo(found);
    return problem;
}

void BlockServeSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::optional<int> NumberOption(const cli::ParsedOptions& p, const char* key, std::int64_t low, std::int64_t high,
                                std::ostream& err) {
    const auto text = p.Value(key);
    if (!text) return std::nullopt;
    const auto number = ParseInteger(*text);
    if (!number || *number < low || *number > high) {
        err << "orbisto-server serve: " << key << " takes a number " << low << ".." << high << "\n";
        return -1;
    }
    return static_cast<int>(*number);
}

int Serve(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err) {
    // Before the server's threads exist, so that they inherit the mask and only sigwait below sees them.
    BlockServeSignals();
    ServeOptions options;
    options.data_dir = dir;
    if (auto bind = p.Value("--bind")) options.bind = *bind;
    const auto port = NumberOption(p, "--port", 0, 65535, err);
    const auto threads = NumberOption(p, "--threads", 1, 256, err);
    const auto kbps = NumberOption(p, "--throttle-kbps", 1, 10'000'000, err);
    if (port == -1 || threads == -1 || kbps == -1) return kUsage;
    if (port) options.port = *port;
    if (threads) options.threads = *threads;
    if (kbps) options.media_throttle_kbps = *kbps;
    if (auto proxies = p.Value("--trusted-proxies")) {
        std::stringstream list(*proxies);
        for (std::string address; std::getline(list, address, ',');) {
            unsigned char parsed[16];
            if (inet_pton(AF_INET, address.c_str(), parsed) != 1 && inet_pton(AF_INET6, address.c_str(), parsed) != 1) {
                err << "orbisto-server serve: --trusted-proxies takes numeric addresses separated by commas\n";
                return kUsage;
            }
            options.trusted_proxies.push_back(address);
        }
    }
    if (auto url = p.Value("--public-url")) {
        if (url->rfind("http://", 0) != 0 && url->rfind("https://", 0) != 0) {
            err << "orbisto-server serve: --public-url must be an absolute http:// or https:// address\n";
            return kUsage;
        }
        options.public_url = *url;
    }
    options.access_log = !p.Flag("--quiet");
    std::string error;
    auto server = OrbistoServer::Create(options, &error);
    if (!server) {
        err << "orbisto-server serve: " << error;
        if (error.rfind("cannot listen", 0) == 0) {
            if (const auto why = ListenProblem(options.bind, options.port); !why.empty()) err << ": " << why;
        }
        err << "\n";
        return kFailed;
    }
    if (!server->Start(&error)) {
        err << "orbisto-server serve: " << error << "\n";
        return kFailed;
    }
    out << "orbisto-server serving " << server->BaseUrl() << " (" << server->IndexedTargets()
        << " markers in the recognition index)\n";
    out << "listening on port " << server->Port() << "\n";
    for (const auto& line : server->EndpointLines()) out << line << "\n";
    out << "console " << server->BaseUrl() << "admin/\n";
    if (auto store = Store::OpenReadOnlyFor(dir, &error)) {
        if (auto markers = store->ListMarkers(&error)) {
            for (const auto& m : *markers) {
                if (m.kind == ContentKind::Video && !VideoFilePresent(dir, m)) WarnOfMissingVideo(m, err);
            }
        }
    }
    if (options.public_url.empty() && (options.bind == "0.0.0.0" || options.bind == "::")) {
        err << "warning: listening on all interfaces; give --public-url so that phones reach the recognition "
               "service\n";
    }
    out.flush();

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0) continue;
        if (signal_number == SIGHUP) {
            if (server->ReloadIndex(&error)) {
                LogInfo("recognition index reloaded: " + std::to_string(server->IndexedTargets()) + " markers");
            } else {
                LogError("reloading the recognition index failed: " + error);
            }
            continue;
        }
        break;
    }
    LogInfo("stopping: finishing requests in flight");
    server->Stop();
    out << "orbisto-server stopped\n";
    return kOk;
}

}  // namespace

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
    const auto found = commands.find(args[0]);
    if (found == commands.end()) {
        err << "orbisto-server: unknown command " << args[0] << "\n" << HelpPointer("");
        return kUsage;
    }
    const std::string& command = found->first;
    const CommandSpec& syntax = found->second;
    std::string problem;
    auto parsed = cli::ParseOptions(std::span(args).subspan(1), syntax.options, &problem);
    if (!parsed) {
        err << "orbisto-server " << command << ": " << problem << "\n" << HelpPointer(command);
        return kUsage;
    }
    if (parsed->help) {
        out << syntax.help;
        return kOk;
    }
    if (parsed->version) {
        out << cli::VersionLine("orbisto-server");
        return kOk;
    }
    const auto positionals = static_cast<int>(parsed->positionals.size());
    if (positionals != syntax.positionals) {
        err << "orbisto-server " << command << ": "
            << (positionals > syntax.positionals ? "unexpected argument " + parsed->positionals.back()
                                                 : std::string("missing argument"))
            << "\n"
            << HelpPointer(command);
        return kUsage;
    }
    auto dir = ResolveDataDir(*parsed, err);
    if (!dir) return kUsage;
    const std::string first = positionals > 0 ? parsed->positionals[0] : std::string();
    if (command == "init") return Init(*dir, out, err);
    if (command == "add-marker") return AddMarker(*dir, *parsed, out, err);
    if (command == "edit") return Edit(*dir, first, *parsed, out, err);
    if (command == "show") return Show(*dir, first, out, err);
    if (command == "list") return List(*dir, out, err);
    if (command == "remove") return Remove(*dir, first, out, err);
    if (command == "import") return Import(*dir, first, *parsed, out, err);
    if (command == "stats") return Stats(*dir, *parsed, out, err);
    if (command == "match") return Match(*dir, *parsed, out, err);
    if (command == "marker-pack") return RunMarkerPack(*dir, *parsed, out, err);
    if (command == "seed-demo") return SeedDemo(*dir, *parsed, out, err);
    if (command == "rotate-admin-token") return RotateToken(*dir, out, err);
    return Serve(*dir, *parsed, out, err);
}

}  // namespace orbisto::server

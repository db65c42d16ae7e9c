// The orbisto-server command line: init, add-marker, list, remove, stats, match, seed-demo, serve.
#include "server/cli.h"

#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "server/crypto.h"
#include "server/data_dir.h"
#include "server/log.h"
#include "server/marker_registry.h"
#include "server/orbisto_server.h"
#include "server/recognition_index.h"
#include "server/store.h"
#include "server/demo_content/demo_assets.h"

namespace orbisto::server {
namespace {

namespace fs = std::filesystem;

// Runs one command and returns its status: kUsage for a command line that must be changed, kFailed
// for work that went wrong, kOk otherwise. RunCli looks the command up in Commands(), Parse sorts
// the arguments by that entry, ResolveDataDir picks the folder, and one function per command does
// the work. Results go to `out`, errors and warnings to `err`, so that tab-separated lines can be
// piped on. Init creates the database and Serve leaves it to OrbistoServer; the other commands
// open it through OpenStore.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Goes to `out` when asked for, and to `err` when the command is absent or unknown. The commands
// are listed here by hand, so a new entry in Commands() needs a line here too.
constexpr const char* kMainHelp =
    "usage: orbisto-server <command> [--data-dir D] [options]\n"
    "\n"
    "commands:\n"
    "  init        create the data directory, database and recognition credentials\n"
    "  add-marker  register a marker picture and its content\n"
    "  list        one line per marker: uid, name, content type (tab-separated)\n"
    "  remove UID  unregister a marker and delete its files\n"
    "  stats       one line per scanned id: id, scan count (tab-separated)\n"
    "  match       print the registered markers found in a picture\n"
    "  seed-demo   register the demo markers (made on first use)\n"
    "  serve       answer the app's requests and recognition queries\n"
    "\n"
    "--data-dir D  the data directory (default: $XDG_DATA_HOME/orbisto-server or\n"
    "              ~/.local/share/orbisto-server)\n"
    "Run `orbisto-server <command> --help` for the options of a command.\n";

// What Parse accepts for one command. An option in neither set is refused as unknown, and
// `positionals` is an exact count, not an upper bound. The help text is printed on request and
// also after many usage errors.
struct CommandSpec {
    const char* help;
    std::set<std::string> valued;  // options taking a value
    std::set<std::string> flags;   // options without one
    int positionals = 0;
};

// Built at the first call and kept until the program ends, so the references that RunCli and
// AddMarker take into it stay valid.
const std::map<std::string, CommandSpec>& Commands() {
    static const std::map<std::string, CommandSpec> commands = {
        {"init",
         {"usage: orbisto-server init [--data-dir D]\n"
          "Creates D (owner-only), its database, media and markers folders, and generates the\n"
          "recognition app id, API key and API secret. An initialised directory keeps its credentials.\n",
          {"--data-dir"}, {}, 0}},
        {"add-marker",
         {"usage: orbisto-server add-marker --name N --image F <content> [--data-dir D]\n"
          "content, one of:\n"
          "  --video F [--aspect-mode M] [--transform JSON]   a video (M: 0 none, 1 width controls\n"
          "                                                    height, 2 height controls width,\n"
          "                                                    3 fit in parent (default), 4 envelope)\n"
          "  --model [--transform JSON]                        the 3D model\n"
          "  --special TEMPLATE --clip K                       a scenario template and its variant\n"
          "JSON: {\"position\":{\"x\":0,\"y\":0,\"z\":0},\"rotation\":{...},\"scale\":{...}}\n"
          "Prints the new uid, name and type, and rates the picture for recognition and tracking.\n",
          {"--data-dir", "--name", "--image", "--video", "--aspect-mode", "--transform", "--special", "--clip"},
          {"--model"}, 0}},
        {"list", {"usage: orbisto-server list [--data-dir D]\n", {"--data-dir"}, {}, 0}},
        {"remove", {"usage: orbisto-server remove UID [--data-dir D]\n", {"--data-dir"}, {}, 1}},
        {"stats", {"usage: orbisto-server stats [--data-dir D]\n", {"--data-dir"}, {}, 0}},
        {"match",
         {"usage: orbisto-server match --image F [--data-dir D]\n"
          "Prints uid and name (tab-separated) of every registered marker found in picture F.\n",
          {"--data-dir", "--image"}, {}, 0}},
        {"seed-demo",
         {"usage: orbisto-server seed-demo [--assets DIR] [--data-dir D]\n"
          "Registers the demo markers described by DIR/manifest.json (written by `orbisto-demo assets`).\n"
          "Without --assets the demo content is made in D/demo-assets on first use. Markers whose name\n"
          "is already registered are skipped.\n",
          {"--data-dir", "--assets"}, {}, 0}},
        {"serve",
         {"usage: orbisto-server serve [--data-dir D] [--bind 127.0.0.1] [--port 5050]\n"
          "                            [--public-url URL] [--threads N] [--quiet]\n"
          "                            [--throttle-kbps N]\n"
          "--public-url  the base address as clients reach this server (default from --bind/--port);\n"
          "              the start-up configuration points the app's recogniser at it.\n"
          "--throttle-kbps  send media files at most N kilobits per second (a slow link, for tests)\n"
          "Stops on SIGINT or SIGTERM after finishing requests in flight; SIGHUP reloads the markers.\n",
          {"--data-dir", "--bind", "--port", "--public-url", "--threads", "--throttle-kbps"}, {"--quiet"}, 0}},
    };
    return commands;
}

// Options are keyed by their full name, dashes included: `--port 80` gives values["--port"] =
// "80". An option not given has no entry, while `--port=` has an empty one. With `help` set the
// number of positionals has not been checked, so the help case must be dealt with before
// positionals are used.
struct Parsed {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::vector<std::string> positionals;
    bool help = false;
};

// Goes through the arguments once, from args[1] on, since args[0] is the command. On nullopt the
// reason is already on `err` and the caller has only to return kUsage. Values stay text here:
// required options, numbers and ranges are checked by the command's own function.
std::optional<Parsed> Parse(const std::string& command, const CommandSpec& syntax, const std::vector<std::string>& args,
                            std::ostream& err) {
    Parsed p;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Parsing goes on after a help request, so `list --help --foo` still fails on the unknown
        // option.
        if (a == "--help" || a == "-h") {
            p.help = true;
            continue;
        }
        // Two dashes make an option. An argument with a single dash, such as `-x`, is counted as a
        // positional.
        if (a.rfind("--", 0) == 0) {
            std::string key = a;
            std::optional<std::string> inline_value;
            // Split at the first '=', so the value may hold more of them: `--name=a=b` gives the
            // key --name and the value a=b.
            if (const auto eq = a.find('='); eq != std::string::npos) {
                key = a.substr(0, eq);
                inline_value = a.substr(eq + 1);
            }
            if (syntax.valued.contains(key)) {
                // A second value would silently replace the first, so it is refused. A repeated
                // flag is accepted, as the set holds it once.
                if (p.values.contains(key)) {
                    err << "orbisto-server " << command << ": " << key << " given twice\n";
                    return std::nullopt;
                }
                if (inline_value) {
                    p.values[key] = *inline_value;
                } else if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) {
                    // A value that starts with "--" is taken for a forgotten one; --key=--value passes it.
                    p.values[key] = args[++i];
                } else {
                    err << "orbisto-server " << command << ": " << key << " needs a value\n";
                    return std::nullopt;
                }
                continue;
            }
            // A flag given a value, such as `--quiet=1`, does not pass here and is reported as an
            // unknown option.
            if (syntax.flags.contains(key) && !inline_value) {
                p.flags.insert(key);
                continue;
            }
            err << "orbisto-server " << command << ": unknown option " << key << "\n" << syntax.help;
            return std::nullopt;
        }
        p.positionals.push_back(a);
    }
    // Skipped for help, so that `remove --help` works without a UID.
    if (!p.help && static_cast<int>(p.positionals.size()) != syntax.positionals) {
        // With too many arguments the last one is named: `remove a b` reports b. With too few
        // there is nothing to name.
        err << "orbisto-server " << command << ": "
            << (p.positionals.size() > static_cast<std::size_t>(syntax.positionals) ? "unexpected argument "
                                                                                   : "missing argument")
            << (p.positionals.size() > static_cast<std::size_t>(syntax.positionals) ? p.positionals.back() : "") << "\n"
            << syntax.help;
        return std::nullopt;
    }
    return p;
}

// An explicit --data-dir wins over the default taken from the environment. This only settles the
// path: whether the folder exists is not checked. On nullopt the reason is already on `err`.
std::optional<DataDir> ResolveDataDir(const Parsed& p, std::ostream& err) {
    if (auto it = p.values.find("--data-dir"); it != p.values.end()) {
        // `--data-dir=` gets here with an empty value.
        if (it->second.empty()) {
            err << "orbisto-server: --data-dir must not be empty\n";
            return std::nullopt;
        }
        // Made absolute, so that paths built from it do not depend on the working directory later
        // on.
        return DataDir{fs::absolute(it->second)};
    }
    auto fallback = DefaultDataDir();
    if (!fallback) {
        err << "orbisto-server: neither XDG_DATA_HOME nor HOME is set; give --data-dir\n";
        return std::nullopt;
    }
    return DataDir{*fallback};
}

// Reads a whole decimal number with an optional minus; a plus sign, spaces or trailing text give
// nullopt. At most 18 characters are taken, so the value stays below 10^18, while 64 bits hold
// about 9.2 * 10^18, and the multiplication cannot overflow. For "-42" the loop starts at index 1,
// builds 4 and then 42, and the sign is put on at the end. Ranges are left to the callers.
std::optional<std::int64_t> ParseInteger(const std::string& text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::size_t at = text[0] == '-' ? 1 : 0;
    // A lone "-" has no digits.
    if (at == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return std::nullopt;
        value = value * 10 + (text[at] - '0');
    }
    return text[0] == '-' ? -value : value;
}

// Writes the reason to `err` itself, so a caller that gets nullopt only returns kFailed.
std::optional<Store> OpenStore(const DataDir& dir, std::ostream& err) {
    std::string error;
    auto store = Store::Open(dir.Database(), &error);
    if (!store) err << "orbisto-server: " << error << "\n";
    return store;
}

// May be run again on the same directory: the folder and database steps are repeated, and the run
// then ends at the credentials it finds. New ones are made and saved only when none were loaded.
int Init(const DataDir& dir, std::ostream& out, std::ostream& err) {
    std::string error;
    if (!CreateDataDir(dir, &error)) {
        err << "orbisto-server init: " << error << "\n";
        return kFailed;
    }
    auto store = Store::Create(dir.Database(), &error);
    if (!store) {
        err << "orbisto-server init: " << error << "\n";
        return kFailed;
    }
    std::string ignored;
    // Has to come before SaveCredentials below, or a repeated init would give the server a new key
    // and secret.
    if (auto existing = store->LoadCredentials(&ignored)) {
        out << "data directory " << dir.root.string() << " is already initialised (credentials kept)\n";
        out << "app id " << existing->app_id << "\n";
        return kOk;
    }
    auto app_id = RandomHex(8);
    auto key = RandomHex(16);
    auto secret = RandomHex(32);
    // All three are drawn before anything is saved, so a failing generator leaves no partial set
    // in the database.
    if (!app_id || !key || !secret) {
        err << "orbisto-server init: the system's random generator failed\n";
        return kFailed;
    }
    // The app id is stored with its prefix. The message below has to add the prefix again, as
    // `app_id` holds the random part alone, while the branch above prints the stored id as it is.
    if (!store->SaveCredentials({"orbisto-" + *app_id, *key, *secret}, &error)) {
        err << "orbisto-server init: " << error << "\n";
        return kFailed;
    }
    out << "initialised " << dir.root.string() << "\n";
    out << "database " << dir.Database().string() << "\n";
    out << "app id orbisto-" << *app_id << "\n";
    // The key and secret are not printed; the operator is told only where they are kept.
    out << "API key and secret generated and stored in the database (owner-only)\n";
    return kOk;
}

// Coverage and distinctiveness are fractions shown as percentages. Adding 0.5 before the cast
// rounds to the nearest whole number: 0.426 becomes 42.6, then 43.1, and prints as 43.
void PrintQuality(const MarkerQuality& q, std::ostream& out, std::ostream& err) {
    out << "quality " << q.score << "/100 (" << q.feature_count << " features, "
        << static_cast<int>(q.coverage * 100 + 0.5) << "% of the picture covered, "
        << static_cast<int>(q.distinctiveness * 100 + 0.5) << "% distinctive)\n";
    // A warning and no more: AddMarker calls this after the marker has been registered.
    if (q.poor) err << "warning: this picture will be recognised and tracked poorly: " << q.advice << "\n";
}

// Registered markers that the recognition index finds in the picture itself.
std::vector<std::pair<std::string, std::string>> LookAlikes(Store& store, const fs::path& image) {
    // The result only feeds warnings, so an unreadable picture or a failed load of the features
    // gives an empty list and no message.
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(image, std::ios::binary);
    if (!in) return out;
    // The extra parentheses around the first iterator keep this line from being read as a function
    // declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RecognitionIndex index;
    if (!store.ForEachMarkerFeatures(
            [&](const MarkerRecord& m, FeatureSet&& f) { index.Add({m.uid, m.name, m.image_file}, std::move(f)); },
            nullptr)) {
        return out;
    }
    // Comes after the last Add and before the first Query, as in Match.
    index.Build();
    for (const auto& match : index.Query(bytes).matches) {
        out.emplace_back(index.Target(match.target).uid, index.Target(match.target).name);
    }
    return out;
}

// Checks the options and their combinations first and opens the store after that, so a usage error
// is reported without touching the database. A warning about quality or look-alikes does not
// change the result: the marker is registered and the status is kOk.
int AddMarker(const DataDir& dir, const Parsed& p, std::ostream& out, std::ostream& err) {
    // Tells an option that was not given (nullopt) from one given with an empty value.
    auto value = [&](const char* key) -> std::optional<std::string> {
        auto it = p.values.find(key);
        if (it == p.values.end()) return std::nullopt;
        return it->second;
    };
    const auto& help = Commands().at("add-marker").help;
    if (!value("--name") || !value("--image")) {
        err << "orbisto-server add-marker: --name and --image are required\n" << help;
        return kUsage;
    }
    // No content option counts 0, and `--video F --model` counts 2; both are refused, so exactly
    // one of the branches below sets the kind.
    const int kinds = (value("--video") ? 1 : 0) + (p.flags.contains("--model") ? 1 : 0) + (value("--special") ? 1 : 0);
    if (kinds != 1) {
        err << "orbisto-server add-marker: give exactly one of --video F, --model, --special TEMPLATE\n" << help;
        return kUsage;
    }
    NewMarker m;
    m.name = *value("--name");
    m.image = *value("--image");
    m.transform_json = value("--transform").value_or("");
    if (value("--video")) {
        m.kind = ContentKind::Video;
        m.video = *value("--video");
        if (auto mode = value("--aspect-mode")) {
            auto parsed = ParseInteger(*mode);
            if (!parsed) {
                err << "orbisto-server add-marker: --aspect-mode takes a number 0..4\n";
                return kUsage;
            }
            // Only the form of the number is checked here; its value is handed to RegisterMarker
            // as given.
            m.aspect_mode = *parsed;
        }
    } else if (value("--aspect-mode")) {
        // An option that would have no effect is refused, not dropped, so `--model --aspect-mode
        // 1` fails.
        err << "orbisto-server add-marker: --aspect-mode applies to --video only\n";
        return kUsage;
    }
    if (p.flags.contains("--model")) m.kind = ContentKind::Model;
    if (value("--special")) {
        m.kind = ContentKind::Special;
        m.special_template = *value("--special");
        auto clip = value("--clip");
        // A missing --clip and one that is not a number both end as nullopt and share one message.
        auto parsed = clip ? ParseInteger(*clip) : std::nullopt;
        if (!parsed) {
            err << "orbisto-server add-marker: --special needs --clip K (a number)\n";
            return kUsage;
        }
        m.clip = *parsed;
    } else if (value("--clip")) {
        err << "orbisto-server add-marker: --clip applies to --special only\n";
        return kUsage;
    }
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    std::string error;
    // Must run before RegisterMarker: afterwards the new marker would be in the store and its
    // picture would match itself.
    const auto look_alikes = LookAlikes(*store, m.image);
    auto registered = RegisterMarker(dir, *store, m, &error);
    if (!registered) {
        err << "orbisto-server add-marker: " << error << "\n";
        return kFailed;
    }
    const auto& r = registered->record;
    out << r.uid << "\t" << r.name << "\t" << ContentKindName(r.kind) << "\n";
    PrintQuality(registered->quality, out, err);
    for (const auto& [uid, name] : look_alikes) {
        err << "warning: the picture looks like registered marker " << uid << " (" << name
            << "); the recogniser will confuse them\n";
    }
    return kOk;
}

int List(const DataDir& dir, std::ostream& out, std::ostream& err) {
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    std::string error;
    auto markers = store->ListMarkers(&error);
    if (!markers) {
        err << "orbisto-server list: " << error << "\n";
        return kFailed;
    }
    // With no markers nothing is printed and the status is still kOk.
    for (const auto& m : *markers) out << m.uid << "\t" << m.name << "\t" << ContentKindName(m.kind) << "\n";
    return kOk;
}

int Remove(const DataDir& dir, const std::string& uid, std::ostream& out, std::ostream& err) {
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    std::string error;
    auto removed = UnregisterMarker(dir, *store, uid, &error);
    if (!removed) {
        // An `error` left empty means that no marker had this uid; otherwise it holds the reason
        // of a failure. The string must therefore be empty before the call.
        err << "orbisto-server remove: " << (error.empty() ? "no marker with uid " + uid : error) << "\n";
        return kFailed;
    }
    out << "removed " << removed->uid << "\t" << removed->name << "\n";
    return kOk;
}

int Stats(const DataDir& dir, std::ostream& out, std::ostream& err) {
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    std::string error;
    auto counts = store->ScanCounts(&error);
    if (!counts) {
        err << "orbisto-server stats: " << error << "\n";
        return kFailed;
    }
    // Lines come in the order ScanCounts returns them; nothing is sorted here.
    for (const auto& c : *counts) out << c.id << "\t" << c.count << "\n";
    return kOk;
}

// Loads the features of the stored markers into an index of its own for this one query. No running
// server is needed, and the cost grows with the number of markers. The picture is read before the
// database is opened, so a wrong path fails early.
int Match(const DataDir& dir, const Parsed& p, std::ostream& out, std::ostream& err) {
    auto it = p.values.find("--image");
    if (it == p.values.end()) {
        err << "orbisto-server match: --image F is required\n" << Commands().at("match").help;
        return kUsage;
    }
    std::ifstream in(it->second, std::ios::binary);
    if (!in) {
        err << "orbisto-server match: cannot read " << it->second << "\n";
        return kFailed;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    RecognitionIndex index;
    std::string error;
    if (!store->ForEachMarkerFeatures(
            [&](const MarkerRecord& m, FeatureSet&& f) { index.Add({m.uid, m.name, m.image_file}, std::move(f)); },
            &error)) {
        err << "orbisto-server match: " << error << "\n";
        return kFailed;
    }
    index.Build();
    const auto result = index.Query(bytes);
    // Checked before the matches are looked at, or a failed query with an empty list would read as
    // "no marker found".
    if (result.error != QueryError::None) {
        err << "orbisto-server match: " << it->second << ": " << result.message << "\n";
        return kFailed;
    }
    for (const auto& match : result.matches) {
        // A match carries only the index's own target value; Target gives back the uid and name
        // that were passed to Add.
        const auto& t = index.Target(match.target);
        out << t.uid << "\t" << t.name << "\n";
    }
    // Finding nothing is a valid answer with kOk. The note goes to `err`, so `out` stays empty and
    // a script can test for that.
    if (result.matches.empty()) err << "no registered marker found in " << it->second << "\n";
    return kOk;
}

// Registers the manifest's markers one by one. A marker that fails is reported and counted, and
// the next is still tried; a single failure makes the final status kFailed. Registered names are
// skipped, so running it again after a partial failure takes up only what is left.
int SeedDemo(const DataDir& dir, const Parsed& p, std::ostream& out, std::ostream& err) {
    auto store = OpenStore(dir, err);
    if (!store) return kFailed;
    fs::path assets;
    std::string error;
    if (auto it = p.values.find("--assets"); it != p.values.end()) {
        // A folder named by the user is used as it stands; demo content is made only in the
        // default folder.
        assets = it->second;
    } else {
        assets = dir.DemoAssets();
        std::error_code ec;
        // The manifest stands for the whole set: while it is there, the content is not made again.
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
    auto existing = store->ListMarkers(&error);
    if (!existing) {
        err << "orbisto-server seed-demo: " << error << "\n";
        return kFailed;
    }
    // The names are read once before the loop, so the test for each demo marker needs no query.
    std::set<std::string> names;
    for (const auto& m : *existing) names.insert(m.name);
    int failures = 0;
    for (const auto& d : manifest->markers) {
        if (names.contains(d.name)) {
            out << "already registered: " << d.name << "\n";
            continue;
        }
        NewMarker m;
        m.name = d.name;
        m.image = assets / d.image;
        auto kind = ContentKindFromName(d.content);
        if (!kind) {
            err << "orbisto-server seed-demo: unknown content \"" << d.content << "\" for " << d.name << "\n";
            ++failures;
            continue;
        }
        m.kind = *kind;
        // Joining an empty name to the folder would give the folder's own path, so a marker
        // without a video must get an empty path explicitly.
        m.video = d.video.empty() ? fs::path() : assets / d.video;
        m.aspect_mode = d.aspect_mode;
        m.transform_json = d.transform;
        m.special_template = d.special_template;
        m.clip = d.clip;
        auto registered = RegisterMarker(dir, *store, m, &error);
        if (!registered) {
            err << "orbisto-server seed-demo: " << d.name << ": " << error << "\n";
            ++failures;
            continue;
        }
        out << registered->record.uid << "\t" << registered->record.name << "\t"
            << ContentKindName(registered->record.kind) << "\n";
    }
    return failures == 0 ? kOk : kFailed;
}

// Blocks the three signals in the calling thread. Unblocked, they would by default end the process
// at once, and Serve could neither reload nor stop in an orderly way. The set must stay the same
// as the one Serve waits for.
void BlockServeSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Checks the options, creates and starts the server, and then uses this thread only to wait for
// signals, returning after SIGINT or SIGTERM. Options not given keep the defaults of ServeOptions.
int Serve(const DataDir& dir, const Parsed& p, std::ostream& out, std::ostream& err) {
    // Before the server's threads exist, so that they inherit the mask and only sigwait below sees them.
    BlockServeSignals();
    ServeOptions options;
    options.data_dir = dir;
    if (auto it = p.values.find("--bind"); it != p.values.end()) options.bind = it->second;
    if (auto it = p.values.find("--port"); it != p.values.end()) {
        auto port = ParseInteger(it->second);
        // The range is tested on the 64-bit value, before the cast to int: 4294967376 is 2^32 + 80
        // and would otherwise become port 80.
        if (!port || *port < 1 || *port > 65535) {
            err << "orbisto-server serve: --port takes a number 1..65535\n";
            return kUsage;
        }
        options.port = static_cast<int>(*port);
    }
    if (auto it = p.values.find("--threads"); it != p.values.end()) {
        auto threads = ParseInteger(it->second);
        if (!threads || *threads < 1 || *threads > 256) {
            err << "orbisto-server serve: --threads takes a number 1..256\n";
            return kUsage;
        }
        options.threads = static_cast<int>(*threads);
    }
    if (auto it = p.values.find("--throttle-kbps"); it != p.values.end()) {
        auto kbps = ParseInteger(it->second);
        if (!kbps || *kbps < 1 || *kbps > 10'000'000) {
            err << "orbisto-server serve: --throttle-kbps takes a number 1..10000000\n";
            return kUsage;
        }
        options.media_throttle_kbps = static_cast<int>(*kbps);
    }
    if (auto it = p.values.find("--public-url"); it != p.values.end()) {
        const std::string& url = it->second;
        // Only the scheme is looked at, so a bare `myhost:5050` is refused.
        if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
            err << "orbisto-server serve: --public-url must be an absolute http:// or https:// address\n";
            return kUsage;
        }
        options.public_url = url;
    }
    options.access_log = !p.flags.contains("--quiet");
    std::string error;
    auto server = OrbistoServer::Create(options, &error);
    if (!server) {
        err << "orbisto-server serve: " << error << "\n";
        return kFailed;
    }
    if (!server->Start(&error)) {
        err << "orbisto-server serve: " << error << "\n";
        return kFailed;
    }
    out << "orbisto-server serving " << server->BaseUrl() << " (" << server->IndexedTargets()
        << " markers in the recognition index)\n";
    for (const auto& line : server->EndpointLines()) out << line << "\n";
    // These addresses mean every interface and are not ones a phone can connect to, yet the
    // default public address is made from the bind address.
    if (options.public_url.empty() && (options.bind == "0.0.0.0" || options.bind == "::")) {
        err << "warning: listening on all interfaces; give --public-url so that phones reach the recognition "
               "service\n";
    }
    // The loop below may run for days; without the flush, a reader at the other end of a pipe
    // might not see these lines until the server ends.
    out.flush();

    // A signal blocked earlier but left out here would stay pending and have no effect.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    for (;;) {
        int signal_number = 0;
        // sigwait returns an error number on failure, and then no signal was taken, so the loop
        // waits again.
        if (sigwait(&set, &signal_number) != 0) continue;
        if (signal_number == SIGHUP) {
            // A failed reload is logged and the loop goes on; it does not stop the server.
            if (server->ReloadIndex(&error)) {
                LogInfo("recognition index reloaded: " + std::to_string(server->IndexedTargets()) + " markers");
            } else {
                LogError("reloading the recognition index failed: " + error);
            }
            continue;
        }
        // Reached for SIGINT and SIGTERM, the only other signals in the set.
        break;
    }
    LogInfo("stopping: finishing requests in flight");
    server->Stop();
    out << "orbisto-server stopped\n";
    return kOk;
}

}  // namespace

// Expects the arguments without the program's name, so args[0] is the command. Each stage that
// fails has written its own message, and this function only turns the failure into a status.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << kMainHelp;
        return kUsage;
    }
    // `help` as a plain word counts only in first place; after a command it is an ordinary
    // argument.
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        out << kMainHelp;
        return kOk;
    }
    const auto& commands = Commands();
    const auto found = commands.find(args[0]);
    if (found == commands.end()) {
        err << "orbisto-server: unknown command " << args[0] << "\n" << kMainHelp;
        return kUsage;
    }
    const std::string& command = found->first;
    const CommandSpec& syntax = found->second;
    auto parsed = Parse(command, syntax, args, err);
    if (!parsed) return kUsage;
    // Comes before the data directory is settled, so help is printed even where neither
    // XDG_DATA_HOME nor HOME is set.
    if (parsed->help) {
        out << syntax.help;
        return kOk;
    }
    auto dir = ResolveDataDir(*parsed, err);
    if (!dir) return kUsage;
    if (command == "init") return Init(*dir, out, err);
    if (command == "add-marker") return AddMarker(*dir, *parsed, out, err);
    if (command == "list") return List(*dir, out, err);
    // The element exists: Parse demands exactly one positional for this command, and the help case
    // has already returned.
    if (command == "remove") return Remove(*dir, parsed->positionals[0], out, err);
    if (command == "stats") return Stats(*dir, out, err);
    if (command == "match") return Match(*dir, *parsed, out, err);
    if (command == "seed-demo") return SeedDemo(*dir, *parsed, out, err);
    // What is left is `serve`, as unknown names were refused above. A command added to Commands()
    // without a branch here would start the server.
    return Serve(*dir, *parsed, out, err);
}

}  // namespace orbisto::server

// The serve command: runs the server until SIGINT or SIGTERM, reloading the markers on SIGHUP.
#include "server/cli/cli_commands.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

#include "server/common/log.h"
#include "server/service/orbisto_server.h"

namespace orbisto::server::commands {

namespace fs = std::filesystem;
namespace {

// Why a port cannot be listened on, found by trying: the server's own error does not say.
std::string ListenProblem(const std::string& host, int port) {
    // AF_UNSPEC lets the host be IPv4 or IPv6, AI_PASSIVE makes the address fit for bind, and
    // AI_NUMERICSERV keeps the port from being looked up as a service name.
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
    // Only the first address found is tried. The result stays empty when no socket can be made or
    // when the bind succeeds, and the caller then adds nothing to the server's own message.
    const int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (fd >= 0) {
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
            // errno is copied at once because later calls may overwrite it.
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

// This set must match the one in WaitForStop. A signal awaited there but not blocked here would
// get its default action and end the process; a blocked one stays pending until sigwait takes it.
void BlockServeSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// There are three outcomes: empty when the option was not given, -1 after a complaint, otherwise
// the number. The -1 is unambiguous only while `low` is zero or more, and the cast needs `high` to
// fit an int; a new option must keep to both.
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

// The server's options from the command line; nullopt after a usage complaint.
std::optional<ServeOptions> ReadServeOptions(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& err) {
    ServeOptions options;
    options.data_dir = dir;
    if (auto bind = p.Value("--bind")) options.bind = *bind;
    // All three numbers are read before any result is tested, so several mistakes are reported in
    // one run.
    const auto port = NumberOption(p, "--port", 0, 65535, err);
    const auto threads = NumberOption(p, "--threads", 1, 256, err);
    const auto kbps = NumberOption(p, "--throttle-kbps", 1, 10'000'000, err);
    // An empty optional does not equal -1, so an option that was left out passes here and keeps
    // the default from ServeOptions.
    if (port == -1 || threads == -1 || kbps == -1) return std::nullopt;
    if (port) options.port = *port;
    if (threads) options.threads = *threads;
    if (kbps) options.media_throttle_kbps = *kbps;
    if (auto proxies = p.Value("--trusted-proxies")) {
        std::stringstream list(*proxies);
        for (std::string address; std::getline(list, address, ',');) {
            // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes
            // are thrown away: parsing only proves that the text is numeric, and the text itself
            // is stored. Host names, an empty item between two commas and a space after a comma
            // are refused.
            unsigned char parsed[16];
            if (inet_pton(AF_INET, address.c_str(), parsed) != 1 && inet_pton(AF_INET6, address.c_str(), parsed) != 1) {
                err << "orbisto-server serve: --trusted-proxies takes numeric addresses separated by commas\n";
                return std::nullopt;
            }
            options.trusted_proxies.push_back(address);
        }
    }
    if (auto url = p.Value("--public-url")) {
        // rfind with position 0 can match only at the start, so this is a prefix test. It is
        // case-sensitive.
        if (url->rfind("http://", 0) != 0 && url->rfind("https://", 0) != 0) {
            err << "orbisto-server serve: --public-url must be an absolute http:// or https:// address\n";
            return std::nullopt;
        }
        options.public_url = *url;
    }
    options.access_log = !p.Flag("--quiet");
    return options;
}

// Serves until SIGINT or SIGTERM; SIGHUP reloads the recognition index.
void WaitForStop(OrbistoServer& server) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    std::string error;
    for (;;) {
        int signal_number = 0;
        // An error from sigwait leaves no signal to act on, so the loop waits again.
        if (sigwait(&set, &signal_number) != 0) continue;
        if (signal_number == SIGHUP) {
            // A failed reload is only logged, and the loop goes on waiting, so the server is not
            // stopped by it.
            if (server.ReloadIndex(&error)) {
                LogInfo("recognition index reloaded: " + std::to_string(server.IndexedTargets()) + " markers");
            } else {
                LogError("reloading the recognition index failed: " + error);
            }
            continue;
        }
        break;
    }
}

}  // namespace

// The order matters: block the signals, check the options, create and start the server, print
// where it can be reached, then wait. Wrong options return kUsage before a server exists; failures
// to create or start it return kFailed.
int Serve(const DataDir& dir, const cli::ParsedOptions& p, std::ostream& out, std::ostream& err) {
    // Before the server's threads exist, so that they inherit the mask and only sigwait sees them.
    BlockServeSignals();
    const auto read = ReadServeOptions(dir, p, err);
    if (!read) return kUsage;
    const ServeOptions& options = *read;
    std::string error;
    auto server = OrbistoServer::Create(options, &error);
    if (!server) {
        err << "orbisto-server serve: " << error;
        // The extra diagnosis depends on the wording of the server's error: it is added only when
        // the message begins with "cannot listen". Changing that text would silently drop the
        // explanation.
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
    // The port is asked of the server instead of taken from the options, because --port 0 lets the
    // system pick a free one.
    out << "listening on port " << server->Port() << "\n";
    for (const auto& line : server->EndpointLines()) out << line << "\n";
    out << "console " << server->BaseUrl() << "admin/\n";
    // The look for missing videos is only a courtesy at startup. If the store cannot be opened or
    // listed here, the warnings are left out and the server keeps running.
    if (auto store = Store::OpenReadOnlyFor(dir, &error)) {
        if (auto markers = store->ListMarkers(&error)) {
            for (const auto& m : *markers) {
                if (m.kind == ContentKind::Video && !VideoFilePresent(dir, m)) WarnOfMissingVideo(m, err);
            }
        }
    }
    // Each of these two addresses means every interface and is not one a phone could connect to,
    // so without --public-url the operator is warned.
    if (options.public_url.empty() && (options.bind == "0.0.0.0" || options.bind == "::")) {
        err << "warning: listening on all interfaces; give --public-url so that phones reach the recognition "
               "service\n";
    }
    // The command blocks next, perhaps for days. Without the flush, output sent to a pipe or file
    // could stay in the buffer until the server stops.
    out.flush();
    WaitForStop(*server);
    LogInfo("stopping: finishing requests in flight");
    server->Stop();
    out << "orbisto-server stopped\n";
    return kOk;
}

}  // namespace orbisto::server::commands

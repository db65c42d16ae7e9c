// A real PostgreSQL server for a test: a new cluster in a temporary directory, on a free loopback port.
#include "support/postgres_instance.h"

#include "support/video_fixtures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>

namespace orbisto::testing {
namespace {

// Creates a throwaway PostgreSQL cluster and controls its server through the installed
// command-line tools. The constructor finds the binaries, prepares the data folder, runs initdb
// and then tries to start on a port the kernel reported free. Each command goes through Run(),
// which changes the user when the test runs as root. Start() reuses port_ and data_, so a server
// stopped by Stop() comes back with its data and its URIs still valid. Databases are created when
// Uri() first meets their name.
int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    // The zeroed address asks for port 0, so bind makes the kernel choose a free port and
    // getsockname reads it back. A failure leaves the result 0.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// The bin folder of the newest PostgreSQL under /usr/lib/postgresql, or empty.
std::filesystem::path PostgresBinaries() {
    std::error_code ec;
    std::filesystem::path best;
    int best_version = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const int version = std::atoi(entry.path().filename().c_str());
        // Versions compare as numbers, so 15 beats 9, which a comparison of text would reverse. A
        // folder name without leading digits gives 0 and is never chosen.
        if (version > best_version && std::filesystem::exists(entry.path() / "bin" / "initdb", ec)) {
            best_version = version;
            best = entry.path() / "bin";
        }
    }
    return best;
}

// PostgreSQL refuses to run as root; as root the cluster belongs to `nobody`.
std::vector<std::string> AsServerUser(std::vector<std::string> argv) {
    if (::geteuid() != 0) return argv;
    // setpriv changes the user and group and then becomes the given command, so the exit status
    // seen by Run() is that of the command itself.
    std::vector<std::string> out = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace

PostgresInstance::PostgresInstance() {
    bin_ = PostgresBinaries();
    if (bin_.empty()) {
        error_ = "PostgreSQL is not installed (Debian package postgresql)";
        return;
    }
    data_ = dir_ / "cluster";
    std::error_code ec;
    if (::geteuid() == 0) {
        // The cluster's user must be able to enter the temporary folder and own its data.
        std::filesystem::permissions(dir_.path(),
                                     std::filesystem::perms::owner_all | std::filesystem::perms::others_exec, ec);
        std::filesystem::create_directories(data_, ec);
        if (::chown(data_.c_str(), 65534, 65534) != 0) {
            error_ = "cannot hand the cluster folder to nobody";
            return;
        }
    }
    if (!Run({(bin_ / "initdb").string(), "-D", data_.string(), "-U", "orbisto", "--auth=trust", "-E", "UTF8",
              "--no-sync", "--no-instructions"})) {
        error_ = "initdb failed";
        return;
    }
    // A port found free may be taken by another test run before the server binds it: then try another.
    for (int attempt = 0; attempt < 3 && !ok_; ++attempt) {
        port_ = FreeLoopbackPort();
        ok_ = Start();
    }
    if (!ok_) {
        const std::string log = ReadFile(data_ / "server.log");
        // Only the last 4000 bytes of the log are kept: a log of 10000 bytes is quoted from byte
        // 6000 on.
        error_ = "pg_ctl start failed (within 60 s, three ports tried); " + (data_ / "server.log").string() + ":\n" +
                 (log.size() > 4000 ? log.substr(log.size() - 4000) : log);
    }
}

PostgresInstance::~PostgresInstance() {
    // An immediate stop skips the shutdown checkpoint, which is fine for data about to be deleted.
    // Waiting with -w matters, because dir_ is removed right after this body.
    if (running_) Run({(bin_ / "pg_ctl").string(), "-D", data_.string(), "-m", "immediate", "-w", "stop"});
}

bool PostgresInstance::Run(const std::vector<std::string>& argv) {
    return RunProgram(AsServerUser(argv)) == 0;
}

bool PostgresInstance::Start() {
    // The Unix socket goes into the cluster folder, so the server needs no write access to a
    // system-wide socket folder.
    const std::string options = "-p " + std::to_string(port_) + " -k " + data_.string() +
                                " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off";
    running_ = Run({(bin_ / "pg_ctl").string(), "-D", data_.string(), "-o", options, "-l",
                    (data_ / "server.log").string(), "-w", "-t", "60", "start"});
    return running_;
}

bool PostgresInstance::Stop() {
    if (!running_) return true;
    // A failed stop leaves running_ true, so the destructor tries again.
    running_ = !Run({(bin_ / "pg_ctl").string(), "-D", data_.string(), "-m", "fast", "-w", "stop"});
    return !running_;
}

std::string PostgresInstance::Uri(const std::string& name) {
    std::lock_guard lock(mutex_);
    // The lock is held while createdb runs, so a second thread asking for the same name gets its
    // URI only after that command has finished.
    if (created_.insert(name).second) {
        Run({(bin_ / "createdb").string(), "-h", "127.0.0.1", "-p", std::to_string(port_), "-U", "orbisto", name});
    }
    return "postgresql://orbisto@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

}  // namespace orbisto::testing

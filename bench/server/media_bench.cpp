// The media path side by side with nginx: the same files, the same two cores for both servers, one
// run. A large file end to end, 16 KiB random ranges of it, and a tiny file at many keep-alive clients.
//
// Usage: orbisto_bench_server_media --server PATH [--seconds S] [--size-mb N] [--rounds N] [--clients N]
//                                   [--server-cores FIRST]
// (--clients: the keep-alive clients of the tiny-file workload, 200 by default; --server-cores: the first
// of the two cores both servers share, by default the first two this process may use; the clients get
// the rest of the allowed cores)
// orbisto-server runs as a child process on a fresh data directory; nginx serves that directory's
// media folder with the repository's own front configuration (deploy/nginx/orbisto.conf).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_socket.h"
#include "support/nginx_front.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int Connect(int port) {
    return orbisto::bench::ConnectFrom(port, nullptr, 5000);
}

// What became of a request: its body's size, or one of these.
constexpr long long kFailed = -1;
constexpr long long kClosed = -2;  // the server had closed the keep-alive connection before the request

// One request on a keep-alive connection; the body is read and dropped.
long long Fetch(int fd, const std::string& request, std::vector<char>& buffer) {
    if (!orbisto::bench::SendAll(fd, request)) return kClosed;
    std::string head;
    std::size_t end = std::string::npos;
    long long extra = 0;
    while (end == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return head.empty() ? kClosed : kFailed;
        head.append(buffer.data(), static_cast<std::size_t>(n));
        end = head.find("\r\n\r\n");
        // The first read may bring much of the body along; only headers that never end fail.
        if (end == std::string::npos && head.size() > 64 * 1024) return kFailed;
    }
    extra = static_cast<long long>(head.size() - end - 4);
    std::string lower = head.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    const int status = std::atoi(head.c_str() + 9);
    const std::size_t at = lower.find("content-length:");
    if ((status != 200 && status != 206) || at == std::string::npos) return kFailed;
    const long long length = std::atoll(lower.c_str() + at + 15);
    for (long long got = extra; got < length;) {
        const ssize_t n = ::recv(fd, buffer.data(), std::min<long long>(static_cast<long long>(buffer.size()), length - got), 0);
        if (n <= 0) return kFailed;
        got += n;
    }
    return length;
}

struct Result {
    double requests_per_second = 0;
    double megabytes_per_second = 0;
    long failed = 0;
    long reconnects = 0;  // keep-alive connections the server closed between requests
    long requests = 0;
    double megabytes = 0;
    double cpu_seconds = 0;  // used by the server's processes meanwhile
};

// The processes holding the listening socket of 127.0.0.1:`port` (a server's master and workers).
std::vector<pid_t> ListeningOn(int port) {
    std::vector<pid_t> pids;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    std::string inode;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted) inode = node;
    }
    if (inode.empty()) return pids;
    const std::string target = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        const std::string name = process.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", ec)) {
            if (fs::read_symlink(fd.path(), ec).string() == target) {
                pids.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
                break;
            }
        }
    }
    return pids;
}

// User and system CPU time the processes have used, in seconds.
double CpuSeconds(const std::vector<pid_t>& pids) {
    double ticks = 0;
    for (const pid_t pid : pids) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The fields after the command name (which may hold spaces) end with ')'.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i) fields >> skip;
        double user = 0;
        double system = 0;
        fields >> user >> system;
        ticks += user + system;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// `clients` keep-alive connections asking back to back for `seconds`; `request` gives each one's next request.
Result Run(int port, int clients, int seconds, const std::function<std::string(std::mt19937&)>& request) {
    const std::vector<pid_t> server = ListeningOn(port);
    const double cpu_before = CpuSeconds(server);
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::atomic<long> reconnects{0};
    std::atomic<long long> bytes{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    const auto end_after = std::chrono::seconds(seconds);
    Clock::time_point start;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::mt19937 random(static_cast<unsigned>(c * 7919 + 1));
            std::vector<char> buffer(256 * 1024);
            while (!go) std::this_thread::yield();
            int fd = -1;
            while (Clock::now() - start < end_after) {
                if (fd < 0) fd = Connect(port);
                const long long got = fd >= 0 ? Fetch(fd, request(random), buffer) : kFailed;
                if (got < 0) {
                    ++(got == kClosed ? reconnects : failed);
                    if (fd >= 0) ::close(fd);
                    fd = -1;
                    continue;
                }
                ++done;
                bytes += got;
            }
            if (fd >= 0) ::close(fd);
        });
    }
    start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    Result result;
    result.requests_per_second = static_cast<double>(done) / elapsed;
    result.megabytes_per_second = static_cast<double>(bytes) / 1e6 / elapsed;
    result.failed = failed;
    result.reconnects = reconnects;
    result.requests = done;
    result.megabytes = static_cast<double>(bytes) / 1e6;
    result.cpu_seconds = CpuSeconds(server) - cpu_before;
    return result;
}

pid_t Spawn(const std::vector<std::string>& args) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // A session of its own, as nginx makes itself when it becomes a daemon: with the scheduler's
    // autogroups, a process shares its CPU weight with its session, and the bench's client threads
    // would otherwise take most of the server's share on a loaded machine.
    ::setsid();
    std::FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    null = std::freopen("/dev/null", "w", stderr);
    (void)null;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
}

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The cores this process may run on (a taskset around the bench narrows them).
std::vector<int> AllowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cores;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    }
    return cores;
}

void PinTo(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv) {
    std::string server;
    int seconds = 5;
    int size_mb = 200;
    int rounds = 2;
    int many = 200;
    int first_server_core = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (key == "--server") server = argv[i + 1];
        else if (key == "--seconds") seconds = std::clamp(value, 1, 60);
        else if (key == "--size-mb") size_mb = std::clamp(value, 1, 2048);
        else if (key == "--rounds") rounds = std::clamp(value, 1, 10);
        else if (key == "--clients") many = std::clamp(value, 1, 2000);
        else if (key == "--server-cores") first_server_core = std::clamp(value, 0, CPU_SETSIZE - 2);
    }
    if (server.empty() || !fs::exists(server)) {
        std::fprintf(stderr, "usage: %s --server PATH-TO-orbisto-server [--seconds S] [--size-mb N] [--rounds N]\n",
                     argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path dir = fs::temp_directory_path() / ("orbisto-media-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path data = dir / "data";
    {
        const pid_t init = Spawn({server, "init", "--data-dir", data.string()});
        int status = 0;
        ::waitpid(init, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "init failed\n");
            return 1;
        }
    }
    const std::uint64_t big_size = static_cast<std::uint64_t>(size_mb) << 20;
    {
        std::ofstream big(data / "media" / "big.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        std::mt19937 random(7);
        for (auto& c : block) c = static_cast<char>(random());
        for (int i = 0; i < size_mb; ++i) big.write(block.data(), static_cast<std::streamsize>(block.size()));
        std::ofstream(data / "media" / "tiny.bin", std::ios::binary) << std::string(1024, 't');
    }

    // Both servers on the same two cores, the clients on the others (when there are enough others).
    const std::vector<int> allowed = AllowedCores();
    std::vector<int> server_cores;
    std::vector<int> client_cores;
    for (int c : allowed) {
        const bool for_servers = first_server_core < 0 ? server_cores.size() < 2
                                                        : (c == first_server_core || c == first_server_core + 1);
        (for_servers ? server_cores : client_cores).push_back(c);
    }
    const bool pinned = server_cores.size() == 2 && client_cores.size() >= 4;
    if (pinned) PinTo(server_cores);
    const int ours = FreePort();
    const pid_t pid = Spawn({server, "serve", "--data-dir", data.string(), "--port", std::to_string(ours), "--quiet",
                             "--threads", "2"});
    const int front = FreePort();
    orbisto::testing::NginxFront nginx(front, data / "media", {ours}, ours, /*worker_processes=*/2);
    if (pinned) PinTo(client_cores);
    if (!orbisto::testing::WaitUntilAnswers(ours, 10) || !nginx.ok()) {
        std::fprintf(stderr, "a server did not come up: %s\n", nginx.log().c_str());
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return 1;
    }

    struct Workload {
        const char* name;
        int clients;
        std::function<std::string(std::mt19937&)> request;
        bool by_bytes;
    };
    const std::uint64_t range = 16 * 1024;
    const std::vector<Workload> workloads = {
        {"large file end to end, 4 clients", 4,
         [](std::mt19937&) { return std::string("GET /media/big.bin HTTP/1.1\r\nHost: b\r\n\r\n"); }, true},
        {"16 KiB random ranges, 32 clients", 32,
         [&](std::mt19937& random) {
             const std::uint64_t first = std::uniform_int_distribution<std::uint64_t>(0, big_size - range)(random);
             return "GET /media/big.bin HTTP/1.1\r\nHost: b\r\nRange: bytes=" + std::to_string(first) + "-" +
                    std::to_string(first + range - 1) + "\r\n\r\n";
         },
         false},
        {"1 KiB file, many keep-alive clients", many,
         [](std::mt19937&) { return std::string("GET /media/tiny.bin HTTP/1.1\r\nHost: b\r\n\r\n"); }, false},
    };
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) < 1) load[0] = -1;
    const std::string where = pinned ? "pinned to cores " + std::to_string(server_cores[0]) + "," +
                                           std::to_string(server_cores[1]) + ", clients on " +
                                           std::to_string(client_cores.size()) + " other cores"
                                     : std::string("not pinned");
    std::printf("server: %s; %d MiB file; %d s per run, %d rounds alternating; servers %s; load average %.1f\n\n",
                server.c_str(), size_mb, seconds, rounds, where.c_str(), load[0]);
    // Rates depend on how much of the two cores the servers get on a shared machine; the CPU each
    // uses for the same work does not, and is the steadier comparison there.
    std::printf("| workload | orbisto-server | nginx | ratio | ratio per round, min-max | CPU per unit, ours / nginx "
                "| nginx CPU / ours | failed (ours / nginx) | closed between requests (ours / nginx) |\n"
                "|---|---|---|---|---|---|---|---|---|\n");
    for (const Workload& w : workloads) {
        double mine = 0;
        double theirs = 0;
        double lowest = 0;
        double highest = 0;
        Result mine_total;
        Result their_total;
        for (int r = 0; r < rounds; ++r) {
            // Who goes first alternates, so that a change in the machine's load falls on both alike.
            Result a;
            Result b;
            if (r % 2 == 0) {
                a = Run(ours, w.clients, seconds, w.request);
                b = Run(front, w.clients, seconds, w.request);
            } else {
                b = Run(front, w.clients, seconds, w.request);
                a = Run(ours, w.clients, seconds, w.request);
            }
            const double x = w.by_bytes ? a.megabytes_per_second : a.requests_per_second;
            const double y = w.by_bytes ? b.megabytes_per_second : b.requests_per_second;
            const double ratio = y > 0 ? x / y : 0.0;
            lowest = r == 0 ? ratio : std::min(lowest, ratio);
            highest = r == 0 ? ratio : std::max(highest, ratio);
            mine += x;
            theirs += y;
            mine_total.failed += a.failed;
            their_total.failed += b.failed;
            mine_total.reconnects += a.reconnects;
            their_total.reconnects += b.reconnects;
            for (auto [total, one] : {std::pair{&mine_total, &a}, std::pair{&their_total, &b}}) {
                total->requests += one->requests;
                total->megabytes += one->megabytes;
                total->cpu_seconds += one->cpu_seconds;
            }
        }
        const char* unit = w.by_bytes ? "MB/s" : "req/s";
        // Microseconds of CPU per request, or per MB for the large file.
        auto per_unit = [&](const Result& r) {
            const double units = w.by_bytes ? r.megabytes : static_cast<double>(r.requests);
            return units > 0 ? r.cpu_seconds * 1e6 / units : 0.0;
        };
        const double my_cpu = per_unit(mine_total);
        const double their_cpu = per_unit(their_total);
        std::printf("| %s | %.0f %s | %.0f %s | %.2f | %.2f-%.2f | %.1f / %.1f us per %s | %.2f | %ld / %ld | %ld / %ld |\n",
                    w.name, mine / rounds, unit, theirs / rounds, unit, theirs > 0 ? mine / theirs : 0.0, lowest,
                    highest, my_cpu, their_cpu, w.by_bytes ? "MB" : "request", my_cpu > 0 ? their_cpu / my_cpu : 0.0,
                    mine_total.failed, their_total.failed, mine_total.reconnects, their_total.reconnects);
        std::fflush(stdout);
    }
    if (::getloadavg(load, 3) >= 1) std::printf("\nload average at the end: %.1f\n", load[0]);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(dir);
    return 0;
}

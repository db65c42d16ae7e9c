// orbisto-server under attack and load in one run: idle and slow sockets, endless bodies and headers,
// while normal clients are measured; the server's resident memory is sampled throughout.
//
// Usage: orbisto_bench_server_attack --server PATH [--idle N] [--slow N] [--clients N] [--seconds S]
// The server binary is started as a child process on a fresh data directory, so that any build of
// it (an older one too) can be measured the same way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "attack_round_two.h"
#include "bench_socket.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRequestTimeoutMs = 2000;

// The attackers all come from 127.0.0.1; the measured clients from addresses of their own, as they
// would on a network (the server shares its connections and workers out per address).
int Connect(int port, int timeout_ms, const char* source = "127.0.0.1") {
    return orbisto::bench::ConnectFrom(port, source, timeout_ms);
}

using orbisto::bench::SendAll;

// One GET on an open connection; the status, or 0 on a time-out or a closed connection.
int Exchange(int fd, const std::string& request, std::string& buffer) {
    if (!SendAll(fd, request)) return 0;
    buffer.clear();
    char chunk[8192];
    std::size_t header_end = std::string::npos;
    std::size_t need = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (header_end == std::string::npos) {
            header_end = buffer.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            const std::size_t at = buffer.find("Content-Length: ");
            const std::size_t at_lower = buffer.find("content-length: ");
            const std::size_t found = at != std::string::npos ? at : at_lower;
            const std::size_t length =
                found == std::string::npos ? 0 : std::strtoull(buffer.c_str() + found + 16, nullptr, 10);
            need = header_end + 4 + length;
        }
        if (buffer.size() >= need) break;
    }
    if (buffer.size() < 12) return 0;
    return std::atoi(buffer.c_str() + 9);
}

struct Latencies {
    std::mutex mutex;
    std::vector<double> ms;
    std::atomic<long> ok{0};
    std::atomic<long> failed{0};

    void Add(double value) {
        std::lock_guard lock(mutex);
        ms.push_back(value);
    }
    double Percentile(double p) {
        std::lock_guard lock(mutex);
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
    }
};

// The attackers, all in the background for the whole run.
class Attack {
public:
    Attack(int port, int idle, int slow, int body_attackers, int header_attackers, int stalled_bodies)
        : port_(port), idle_(idle), slow_(slow) {
        threads_.emplace_back([this] { HoldSockets(); });
        threads_.emplace_back([this, stalled_bodies] { StalledBodies(stalled_bodies); });
        for (int i = 0; i < body_attackers; ++i) threads_.emplace_back([this] { EndlessBodies(); });
        for (int i = 0; i < header_attackers; ++i) threads_.emplace_back([this] { EndlessHeaders(); });
    }
    ~Attack() { Stop(); }

    void Stop() {
        stop_ = true;
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    int Open() const { return open_; }
    long Reconnects() const { return reconnects_; }
    double SentMegabytes() const { return static_cast<double>(sent_) / 1e6; }

private:
    // Idle sockets never send; slow ones send one header byte a second. A socket the server closes
    // is opened again, so the count stays up.
    void HoldSockets() {
        std::vector<int> fds(static_cast<std::size_t>(idle_ + slow_), -1);
        auto open = [&](std::size_t i) {
            fds[i] = Connect(port_, 1000);
            if (fds[i] >= 0 && static_cast<int>(i) >= idle_) SendAll(fds[i], "GET / HTTP/1.1\r\nX-Slow: ");
        };
        for (std::size_t i = 0; i < fds.size() && !stop_; ++i) {
            open(i);
            if (fds[i] >= 0) ++open_;
        }
        auto next_drip = Clock::now();
        while (!stop_) {
            int count = 0;
            const bool drip = Clock::now() >= next_drip;
            if (drip) next_drip = Clock::now() + 1s;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                bool alive = fds[i] >= 0;
                if (alive) {
                    pollfd p{fds[i], POLLIN, 0};
                    if (::poll(&p, 1, 0) > 0) {
                        char sink[4096];
                        alive = ::recv(fds[i], sink, sizeof sink, MSG_DONTWAIT) > 0;
                    }
                }
                if (alive && drip && static_cast<int>(i) >= idle_) alive = SendAll(fds[i], "x");
                if (!alive) {
                    if (fds[i] >= 0) ::close(fds[i]);
                    ++reconnects_;
                    open(i);
                }
                if (fds[i] >= 0) ++count;
            }
            open_ = count;
            std::this_thread::sleep_for(50ms);
        }
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }

    // A chunked body that never ends, to the recognition path (where bodies are largest).
    void EndlessBodies() {
        const std::string head =
            "POST /recognize/v1/query HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\nContent-Type: "
            "image/jpeg\r\n\r\n";
        const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
        while (!stop_) {
            const int fd = Connect(port_, 1000);
            if (fd < 0) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            if (SendAll(fd, head)) {
                for (std::size_t sent = 0; sent < (256u << 20) && !stop_; sent += chunk.size()) {
                    if (!SendAll(fd, chunk)) break;
                    sent_ += static_cast<long>(chunk.size());
                }
            }
            ::close(fd);
        }
    }

    // Bodies of the largest size a query may have, sent but for the last byte: each holds its
    // buffer until the server gives up on it.
    void StalledBodies(int count) {
        const std::size_t size = 4u * 1024 * 1024;
        const std::string head =
            "POST /recognize/v1/query HTTP/1.1\r\nHost: s\r\nContent-Type: image/jpeg\r\n"
            "Content-Length: " +
            std::to_string(size) + "\r\n\r\n";
        const std::string body(size - 1, 'z');
        std::vector<int> fds(static_cast<std::size_t>(count), -1);
        while (!stop_) {
            for (int& fd : fds) {
                if (fd >= 0) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 0) == 0) continue;  // still held by the server
                    ::close(fd);
                }
                fd = Connect(port_, 1000);
                if (fd >= 0 && SendAll(fd, head) && SendAll(fd, body)) sent_ += static_cast<long>(size);
                if (stop_) break;
            }
            std::this_thread::sleep_for(100ms);
        }
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    }

    // Header lines without end.
    void EndlessHeaders() {
        const std::string line = "X-Filler: " + std::string(1000, 'y') + "\r\n";
        while (!stop_) {
            const int fd = Connect(port_, 1000);
            if (fd < 0) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            if (SendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n")) {
                for (std::size_t sent = 0; sent < (200u << 20) && !stop_; sent += line.size()) {
                    if (!SendAll(fd, line)) break;
                    sent_ += static_cast<long>(line.size());
                }
            }
            ::close(fd);
        }
    }

    int port_;
    int idle_;
    int slow_;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::atomic<long> reconnects_{0};
    std::atomic<long> sent_{0};
    std::vector<std::thread> threads_;
};

// Resident memory of the server process, sampled every 50 ms.
class MemoryWatch {
public:
    explicit MemoryWatch(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}
    ~MemoryWatch() {
        stop_ = true;
        thread_.join();
    }
    double PeakMegabytes() const { return static_cast<double>(peak_kb_) / 1024.0; }

private:
    void Run() {
        while (!stop_) {
            std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.rfind("VmRSS:", 0) == 0) {
                    const long kb = std::atol(line.c_str() + 6);
                    if (kb > peak_kb_) peak_kb_ = kb;
                }
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_kb_{0};
    std::thread thread_;
};

// Normal requests, each on a new connection, from a few clients; their latency.
void Probe(int port, int clients, std::chrono::seconds duration, Latencies& out) {
    const std::string request = "GET /api/config.php HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n";
    std::vector<std::thread> threads;
    const auto end = Clock::now() + duration;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            std::string buffer;
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                const int fd = Connect(port, kRequestTimeoutMs, "127.0.0.2");
                const int status = fd >= 0 ? Exchange(fd, request, buffer) : 0;
                if (fd >= 0) ::close(fd);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (status == 200) {
                    ++out.ok;
                    out.Add(ms);
                } else {
                    ++out.failed;
                    out.Add(std::max(ms, static_cast<double>(kRequestTimeoutMs)));
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    for (auto& t : threads) t.join();
}

// Keep-alive clients sending requests back to back; their throughput and latency.
void Load(int port, int clients, std::chrono::seconds duration, Latencies& out, double* seconds) {
    const std::string request = "GET /api/get_marker_data.php?id=unknown HTTP/1.1\r\nHost: l\r\n\r\n";
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    const auto start = Clock::now();
    const auto end = start + duration;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            std::string buffer;
            std::vector<double> mine;
            int fd = -1;
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                if (fd < 0) fd = Connect(port, kRequestTimeoutMs, "127.0.0.3");
                const int status = fd >= 0 ? Exchange(fd, request, buffer) : 0;
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (status == 200) {
                    ++out.ok;
                    mine.push_back(ms);
                } else {
                    ++out.failed;
                    mine.push_back(std::max(ms, static_cast<double>(kRequestTimeoutMs)));
                    if (fd >= 0) ::close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) ::close(fd);
            std::lock_guard lock(out.mutex);
            out.ms.insert(out.ms.end(), mine.begin(), mine.end());
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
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

pid_t Spawn(const std::vector<std::string>& args, bool quiet_output) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (quiet_output) {
        std::FILE* null = std::freopen("/dev/null", "w", stdout);
        (void)null;
        null = std::freopen("/dev/null", "w", stderr);
        (void)null;
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
}

int RunToEnd(const std::vector<std::string>& args) {
    const pid_t pid = Spawn(args, true);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string server;
    int idle = 500;
    int slow = 500;
    int clients = 200;
    int seconds = 5;
    bool round_two = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--server") server = value;
        else if (key == "--idle") idle = std::atoi(value.c_str());
        else if (key == "--slow") slow = std::atoi(value.c_str());
        else if (key == "--clients") clients = std::atoi(value.c_str());
        else if (key == "--seconds") seconds = std::atoi(value.c_str());
        else if (key == "--round-two") round_two = value != "no";
    }
    if (server.empty() || !fs::exists(server)) {
        std::fprintf(stderr,
                     "usage: %s --server PATH-TO-orbisto-server [--idle N] [--slow N] [--clients N] [--seconds S]\n",
                     argv[0]);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path dir = fs::temp_directory_path() / ("orbisto-attack-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    if (RunToEnd({server, "init", "--data-dir", (dir / "data").string()}) != 0) {
        std::fprintf(stderr, "init failed\n");
        return 1;
    }
    const int port = FreePort();
    const pid_t pid = Spawn(
        {server, "serve", "--data-dir", (dir / "data").string(), "--port", std::to_string(port), "--quiet"}, true);
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
        std::this_thread::sleep_for(50ms);
        const int fd = Connect(port, 500);
        std::string buffer;
        up = fd >= 0 && Exchange(fd, "GET / HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n", buffer) == 200;
        if (fd >= 0) ::close(fd);
    }
    if (!up) {
        std::fprintf(stderr, "the server did not come up\n");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return 1;
    }

    {
        MemoryWatch memory(pid);
        Latencies quiet_load;
        double quiet_seconds = 0;
        Load(port, clients, std::chrono::seconds(seconds), quiet_load, &quiet_seconds);

        Attack attack(port, idle, slow, /*body_attackers=*/4, /*header_attackers=*/2, /*stalled_bodies=*/64);
        std::this_thread::sleep_for(2s);  // the sockets open and the bodies flow
        Latencies probe;
        Probe(port, 8, std::chrono::seconds(seconds), probe);
        const int open_during_probe = attack.Open();
        Latencies load;
        double load_seconds = 0;
        Load(port, clients, std::chrono::seconds(seconds), load, &load_seconds);
        const int open_during_load = attack.Open();
        attack.Stop();

        std::printf("server: %s\n", server.c_str());
        std::printf("quiet: %d keep-alive clients: %.0f req/s, p50 %.1f ms, p99 %.1f ms, failed %ld\n", clients,
                    static_cast<double>(quiet_load.ok) / quiet_seconds, quiet_load.Percentile(0.5),
                    quiet_load.Percentile(0.99), quiet_load.failed.load());
        std::printf(
            "attack: %d idle + %d slow sockets (%d open during the probe, %d during the load, %ld reopened), "
            "4 endless chunked bodies, 2 endless headers, 64 stalled 4 MB bodies (%.0f MB sent)\n",
            idle, slow, open_during_probe, open_during_load, attack.Reconnects(), attack.SentMegabytes());
        std::printf(
            "under attack: normal requests (new connection each): p50 %.1f ms, p99 %.1f ms, ok %ld, failed %ld\n",
            probe.Percentile(0.5), probe.Percentile(0.99), probe.ok.load(), probe.failed.load());
        std::printf("under attack: %d keep-alive clients: %.0f req/s, p50 %.1f ms, p99 %.1f ms, failed %ld\n", clients,
                    static_cast<double>(load.ok) / load_seconds, load.Percentile(0.5), load.Percentile(0.99),
                    load.failed.load());
        std::printf("server peak resident memory: %.0f MB\n", memory.PeakMegabytes());
    }
    if (round_two) {
        std::this_thread::sleep_for(12s);  // the first round's sockets have timed out
        orbisto::bench::RunRoundTwo({server, dir / "data", port, pid});
    }
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(100ms);
        if (i == 99) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    fs::remove_all(dir);
    return 0;
}

// Scripted loopback HTTP peer.
#include "support/scripted_http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace orbisto::testing {

// Serves scripted HTTP answers on a loopback port. The constructor opens the listening socket and
// a wake pipe, then starts the acceptor thread, which gives each client a thread running Serve().
// Serve() reads one request head, records it under mutex_, and sends what the script returns. The
// destructor writes to the pipe to end the waits in poll, and joins the threads before closing the
// descriptors they use.
ScriptedHttpPeer::ScriptedHttpPeer(Script script) : script_(std::move(script)) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("ScriptedHttpPeer: no pipe");
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
        throw std::runtime_error("ScriptedHttpPeer: cannot listen on loopback");
    }
    // The bind used port 0, so the port the kernel chose has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

ScriptedHttpPeer::~ScriptedHttpPeer() {
    // Nobody reads this byte, so the pipe stays readable and the one write wakes the acceptor and
    // every connection waiting in poll.
    const char stop = 1;
    (void)!::write(wakeWrite_, &stop, 1);
    acceptor_.join();
    for (std::thread& t : connections_) t.join();  // only the acceptor adds threads, and it has ended
    ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

std::string ScriptedHttpPeer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

std::vector<std::string> ScriptedHttpPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t ScriptedHttpPeer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

ScriptedHttpPeer::Reply ScriptedHttpPeer::CloseDelimited(const std::string& body) {
    return {"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n" + body, false};
}

ScriptedHttpPeer::Reply ScriptedHttpPeer::Endless(const std::string& chunk) {
    return {"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nConnection: close\r\n\r\n", false, chunk};
}

ScriptedHttpPeer::Reply ScriptedHttpPeer::Silent() {
    return {"", true};
}

void ScriptedHttpPeer::Accept() {
    while (true) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Stopping is checked before accepting, so no new connection thread starts once the wake
        // byte is seen.
        if (fds[1].revents != 0) return;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        connections_.emplace_back([this, client] { Serve(client); });
    }
}

void ScriptedHttpPeer::Serve(int client) {
    std::string head;
    char buffer[4096];
    // The blank line that ends the head may be split between two reads, so the search covers
    // everything received so far. Body bytes that arrive in the same read stay in the recorded
    // text.
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd fds[2] = {{client, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) {
            ::close(client);
            return;
        }
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ::close(client);
            return;
        }
        head.append(buffer, static_cast<size_t>(n));
    }
    {
        // The head is recorded before anything is sent, so a client that has seen part of the
        // answer will find its request in requests(). The lock is released before the script runs.
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
    }
    const Reply reply = script_(head);
    size_t sent = 0;
    while (sent < reply.bytes.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error result instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(client, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    // Bounded, so that a client that never stops reading cannot keep a test running for ever.
    for (std::uint64_t repeated = 0; !reply.repeat.empty() && repeated < (std::uint64_t{4} << 30);) {
        // Continues in the chunk where the last send stopped: with a 1000-byte chunk and 2500
        // bytes sent, the next send starts at 500, so the pattern has no gap.
        const size_t at = static_cast<size_t>(repeated % reply.repeat.size());
        const ssize_t n = ::send(client, reply.repeat.data() + at, reply.repeat.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        repeated += static_cast<std::uint64_t>(n);
    }
    if (reply.holdOpen) {
        pollfd wake{wakeRead_, POLLIN, 0};
        // A negative result is an interrupted wait, which starts again; a readable wake pipe ends
        // it.
        while (::poll(&wake, 1, -1) < 0) {
        }
    }
    ::close(client);
}

}  // namespace orbisto::testing

// Raw loopback listener for start-up tests.
#include "raw_http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace orbisto::testing {

// Serves start-up tests from one background thread that accepts loopback connections, counts them,
// and either closes them or sends the stored response. Answer() can change that response while the
// thread runs; a mutex guards the shared string. The constructor starts the thread last, once the
// socket and port are set.
RawHttpListener::RawHttpListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname() below reads back which one it was.
    addr.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
        throw std::runtime_error("RawHttpListener: cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
}

RawHttpListener::~RawHttpListener() {
    // The flag is set first and the thread joined before the socket is closed, since Loop() still
    // polls that descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void RawHttpListener::Answer(int status, const std::string& reason, const std::string& body) {
    std::lock_guard lock(mutex_);
    response_ = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                "\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + body;
}

void RawHttpListener::Loop() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms timeout brings an idle loop back to the stop flag.
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) {
            continue;
        }
        // Counted before the response is looked at, so dropped connections count too.
        ++connections_;
        std::string response;
        {
            // Copying under the lock keeps Answer() from waiting on a slow client.
            std::lock_guard lock(mutex_);
            response = response_;
        }
        if (!response.empty()) {
            char buffer[4096];
            std::string request;
            // Reads up to the blank line that ends the headers, or until the client closes; a
            // request body is not waited for.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
        }
        ::close(client);
    }
}

}  // namespace orbisto::testing

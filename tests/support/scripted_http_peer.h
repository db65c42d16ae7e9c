// A loopback peer that answers HTTP requests with exact bytes: answers without a length, cut short, or none.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orbisto::testing {

// ScriptedHttpPeer listens on 127.0.0.1 until destruction. Each connection has its own thread: it reads
// the request head, asks the script what to send, sends those bytes and then either closes the connection
// or holds it open without another byte (a peer that went quiet) until the peer is destroyed.
// The script runs on those threads: what it captures must be thread-safe.
class ScriptedHttpPeer {
public:
    struct Reply {
        std::string bytes;      // written as they are: status line, headers and body
        bool holdOpen = false;  // after the bytes, stay silent instead of closing
        std::string repeat;     // after the bytes: sent again and again until the client goes (at most 4 GiB)
    };
    using Script = std::function<Reply(const std::string& requestHead)>;

    explicit ScriptedHttpPeer(Script script);
    ~ScriptedHttpPeer();
    ScriptedHttpPeer(const ScriptedHttpPeer&) = delete;
    ScriptedHttpPeer& operator=(const ScriptedHttpPeer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT/"
    std::string baseUrl() const;
    // Request heads received so far.
    std::vector<std::string> requests() const;
    size_t requestCount() const;

    // A 200 answer whose body ends where the connection closes: no Content-Length, not chunked.
    static Reply CloseDelimited(const std::string& body);
    // A 200 answer without a length whose body never ends (`chunk` for ever, until the client goes).
    static Reply Endless(const std::string& chunk);
    // Accepts and never sends a byte.
    static Reply Silent();

private:
    void Accept();
    void Serve(int client);

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    int wakeRead_ = -1;  // becomes readable when the peer stops
    int wakeWrite_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace orbisto::testing

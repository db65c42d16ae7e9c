// A loopback listener that counts connections and either drops them (the server looks unreachable) or
// answers each with one fixed HTTP response.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace orbisto::testing {

class RawHttpListener {
public:
    RawHttpListener();
    ~RawHttpListener();
    RawHttpListener(const RawHttpListener&) = delete;
    RawHttpListener& operator=(const RawHttpListener&) = delete;

    int port() const { return port_; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int connections() const { return connections_.load(); }
    // While not set, connections are closed without an answer (a network error for the client).
    void Answer(int status, const std::string& reason, const std::string& body);

private:
    void Loop();
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::string response_;
    std::thread thread_;
};

}  // namespace orbisto::testing

// The HTTP back end: content endpoints and the recognition service over one data directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/store/data_dir.h"

// Supports: every request form the app sends (marker content, start-up configuration, media with
// ranges, connectivity probe, link redirect, scan count) and recognition queries, on one port. A few
// network threads serve every connection; recognition runs on a worker pool shared fairly between
// client addresses, and no client can hold the server with idle, slow or oversized requests.
// Lifecycle: Create (opens the store, loads credentials and the recognition index, binds the port)
// -> Start (serves on background threads) -> Stop (stops accepting, finishes requests in flight,
// closes idle connections, joins). The destructor stops a running server. Thread guarantees: Stop(), ReloadIndex() and the
// accessors may be called from any thread; Start() and Stop() once each.
namespace orbisto::server {

struct ServeOptions {
    DataDir data_dir;
    std::string bind = "127.0.0.1";
    int port = 5050;         // 0: any free port (tests)
    std::string public_url;  // base address as clients reach the server; derived from bind/port if empty
    int threads = 8;         // recognition workers
    std::size_t max_remembered_signatures = 200000;  // nonces of the freshness window, all clients together
    std::size_t max_queries_per_client = 16;         // recognition queries waiting or running per client address
    std::size_t max_connections = 4000;              // beyond, new connections are closed at once
    int header_timeout_seconds = 10;                 // to send a request's headers; also the keep-alive idle time
    bool access_log = true;                          // one line per request on the log (method, path, status)
    int media_throttle_kbps = 0;  // media bodies sent at most this fast, kilobits per second; 0: unlimited (tests)
    // Memory all picture decodes of recognition queries may take together (estimated from each
    // picture's header); a query that finds it spent waits a little, then gets 503.
    std::uint64_t decode_budget_bytes = 160ull << 20;
    // Proxies in front (numeric addresses): their requests count against the client they forward for.
    std::vector<std::string> trusted_proxies;
};

class OrbistoServer {
public:
    static std::unique_ptr<OrbistoServer> Create(const ServeOptions& options, std::string* error);
    ~OrbistoServer();
    OrbistoServer(const OrbistoServer&) = delete;
    OrbistoServer& operator=(const OrbistoServer&) = delete;

    bool Start(std::string* error);
    void Stop();

    int Port() const;
    // The base address ending in "/", e.g. "http://127.0.0.1:5050/".
    std::string BaseUrl() const;
    // One line per endpoint: "<name> <path>" with paths relative to the base address.
    std::vector<std::string> EndpointLines() const;

    // Rebuilds the recognition index from the database (markers added or removed meanwhile).
    bool ReloadIndex(std::string* error);
    std::size_t IndexedTargets() const;

private:
    struct Impl;
    explicit OrbistoServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orbisto::server

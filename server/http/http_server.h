// An event-driven HTTP/1.1 server for a route table: a few network threads serve every connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "server/http/http_types.h"

// Supports: keep-alive, bounded resources whatever clients send: a connection limit and a share of it
// per client (excess connections are closed at once; when the table is full, an idle or slow
// connection of the client that holds most goes first), header memory per connection, a deadline for the headers of each
// request and for its body, per-route body caps enforced while reading (declared or chunked), a
// budget for all buffered bodies together and a quota for all spooled ones, a route's admission
// check run on its headers before any body byte is read, a cap on requests per connection, TCP_NODELAY. Handlers
// run on the network threads unless the route offloads them to the fair worker pool. File bodies go
// out with sendfile. Lifecycle: Create (binds the port) -> Start -> Stop (stops accepting, lets
// requests in flight finish, closes the rest). Thread guarantees: Stop() and Port() from any thread.
namespace orbisto::server {

struct HttpServerOptions {
    std::string bind = "127.0.0.1";
    int port = 0;  // 0: any free port
    int network_threads = 4;  // one event loop each; accepted connections are dealt out to them in turn
    int worker_threads = 8;
    std::size_t max_connections = 4000;
    // Connections one client may hold (behind a trusted proxy: the client it forwards for); 0: an
    // eighth of max_connections, at least 16.
    std::size_t max_connections_per_client = 0;
    std::size_t header_memory_bytes = 32 * 1024;  // request line and headers of one request
    std::chrono::seconds header_timeout{10};      // to send a request's headers, from connect or the previous answer
    std::chrono::seconds idle_timeout{30};        // no byte moved either way
    unsigned max_requests_per_connection = 10000;
    std::uint64_t max_buffered_body_bytes = 128ull * 1024 * 1024;  // all bodies held in memory at once
    std::size_t max_jobs_per_client = 4;  // offloaded requests queued or running for one client address
    // Peers (numeric addresses) that are proxies of ours: for their requests the client is the address
    // they appended to X-Forwarded-For (its last entry; earlier entries come from the client and prove
    // nothing).
    std::vector<std::string> trusted_proxies;
    std::size_t max_jobs_total = 512;
    int brief_worker_threads = 4;               // for offloaded routes marked brief
    std::size_t max_brief_jobs_per_client = 256;
    std::filesystem::path spool_dir;             // for spooled bodies (made owner-only at Start); required for spooling routes
    std::uint64_t spool_quota_bytes = 1ull << 30;  // all spooled bodies on disk at once; beyond, 503
    std::chrono::seconds drain_timeout{30};  // Stop() waits this long for requests in flight
    // Called once per answered request (method, path, status); empty: no access log.
    std::function<void(const HttpRequest&, int status)> access_log;
};

class HttpServer {
public:
    static std::unique_ptr<HttpServer> Create(HttpServerOptions options, HttpRouter router, std::string* error);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    bool Start(std::string* error);
    void Stop();
    int Port() const;

    struct Impl;

private:
    explicit HttpServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orbisto::server

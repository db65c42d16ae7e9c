// An event-driven HTTP/1.1 server for a route table: a few network threads serve every connection.
#include "server/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "server/http/fair_work_queue.h"
#include "server/common/log.h"
#include "server/http/request_policy.h"

namespace orbisto::server {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// What the server knows of one connection; lives from its accept to its close.
struct Connection {
    int fd = -1;
    std::string peer;    // the socket's peer address, set at accept and never changed
    bool via_proxy = false;  // the peer is a trusted proxy: the client may change per request
    std::string client;  // the peer, or the client a trusted proxy forwards for (guarded by connections_mutex)
    bool shed = false;   // being closed by us, no longer counted (guarded by connections_mutex)
    std::atomic<bool> busy{false};             // a request's headers are in: not idle
    std::atomic<std::int64_t> deadline_ms{0};  // 0: no deadline (an answer is being made or sent)
    unsigned requests = 0;                     // touched only by the connection's network thread
};

enum class Stage { Headers, Admitting, Admitted, Body, Discard, Working, Ready, Answered };

// A refused request's remaining body is read and dropped up to this much, so that the client sees the
// answer rather than a reset connection; a longer body is cut off by closing the connection.
constexpr std::uint64_t kLingerBytes = 8ull * 1024 * 1024;

// One request on a connection, from its request line to the end of its answer.
struct Exchange {
    MHD_Connection* connection = nullptr;
    Connection* conn = nullptr;
    HttpRequest request;
    const HttpRoute* route = nullptr;
    Stage stage = Stage::Headers;
    bool counted = false;         // part of the requests in flight
    std::uint64_t buffered = 0;   // body bytes held in memory, from the shared budget
    std::uint64_t discarded = 0;  // body bytes dropped after a refusal
    std::uint64_t declared = 0;   // the Content-Length, when there is one (at most the cap)
    std::uint64_t spooled = 0;    // body bytes on disk, from the shared quota
    std::int64_t body_started_ms = 0;
    std::optional<HttpResponse> refusal;  // the admission check's answer
    UniqueFd spool;
    HttpResponse response;
};

// File bodies up to this size are read into the answer rather than sent with sendfile after it.
constexpr std::uint64_t kSmallFileBytes = 64 * 1024;

// The whole of a small file body, read with pread; false (and nothing changed) on a short read.
bool ReadSmallFile(const HttpResponse::FileBody& file, std::string* out) {
    std::string bytes(static_cast<std::size_t>(file.length), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(file.fd.Get(), bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(file.offset + done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    *out = std::move(bytes);
    return true;
}

// A response over `body` without a copy; the response keeps the body alive until the library lets it go.
MHD_Response* ResponseOver(std::shared_ptr<const std::string> body) {
    auto owner = std::make_unique<std::shared_ptr<const std::string>>(std::move(body));
    const std::string& bytes = **owner;
    MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
        bytes.size(), const_cast<char*>(bytes.data()),
        [](void* cls) { delete static_cast<std::shared_ptr<const std::string>*>(cls); }, owner.get());
    if (r != nullptr) (void)owner.release();
    return r;
}

// A file body paced to a rate: the network thread is never blocked; the connection sleeps instead.
struct PacedBody {
    HttpServer::Impl* server = nullptr;
    MHD_Connection* connection = nullptr;
    UniqueFd fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    double bytes_per_second = 0;
    Clock::time_point start = Clock::now();
};

// The address a trusted proxy appended to X-Forwarded-For (the last entry), when it is a numeric address.
std::optional<std::string> ForwardedClient(std::string_view header) {
    const auto comma = header.rfind(',');
    std::string_view last = comma == std::string_view::npos ? header : header.substr(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    if (last.empty() || last.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string text(last);
    unsigned char parsed[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text.c_str(), parsed) != 1 && inet_pton(AF_INET6, text.c_str(), parsed) != 1) {
        return std::nullopt;
    }
    return text;
}

// The peer's address of a socket, numeric text; empty when unknown.
std::string PeerOf(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
    }
    return text;
}

std::string AddressText(const sockaddr* addr) {
    if (addr == nullptr) return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
    } else if (addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
    }
    return text;
}

UniqueFd Listen(const std::string& host, int port, int* bound_port, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        *error = "cannot resolve the address " + host;
        return UniqueFd();
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!fd.Valid()) continue;
        const int on = 1;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.Get(), SOMAXCONN) != 0) continue;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&local), &length);
        *bound_port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                                  : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        return fd;
    }
    *error = "cannot listen on " + host + ":" + service + ": " + std::strerror(errno);
    return UniqueFd();
}

}  // namespace

struct HttpServer::Impl {
    HttpServerOptions options;
    HttpRouter router;
    UniqueFd listen_fd;
    int port = 0;
    // One library event loop per network thread; connections are accepted here and dealt out in turn,
    // so that each thread gets an even share (the library's own pool lets one thread take a crowd).
    std::vector<MHD_Daemon*> daemons;
    std::thread acceptor;
    std::atomic<bool> accepting{false};
    void Accept();
    void StopDaemons();
    std::unique_ptr<FairWorkQueue> workers;
    std::unique_ptr<FairWorkQueue> brief_workers;
    FairWorkQueue& PoolOf(const HttpRoute& route) { return route.brief ? *brief_workers : *workers; }

    std::atomic<std::int64_t> in_flight{0};
    std::atomic<std::uint64_t> buffered{0};
    std::atomic<std::uint64_t> spooled{0};
    std::atomic<bool> stopping{false};

    std::mutex connections_mutex;
    std::unordered_set<Connection*> connections;
    std::unordered_map<std::string, std::size_t> held;  // counted connections per client
    std::size_t counted_connections = 0;
    std::size_t per_client_limit = 16;

    bool IsTrustedProxy(std::string_view address) const {
        return std::find(options.trusted_proxies.begin(), options.trusted_proxies.end(), address) !=
               options.trusted_proxies.end();
    }
    // All under connections_mutex. Closing is shutting the socket down: the network thread sees the end
    // of the stream and closes it itself; the fd stays ours to touch until the close notification.
    void Shed(Connection* c);
    void Uncount(Connection* c);
    // A new connection: counted, or shed at once when its client holds its share; on a full table an
    // idle connection of the client that holds most makes room, if that client holds more than this one.
    void Admit(Connection* c);
    // The connection now serves another client (a proxy forwards for it); false when that client
    // already holds its share.
    bool Reassign(Connection* c, const std::string& client);

    // Deadlines: one thread closes connections that are late with their headers or body.
    std::mutex reaper_mutex;
    std::condition_variable reaper_wake;
    bool reaper_stop = false;
    std::thread reaper;

    // Paced bodies: connections asleep until the time their next bytes are due.
    std::mutex pacer_mutex;
    std::condition_variable pacer_wake;
    std::multimap<Clock::time_point, MHD_Connection*> pacer_due;
    bool pacer_stop = false;
    std::thread pacer;

    void Reap();
    void Pace();
    void WakeAt(Clock::time_point due, MHD_Connection* connection);

    MHD_Result Access(Exchange& ex, const char* method, const char* upload, std::size_t* upload_size);
    MHD_Result BeginRequest(Exchange& ex, const char* method);
    MHD_Result OpenBody(Exchange& ex);
    // Refuses with `status` before the body: at once and closing for a long or unknown body, after
    // reading and dropping a short one.
    MHD_Result RefuseBeforeBody(Exchange& ex, HttpResponse response);
    MHD_Result ReadBody(Exchange& ex, const char* data, std::size_t size);
    MHD_Result Dispatch(Exchange& ex);
    MHD_Result Answer(Exchange& ex, HttpResponse response);
    // The refusal is answered once the rest of the body is dropped.
    void Refuse(Exchange& ex, int status, std::string_view reason) {
        ex.response = router.Error(ex.request, status, reason);
        ex.stage = Stage::Discard;
    }
    void Finish(Exchange* ex);

    static ssize_t ReadPaced(void* cls, std::uint64_t pos, char* buf, std::size_t max);
};

void HttpServer::Impl::Uncount(Connection* c) {
    if (c->shed) return;
    c->shed = true;
    --counted_connections;
    if (auto it = held.find(c->client); it != held.end() && --it->second == 0) held.erase(it);
}

void HttpServer::Impl::Shed(Connection* c) {
    if (c->shed) return;
    Uncount(c);
    if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
}

void HttpServer::Impl::Admit(Connection* c) {
    connections.insert(c);
    const std::size_t mine = held.contains(c->client) ? held[c->client] : 0;
    // A proxy of ours carries many clients: its connections are shared out per request instead.
    if (mine >= per_client_limit && !IsTrustedProxy(c->client)) {
        c->shed = true;
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
        return;
    }
    if (counted_connections >= options.max_connections) {
        const auto top = std::max_element(held.begin(), held.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
        Connection* victim = nullptr;
        if (top != held.end() && top->second > mine + 1) {
            for (Connection* other : connections) {
                if (!other->shed && !other->busy && other->client == top->first) {
                    victim = other;
                    break;
                }
            }
        }
        if (victim == nullptr) {
            c->shed = true;
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
            return;
        }
        Shed(victim);
    }
    ++counted_connections;
    ++held[c->client];
}

bool HttpServer::Impl::Reassign(Connection* c, const std::string& client) {
    if (c->shed || c->client == client) return true;
    if (held.contains(client) && held[client] >= per_client_limit) return false;
    if (auto it = held.find(c->client); it != held.end() && --it->second == 0) held.erase(it);
    c->client = client;
    ++held[client];
    return true;
}

void HttpServer::Impl::Accept() {
    std::size_t next = 0;
    while (accepting) {
        pollfd ready{listen_fd.Get(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        for (;;) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(listen_fd.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors: the pending connections wait in the backlog a moment.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                break;
            }
            // The library takes the socket, and closes it itself when it cannot serve it.
            MHD_add_connection(daemons[next], fd, reinterpret_cast<const sockaddr*>(&peer), length);
            next = (next + 1) % daemons.size();
        }
    }
}

void HttpServer::Impl::StopDaemons() {
    for (MHD_Daemon* d : daemons) MHD_stop_daemon(d);
    daemons.clear();
}

void HttpServer::Impl::Reap() {
    std::unique_lock lock(reaper_mutex);
    while (!reaper_stop) {
        reaper_wake.wait_for(lock, std::chrono::milliseconds(200));
        const std::int64_t now = NowMs();
        std::lock_guard guard(connections_mutex);
        for (Connection* c : connections) {
            std::int64_t deadline = c->deadline_ms.load();
            if (deadline != 0 && now > deadline && c->deadline_ms.compare_exchange_strong(deadline, 0)) {
                if (c->shed) {
                    ::shutdown(c->fd, SHUT_RDWR);
                } else {
                    Shed(c);
                }
            }
        }
    }
}

void HttpServer::Impl::WakeAt(Clock::time_point due, MHD_Connection* connection) {
    {
        std::lock_guard lock(pacer_mutex);
        pacer_due.emplace(due, connection);
    }
    pacer_wake.notify_one();
}

void HttpServer::Impl::Pace() {
    std::unique_lock lock(pacer_mutex);
    for (;;) {
        if (pacer_due.empty()) {
            if (pacer_stop) return;
            pacer_wake.wait(lock);
            continue;
        }
        const auto due = pacer_due.begin()->first;
        if (!pacer_stop && Clock::now() < due) {
            pacer_wake.wait_until(lock, due);
            continue;
        }
        MHD_Connection* connection = pacer_due.begin()->second;
        pacer_due.erase(pacer_due.begin());
        MHD_resume_connection(connection);
    }
}

ssize_t HttpServer::Impl::ReadPaced(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
    auto& body = *static_cast<PacedBody*>(cls);
    if (pos >= body.length) return MHD_CONTENT_READER_END_OF_STREAM;
    const auto due = body.start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(pos) / body.bytes_per_second));
    if (!body.server->stopping && Clock::now() < due) {
        MHD_suspend_connection(body.connection);
        body.server->WakeAt(due, body.connection);
        return 0;
    }
    const auto step = std::clamp<std::size_t>(static_cast<std::size_t>(body.bytes_per_second / 20), 256, 64 * 1024);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({max, step, body.length - pos}));
    const ssize_t got = ::pread(body.fd.Get(), buf, want, static_cast<off_t>(body.offset + pos));
    return got > 0 ? got : MHD_CONTENT_READER_END_WITH_ERROR;
}

MHD_Result HttpServer::Impl::Answer(Exchange& ex, HttpResponse response) {
    MHD_Response* r = nullptr;
    if (response.file && response.file->bytes_per_second > 0) {
        auto paced = std::make_unique<PacedBody>();
        paced->server = this;
        paced->connection = ex.connection;
        paced->fd = std::move(response.file->fd);
        paced->offset = response.file->offset;
        paced->length = response.file->length;
        paced->bytes_per_second = response.file->bytes_per_second;
        r = MHD_create_response_from_callback(paced->length, 64 * 1024, &Impl::ReadPaced, paced.get(),
                                              [](void* cls) { delete static_cast<PacedBody*>(cls); });
        if (r != nullptr) paced.release();
    } else if (response.file && response.file->length <= kSmallFileBytes &&
               ReadSmallFile(*response.file, &response.body)) {
        // Read at once, so that the headers and the body leave in one write: one segment, one wake-up
        // of the client, instead of the headers and then the body.
        r = ResponseOver(std::make_shared<const std::string>(std::move(response.body)));
    } else if (response.file) {
        // The response owns the descriptor from here and sends it with sendfile.
        const int fd = response.file->fd.Release();
        r = MHD_create_response_from_fd_at_offset64(response.file->length, fd, response.file->offset);
        if (r == nullptr) ::close(fd);
    } else if (response.shared_body) {
        r = ResponseOver(std::move(response.shared_body));
    } else {
        r = MHD_create_response_from_buffer(response.body.size(), response.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (r == nullptr) return MHD_NO;
    if (!response.content_type.empty()) MHD_add_response_header(r, "Content-Type", response.content_type.c_str());
    for (const HttpHeader& h : response.headers) MHD_add_response_header(r, h.name.c_str(), h.value.c_str());
    if (ex.conn != nullptr && ex.conn->requests >= options.max_requests_per_connection) {
        MHD_add_response_header(r, "Connection", "close");
    }
    const MHD_Result queued = MHD_queue_response(ex.connection, static_cast<unsigned>(response.status), r);
    MHD_destroy_response(r);
    if (options.access_log) options.access_log(ex.request, response.status);
    return queued;
}

MHD_Result HttpServer::Impl::BeginRequest(Exchange& ex, const char* method) {
    HttpRequest& req = ex.request;
    req.method = method != nullptr ? method : "";
    MHD_get_connection_values(
        ex.connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
            static_cast<HttpRequest*>(cls)->headers.push_back(
                {key != nullptr ? key : "", value != nullptr ? value : ""});
            return MHD_YES;
        },
        &req);
    if (ex.conn != nullptr && !ex.conn->peer.empty()) {
        req.client_address = ex.conn->peer;
    } else if (const auto* info = MHD_get_connection_info(ex.connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
        req.client_address = AddressText(info->client_addr);
    }
    // The proxy appends the peer it saw to the last X-Forwarded-For line (or adds a line): everything
    // before that entry was written by the client and proves nothing.
    if (IsTrustedProxy(req.client_address)) {
        if (auto forwarded = ForwardedClient(req.LastHeader("X-Forwarded-For"))) req.client_address = std::move(*forwarded);
    }
    ex.counted = true;
    ++in_flight;
    if (ex.conn != nullptr) {
        ++ex.conn->requests;
        ex.conn->busy = true;
        bool within_share = true;
        // Only a proxy's connection changes clients; any other's client is its peer, as counted at accept.
        if (ex.conn->via_proxy) {
            std::lock_guard lock(connections_mutex);
            within_share = Reassign(ex.conn, req.client_address);
        }
        if (!within_share) {
            return RefuseBeforeBody(ex, router.Error(req, 503, "too many connections from one client"));
        }
    }

    const std::string_view raw = std::string_view(req.target).substr(0, req.target.find_first_of("?#"));
    const auto decoded = PercentDecode(raw);
    if (!decoded) {
        Refuse(ex, 400, "the request path is malformed");
        return MHD_YES;
    }
    req.path = *decoded;
    int status = 404;
    ex.route = router.Find(req.method, req.path, &status);
    if (ex.route == nullptr) {
        Refuse(ex, status, status == 405 ? "method not allowed" : "not found");
        return MHD_YES;
    }
    if (ex.route->prefix) req.path_tail = req.path.substr(ex.route->path.size());
    if (!ex.route->admit) return OpenBody(ex);
    auto check = [this](Exchange& e) {
        try {
            e.refusal = e.route->admit(e.request);
            e.request.admitted = !e.refusal.has_value();
        } catch (const std::exception& failure) {
            LogError("admitting " + PrintableForLog(e.request.path) + " failed: " + failure.what());
            e.refusal = router.Error(e.request, 500, "internal error");
        }
    };
    if (!ex.route->offload) {
        check(ex);
        return OpenBody(ex);
    }
    // The check may wait on the database: it runs on the worker pool while the connection sleeps, and
    // no byte of the body is read meanwhile.
    if (ex.conn != nullptr) ex.conn->deadline_ms = 0;
    ex.stage = Stage::Admitting;
    MHD_suspend_connection(ex.connection);
    Exchange* job_ex = &ex;
    const bool queued = PoolOf(*ex.route).Submit(
        req.client_address,
        [job_ex, check] {
            check(*job_ex);
            job_ex->stage = Stage::Admitted;
        },
        [job_ex] { MHD_resume_connection(job_ex->connection); });
    if (!queued) {
        ex.refusal = router.Error(req, 429, "too many requests, try again later");
        ex.stage = Stage::Admitted;
        MHD_resume_connection(ex.connection);
    }
    return MHD_YES;
}

MHD_Result HttpServer::Impl::RefuseBeforeBody(Exchange& ex, HttpResponse response) {
    ex.response = std::move(response);
    const std::string_view length = ex.request.Header("Content-Length");
    const bool chunked = !ex.request.Header("Transfer-Encoding").empty();
    const std::uint64_t declared = length.empty() ? 0 : std::strtoull(std::string(length).c_str(), nullptr, 10);
    if (chunked || declared > kLingerBytes) {
        ex.stage = Stage::Answered;
        return Answer(ex, std::move(ex.response));
    }
    ex.stage = Stage::Discard;
    return MHD_YES;
}

MHD_Result HttpServer::Impl::OpenBody(Exchange& ex) {
    HttpRequest& req = ex.request;
    if (ex.refusal) return RefuseBeforeBody(ex, std::move(*std::exchange(ex.refusal, std::nullopt)));
    // A declared length over the cap is refused before a byte of the body is read.
    const std::string_view length = req.Header("Content-Length");
    if (!length.empty()) ex.declared = std::strtoull(std::string(length).c_str(), nullptr, 10);
    if (ex.declared > ex.route->max_body_bytes) {
        return RefuseBeforeBody(ex, router.Error(req, 413, "the request body is too large"));
    }
    if (ex.route->spool_body_to_file) {
        if (options.spool_dir.empty() || spooled.load() + ex.declared > options.spool_quota_bytes) {
            if (options.spool_dir.empty()) LogError("a route spools its bodies but the server has no spool folder");
            return RefuseBeforeBody(ex, router.Error(req, 503, "the server cannot take the body now"));
        }
        std::string pattern = (options.spool_dir / "body-XXXXXX").string();
        ex.spool = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!ex.spool.Valid()) {
            LogError("cannot create a file for a request body: " + std::string(std::strerror(errno)));
            return RefuseBeforeBody(ex, router.Error(req, 503, "the server cannot take the body now"));
        }
        req.body_file = pattern;
    }
    ex.body_started_ms = NowMs();
    if (ex.conn != nullptr) ex.conn->deadline_ms = ex.body_started_ms + ex.route->body_timeout.count() * 1000;
    ex.stage = Stage::Body;
    return MHD_YES;
}

MHD_Result HttpServer::Impl::ReadBody(Exchange& ex, const char* data, std::size_t size) {
    if (ex.request.body_size + size > ex.route->max_body_bytes) {
        // Only a body without a declared length gets here (or one longer than declared): it may be
        // endless, so the refusal goes out at once and the connection closes after it.
        Refuse(ex, 413, "the request body is too large");
        ex.stage = Stage::Answered;
        return Answer(ex, std::move(ex.response));
    }
    ex.request.body_size += size;
    if (ex.route->min_body_bytes_per_second > 0 && ex.conn != nullptr) {
        // The deadline moves with what has arrived: a client keeping the rate is never cut.
        const auto earned = static_cast<std::int64_t>(ex.request.body_size * 1000 / ex.route->min_body_bytes_per_second);
        ex.conn->deadline_ms = ex.body_started_ms + ex.route->body_timeout.count() * 1000 + earned;
    }
    if (ex.spool.Valid()) {
        if (spooled.fetch_add(size) + size > options.spool_quota_bytes) {
            spooled -= size;
            LogError("the spool folder is full; a request body was refused");
            Refuse(ex, 503, "the server cannot take the body now");
            ex.stage = Stage::Answered;
            return Answer(ex, std::move(ex.response));
        }
        ex.spooled += size;
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::write(ex.spool.Get(), data + done, size - done);
            if (n <= 0) {
                LogError("cannot store a request body: " + std::string(std::strerror(errno)));
                Refuse(ex, 503, "the server cannot take the body now");
                ex.stage = Stage::Answered;
                return Answer(ex, std::move(ex.response));
            }
            done += static_cast<std::size_t>(n);
        }
        return MHD_YES;
    }
    // The budget counts what the buffer really holds: its capacity, which grows ahead of its size.
    std::string& body = ex.request.body;
    if (body.capacity() < body.size() + size) {
        // A declared body gets its buffer at once, the right size; a chunked one grows by doubling.
        const std::size_t want =
            ex.declared > 0 ? ex.declared : std::min<std::size_t>(body.capacity() * 2, ex.route->max_body_bytes);
        body.reserve(std::max(body.size() + size, want));
    }
    const std::uint64_t grown = body.capacity() - ex.buffered;
    if (buffered.fetch_add(grown) + grown > options.max_buffered_body_bytes) {
        buffered -= grown;
        std::string().swap(body);
        buffered -= ex.buffered;
        ex.buffered = 0;
        Refuse(ex, 503, "the server is busy, try again later");
        return MHD_YES;
    }
    ex.buffered += grown;
    body.append(data, size);
    return MHD_YES;
}

MHD_Result HttpServer::Impl::Dispatch(Exchange& ex) {
    if (ex.conn != nullptr) ex.conn->deadline_ms = 0;
    ex.spool = UniqueFd();
    auto run = [this](Exchange& e) {
        try {
            e.response = e.route->handler(e.request);
        } catch (const std::exception& failure) {
            LogError("request " + PrintableForLog(e.request.path) +
                     " failed with an internal error: " + failure.what());
            e.response = router.Error(e.request, 500, "internal error");
        }
        // The handler has what it needs of a spooled body; the file goes before the answer does, so no
        // client ever sees it outlive its request. (Finish removes it for requests that end earlier.)
        if (!e.request.body_file.empty()) {
            std::error_code ec;
            std::filesystem::remove(e.request.body_file, ec);
            e.request.body_file.clear();
        }
    };
    if (!ex.route->offload) {
        run(ex);
        ex.stage = Stage::Answered;
        return Answer(ex, std::move(ex.response));
    }
    // Suspended first, so that a quick worker's resume always finds the connection asleep.
    ex.stage = Stage::Working;
    MHD_suspend_connection(ex.connection);
    Exchange* job_ex = &ex;
    const bool queued = PoolOf(*ex.route).Submit(
        ex.request.client_address,
        [job_ex, run] {
            run(*job_ex);
            job_ex->stage = Stage::Ready;
        },
        [job_ex] { MHD_resume_connection(job_ex->connection); });
    if (!queued) {
        ex.response = router.Error(ex.request, 429, "too many queries, try again later");
        ex.stage = Stage::Ready;
        MHD_resume_connection(ex.connection);
    }
    return MHD_YES;
}

MHD_Result HttpServer::Impl::Access(Exchange& ex, const char* method, const char* upload, std::size_t* upload_size) {
    switch (ex.stage) {
        case Stage::Headers:
            return BeginRequest(ex, method);
        case Stage::Admitting:
            return MHD_YES;
        case Stage::Admitted: {
            // The library repeats the headers' call after the resume: the body (or its end) comes next.
            const MHD_Result opened = OpenBody(ex);
            if (opened != MHD_YES || *upload_size == 0) return opened;
            return Access(ex, method, upload, upload_size);
        }
        case Stage::Body:
            if (*upload_size > 0) {
                const std::size_t size = std::exchange(*upload_size, 0);
                return ReadBody(ex, upload, size);
            }
            return Dispatch(ex);
        case Stage::Discard:
            if (*upload_size > 0) {
                ex.discarded += std::exchange(*upload_size, 0);
                return ex.discarded > kLingerBytes ? MHD_NO : MHD_YES;
            }
            ex.stage = Stage::Answered;
            return Answer(ex, std::move(ex.response));
        case Stage::Working:
            return MHD_YES;
        case Stage::Ready:
            ex.stage = Stage::Answered;
            return Answer(ex, std::move(ex.response));
        case Stage::Answered:
            *upload_size = 0;
            return MHD_YES;
    }
    return MHD_NO;
}

void HttpServer::Impl::Finish(Exchange* ex) {
    buffered -= ex->buffered;
    spooled -= ex->spooled;
    ex->spool = UniqueFd();
    if (!ex->request.body_file.empty()) {
        std::error_code ec;
        std::filesystem::remove(ex->request.body_file, ec);
    }
    if (ex->conn != nullptr) {
        ex->conn->deadline_ms = NowMs() + options.header_timeout.count() * 1000;
        ex->conn->busy = false;
    }
    if (ex->counted) --in_flight;
    delete ex;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
    Stop();
}

std::unique_ptr<HttpServer> HttpServer::Create(HttpServerOptions options, HttpRouter router, std::string* error) {
    std::string why;
    auto impl = std::make_unique<Impl>();
    impl->listen_fd = Listen(options.bind, options.port, &impl->port, &why);
    if (!impl->listen_fd.Valid()) {
        if (error != nullptr) *error = why;
        return nullptr;
    }
    impl->options = std::move(options);
    impl->router = std::move(router);
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

bool HttpServer::Start(std::string* error) {
    Impl& s = *impl_;
    if (!s.daemons.empty() || s.stopping) {
        if (error != nullptr) *error = "the server is already started";
        return false;
    }
    // A peer that closes early must not kill the process; sendfile has no per-call way to say so.
    std::signal(SIGPIPE, SIG_IGN);
    // Every connection is a descriptor: the soft limit (often 1024) is raised towards the hard one.
    rlimit files{};
    const rlim_t wanted = static_cast<rlim_t>(2 * s.options.max_connections + 256);
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
        files.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    s.per_client_limit = s.options.max_connections_per_client > 0
                             ? s.options.max_connections_per_client
                             : std::max<std::size_t>(16, s.options.max_connections / 8);
    if (!s.options.spool_dir.empty()) {
        // Bodies of a previous run that ended without cleaning up are nobody's now.
        std::error_code ec;
        std::filesystem::create_directories(s.options.spool_dir, ec);
        std::filesystem::permissions(s.options.spool_dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
        for (const auto& entry : std::filesystem::directory_iterator(s.options.spool_dir, ec)) {
            if (entry.path().filename().string().rfind("body-", 0) == 0) std::filesystem::remove(entry.path(), ec);
        }
    }
    s.brief_workers = std::make_unique<FairWorkQueue>(s.options.brief_worker_threads,
                                                      s.options.max_brief_jobs_per_client, s.options.max_jobs_total);
    s.workers = std::make_unique<FairWorkQueue>(s.options.worker_threads, s.options.max_jobs_per_client,
                                                s.options.max_jobs_total);

    auto uri_log = +[](void*, const char* uri, MHD_Connection* connection) -> void* {
        auto* ex = new Exchange;
        ex->connection = connection;
        ex->request.target = uri != nullptr ? uri : "";
        if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
            ex->conn = static_cast<Connection*>(info->socket_context);
        }
        return ex;
    };
    auto completed = +[](void* cls, MHD_Connection*, void** req_cls, MHD_RequestTerminationCode) {
        if (*req_cls != nullptr) static_cast<Impl*>(cls)->Finish(static_cast<Exchange*>(*req_cls));
        *req_cls = nullptr;
    };
    auto notify =
        +[](void* cls, MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code) {
            auto* server = static_cast<Impl*>(cls);
            if (code == MHD_CONNECTION_NOTIFY_STARTED) {
                auto* c = new Connection;
                if (const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
                    c->fd = info->connect_fd;
                    const int on = 1;
                    ::setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                }
                c->peer = PeerOf(c->fd);
                c->client = c->peer;
                c->via_proxy = server->IsTrustedProxy(c->peer);
                c->deadline_ms = NowMs() + server->options.header_timeout.count() * 1000;
                std::lock_guard lock(server->connections_mutex);
                // Beyond the limits a connection is closed at once, rather than left waiting unaccepted.
                server->Admit(c);
                *socket_context = c;
            } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *socket_context != nullptr) {
                auto* c = static_cast<Connection*>(*socket_context);
                std::lock_guard lock(server->connections_mutex);
                server->Uncount(c);
                server->connections.erase(c);
                delete c;
                *socket_context = nullptr;
            }
        };
    // Paths are decoded by the router from the raw target, once; the library leaves them alone.
    auto no_unescape = +[](void*, MHD_Connection*, char* text) -> std::size_t { return std::strlen(text); };
    auto access = +[](void* cls, MHD_Connection*, const char*, const char* method, const char*, const char* upload,
                      std::size_t* upload_size, void** req_cls) -> MHD_Result {
        if (*req_cls == nullptr) return MHD_NO;
        return static_cast<Impl*>(cls)->Access(*static_cast<Exchange*>(*req_cls), method, upload, upload_size);
    };

    // Turbo: read, write and accept at once rather than after asking the event loop (fewer system calls).
    const unsigned flags =
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET;
    std::vector<MHD_OptionItem> items = {
        // The library's own limit (which stops accepting) lies beyond ours (which closes at once).
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(2 * s.options.max_connections + 64), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(s.options.header_memory_bytes), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(s.options.idle_timeout.count()), nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(uri_log), &s},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(completed), &s},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(notify), &s},
        {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(no_unescape), nullptr},
        {MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, nullptr},
    };
    items.push_back({MHD_OPTION_END, 0, nullptr});
    for (int i = 0; i < std::max(1, s.options.network_threads); ++i) {
        MHD_Daemon* d =
            MHD_start_daemon(flags, 0, nullptr, nullptr, access, &s, MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
        if (d == nullptr) {
            s.StopDaemons();
            s.workers->Stop();
            s.brief_workers->Stop();
            if (error != nullptr) *error = "the HTTP server could not start";
            return false;
        }
        s.daemons.push_back(d);
    }
    s.accepting = true;
    s.acceptor = std::thread([&s] { s.Accept(); });
    s.reaper = std::thread([&s] { s.Reap(); });
    s.pacer = std::thread([&s] { s.Pace(); });
    return true;
}

void HttpServer::Stop() {
    Impl& s = *impl_;
    if (s.daemons.empty()) {
        s.stopping = true;
        return;
    }
    // Stop accepting: new connections are refused from here on.
    s.accepting = false;
    if (s.acceptor.joinable()) s.acceptor.join();
    s.listen_fd = UniqueFd();
    const auto give_up = Clock::now() + s.options.drain_timeout;
    while (s.in_flight > 0 && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Whatever still runs is finished at full speed, so that nothing stays suspended.
    s.stopping = true;
    s.workers->Stop();
    s.brief_workers->Stop();
    {
        std::lock_guard lock(s.pacer_mutex);
        s.pacer_stop = true;
    }
    s.pacer_wake.notify_all();
    if (s.pacer.joinable()) s.pacer.join();
    for (const auto& [due, connection] : s.pacer_due) MHD_resume_connection(connection);
    s.pacer_due.clear();
    {
        std::lock_guard lock(s.reaper_mutex);
        s.reaper_stop = true;
    }
    s.reaper_wake.notify_all();
    if (s.reaper.joinable()) s.reaper.join();
    s.StopDaemons();
}

int HttpServer::Port() const {
    return impl_->port;
}

}  // namespace orbisto::server

// The server's own request, response and route types: handlers never see the HTTP library's types.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Thread guarantees: plain values; a route table is filled before the server starts and only read
// afterwards, so any thread may look up routes then.
namespace orbisto::server {

struct HttpHeader {
    std::string name;
    std::string value;
};

// An open file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

struct HttpRequest {
    std::string method;     // "GET", "HEAD", "POST", ...
    std::string target;     // the request target as sent: path and query, not decoded
    std::string path;       // the target's path, percent-decoded
    std::string path_tail;  // for a prefix route: the decoded path after the prefix
    std::vector<HttpHeader> headers;
    std::string body;                 // the body, unless the route spools it to a file
    std::filesystem::path body_file;  // the spooled body (routes that ask for it); removed after the handler
    std::uint64_t body_size = 0;
    std::string client_address;  // the peer's address, numeric text
    // The route's admission check ran on these headers and let the request on (false for a route
    // without one): the handler need not repeat what the check established.
    bool admitted = false;

    // The value of a header (names compare case-insensitively); empty when absent. With several lines
    // of one name, the first.
    std::string_view Header(std::string_view name) const;
    // The last line of a header: the one a proxy in front of us added or appended to.
    std::string_view LastHeader(std::string_view name) const;
    // A query parameter from the raw target (see RawQueryValue).
    std::optional<std::string> Query(std::string_view key) const;
};

struct HttpResponse {
    // A body read from an open file: `length` bytes from `offset`, sent by the kernel where it can.
    struct FileBody {
        UniqueFd fd;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        double bytes_per_second = 0;  // > 0: paced to at most this rate (slow links in tests)
    };

    int status = 200;
    std::string content_type;
    std::vector<HttpHeader> headers;
    std::string body;
    // A body shared with others (a file kept in memory), sent from where it is; instead of `body`.
    std::shared_ptr<const std::string> shared_body;
    std::optional<FileBody> file;

    static HttpResponse Text(int status, std::string body);
    static HttpResponse Json(int status, std::string body);
    void SetHeader(std::string name, std::string value);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Decides from a request's headers alone (no body read yet) whether it may go on: nullopt admits it,
// an answer refuses it before a byte of its body is read or stored.
using HttpAdmission = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

struct HttpRoute {
    std::string method;  // GET routes answer HEAD too
    std::string path;    // the exact decoded path, or its prefix when `prefix` is set
    bool prefix = false;
    std::uint64_t max_body_bytes = 64 * 1024;  // larger bodies (declared or chunked) get 413 while reading
    bool spool_body_to_file = false;           // the body goes to a temporary file, not to memory
    bool offload = false;                      // long work: runs on the worker pool, fairly shared between clients
    // With offload: brief work that may wait (a database read) runs on a pool of its own, with a larger
    // share per client, so that it never queues behind long work.
    bool brief = false;
    std::chrono::seconds body_timeout{30};     // from the end of the headers to the end of the body
    // > 0: a body may take body_timeout plus the time to send it at this rate, so that a long upload
    // is not cut for its size and a trickle is cut soon.
    std::uint64_t min_body_bytes_per_second = 0;
    // Runs where the handler runs (the worker pool for offloaded routes), before the body is read.
    HttpAdmission admit;
    HttpHandler handler;
};

class HttpRouter {
public:
    // An answer for a refused request (status 4xx/5xx) with a short reason.
    using ErrorPage = std::function<HttpResponse(const HttpRequest&, int status, std::string_view reason)>;

    void Add(HttpRoute route);
    void SetErrorPage(ErrorPage page) { error_page_ = std::move(page); }

    // The route for a method and a decoded path; nullptr with 404 (no path) or 405 (other method).
    const HttpRoute* Find(std::string_view method, std::string_view path, int* status) const;
    HttpResponse Error(const HttpRequest& request, int status, std::string_view reason) const;

private:
    std::vector<HttpRoute> routes_;
    ErrorPage error_page_;
};

}  // namespace orbisto::server

// A real HTTP server on a loopback port for tests: canned answers, files, delays, held answers, request counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto::testing {

// HttpTestServer listens on 127.0.0.1 on a free port from construction until destruction, answering on
// background threads. Handlers run on those threads: what they capture must be thread-safe.
//
// Paths are matched exactly (without the query string) unless added with a regular expression through
// GetPattern(). Unknown paths answer 404. Every connection serves one request and is then closed, so
// stopping never waits for idle keep-alive connections.
class HttpTestServer {
public:
    struct Request {
        std::string method;
        std::string path;                                 // "/api/x.php"
        std::string target;                               // path and query as sent: "/api/x.php?id=42"
        std::multimap<std::string, std::string> params;   // decoded query parameters
        std::multimap<std::string, std::string> headers;  // as received; names are case-sensitive here
        std::string Param(const std::string& key) const;  // first value, or ""
    };

    struct Response {
        int status = 200;
        std::string body;
        std::string contentType = "text/plain";
        std::vector<std::pair<std::string, std::string>> headers;
        std::chrono::milliseconds delay{0};  // before the status line is sent
        // Body delivery: with a Content-Length (default) or chunked (no length is announced).
        bool chunked = false;
        size_t chunkBytes = 256 * 1024;
        std::chrono::milliseconds chunkDelay{0};  // pause between chunks
        // Closes the connection after this many body bytes (a broken transfer); SIZE_MAX = never.
        size_t breakAfterBytes = SIZE_MAX;
        // When set, the body is streamed from this file instead of `body` (Content-Length = its size).
        std::filesystem::path file;
    };

    using Handler = std::function<Response(const Request&)>;

    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const;
    // "http://127.0.0.1:PORT/"
    std::string baseUrl() const;
    // baseUrl() followed by `pathAndQuery` without its leading "/".
    std::string Url(std::string_view pathAndQuery) const;

    // GET handlers; a later handler for the same path replaces the earlier one.
    void Get(const std::string& path, Handler handler);
    void GetPattern(const std::string& regex, Handler handler);
    // A fixed answer for a path.
    void Respond(const std::string& path, int status, std::string body, std::string contentType = "text/plain");
    void Respond(const std::string& path, Response response);
    // Serves the files under `dir` below `urlPrefix` ("/" or "/media/"), with Content-Length and byte
    // ranges, streamed from disk. Names with ".." are refused.
    void ServeDirectory(const std::filesystem::path& dir, std::string urlPrefix = "/");
    // Serves one file at one path.
    void ServeFile(const std::string& path, const std::filesystem::path& file,
                   std::string contentType = "application/octet-stream");

    // Holds every answer for `path` (the request stays in flight) until ReleaseResponses(path).
    void HoldResponses(const std::string& path);
    void ReleaseResponses(const std::string& path);

    // Requests received, counted when they arrive (before any delay or hold).
    size_t RequestCount(const std::string& path) const;
    size_t TotalRequests() const;
    std::vector<Request> Requests() const;
    // Waits until `path` has been requested at least `count` times; false after `timeout`.
    bool WaitForRequests(const std::string& path, size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // Stops listening and joins the server threads; called by the destructor.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orbisto::testing

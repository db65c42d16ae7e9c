// The loopback test server on cpp-httplib: one catch-all route dispatching to handlers that may be added at any time.
#include "support/http_test_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <utility>

namespace orbisto::testing {

namespace {

// A held or delayed answer occupies its thread the whole time, so a test that holds eight requests
// leaves no thread for another one.
constexpr size_t kServerThreads = 8;

HttpTestServer::Request ToRequest(const httplib::Request& raw) {
    HttpTestServer::Request request;
    request.method = raw.method;
    request.path = raw.path;
    request.target = raw.target;
    for (const auto& [key, value] : raw.params) {
        request.params.emplace(key, value);
    }
    for (const auto& [key, value] : raw.headers) {
        request.headers.emplace(key, value);
    }
    return request;
}

// Compares whole path components, so "a/../b" is found while a name such as "a..b" is not.
bool HasDotDot(const std::string& relative) {
    for (const auto& part : std::filesystem::path(relative)) {
        if (part == "..") {
            return true;
        }
    }
    return false;
}

}  // namespace

// A missing key and a key with an empty value look the same here; use params.count() to tell them
// apart.
std::string HttpTestServer::Request::Param(const std::string& key) const {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

// Holds what the server threads and the test thread share. A request passes through Answer(),
// which records it, looks up its handler, waits out a hold or delay and hands the result to
// Deliver(). The mutex guards the fields declared below it and is not held while a handler runs or
// a body is sent.
struct HttpTestServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = -1;

    mutable std::mutex mutex;
    // Signals three different events: a new request, a released path and the stop. Waiters for
    // each can be present at once, so notify_all is needed; notify_one could wake the wrong one.
    mutable std::condition_variable changed;
    // Set once by Stop() and never cleared, so a stopped server cannot be started again.
    bool stopping = false;
    std::map<std::string, Handler> exact;
    std::vector<std::pair<std::regex, Handler>> patterns;
    // A set does not count: one release ends the hold however often the path was held.
    std::set<std::string> held;
    std::vector<Request> requests;

    // Sleeps for `duration` unless the server stops first; false when stopping.
    bool Pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        // wait_for returns the value of the condition, which is true when the server is stopping,
        // hence the negation. A full sleep of 200 ms ends with false and so returns true.
        return !changed.wait_for(lock, duration, [&] { return stopping; });
    }

    // Waits while `path` is held; false when stopping.
    bool WaitWhileHeld(const std::string& path) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping || !held.contains(path); });
        return !stopping;
    }

    bool isStopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Returns a copy, so the handler can run without the lock and stays valid if the test replaces
    // it meanwhile. An exact path wins over every pattern, even one added later.
    std::optional<Handler> Find(const std::string& path) const {
        std::lock_guard lock(mutex);
        if (auto it = exact.find(path); it != exact.end()) {
            return it->second;
        }
        // Later patterns win, like exact handlers that replace earlier ones.
        for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
            if (std::regex_match(path, it->first)) {
                return it->second;
            }
        }
        return std::nullopt;
    }

    void Answer(const httplib::Request& raw, httplib::Response& out) {
        Request request = ToRequest(raw);
        {
            std::lock_guard lock(mutex);
            // Recorded before any waiting, which lets a test hold an answer and still see through
            // WaitForRequests() that the request arrived.
            requests.push_back(request);
        }
        changed.notify_all();

        // The handler is chosen before the hold, so replacing it while the request is held does
        // not change this answer. Unknown paths are held as well, before their 404.
        auto handler = Find(request.path);
        if (!WaitWhileHeld(request.path)) {
            out.status = 503;
            return;
        }
        if (!handler) {
            out.status = 404;
            out.set_content("Not Found", "text/plain");
            return;
        }
        // No lock is held here, so a handler may itself call methods such as Get() or
        // RequestCount().
        Response response = (*handler)(request);
        if (response.delay.count() > 0 && !Pause(response.delay)) {
            out.status = 503;
            return;
        }
        out.status = response.status;
        for (const auto& [key, value] : response.headers) {
            out.set_header(key, value);
        }
        Deliver(std::move(response), out);
    }

    void Deliver(Response response, httplib::Response& out) {
        // Any option that shapes the transfer needs a content provider; all other answers are
        // handed over whole.
        const bool plain = response.file.empty() && !response.chunked && response.chunkDelay.count() == 0 &&
                           response.breakAfterBytes == SIZE_MAX;
        if (plain) {
            out.set_content(response.body, response.contentType);
            return;
        }
        // The provider runs after this method has returned, so the lambdas share ownership of the
        // response and the file. A shared pointer also keeps the lambdas copyable, which an
        // ifstream member would not.
        auto shared = std::make_shared<Response>(std::move(response));
        std::shared_ptr<std::ifstream> file;
        size_t length = shared->body.size();
        if (!shared->file.empty()) {
            std::error_code error;
            // The error_code overload does not throw for a missing file; the check below turns
            // that into a 404, replacing the status set by Answer().
            const auto size = std::filesystem::file_size(shared->file, error);
            file = std::make_shared<std::ifstream>(shared->file, std::ios::binary);
            if (error || !*file) {
                out.status = 404;
                out.set_content("Not Found", "text/plain");
                return;
            }
            length = static_cast<size_t>(size);
        }
        // A chunk size of 0 would send nothing and never advance the offset.
        const size_t chunk = std::max<size_t>(1, shared->chunkBytes);
        // Sends [offset, offset + count) of the body; false breaks the connection.
        auto send = [this, shared, file, chunk](size_t offset, size_t count, httplib::DataSink& sink) {
            if (offset >= shared->breakAfterBytes) {
                return false;
            }
            // With a 10-byte body, chunks of 4 and a break after 6, the calls send 4 bytes at
            // offset 0 and 2 at offset 4, and the call at offset 6 breaks the connection.
            count = std::min({count, chunk, shared->breakAfterBytes - offset});
            if (offset > 0 && shared->chunkDelay.count() > 0 && !Pause(shared->chunkDelay)) {
                return false;
            }
            // Without a chunk delay there is no Pause() to notice the stop, so this check keeps a
            // long body from delaying Stop().
            if (isStopping()) {
                return false;
            }
            if (file) {
                std::string buffer(count, '\0');
                // Each call seeks, because the offset comes from the library and a range request
                // need not start at 0.
                file->seekg(static_cast<std::streamoff>(offset));
                file->read(buffer.data(), static_cast<std::streamsize>(count));
                // A short read, for example when the file has shrunk, breaks the transfer instead
                // of sending the zero bytes left in the buffer.
                if (file->gcount() != static_cast<std::streamsize>(count)) {
                    return false;
                }
                return sink.write(buffer.data(), count);
            }
            return sink.write(shared->body.data() + offset, count);
        };
        if (shared->chunked) {
            auto provider = [send, length](size_t offset, httplib::DataSink& sink) {
                // No length is announced, so the end has to be signalled with done(). It is tested
                // before the break, so a break at or beyond the length has no effect.
                if (offset >= length) {
                    sink.done();
                    return true;
                }
                return send(offset, length - offset, sink);
            };
            out.set_chunked_content_provider(shared->contentType, provider);
        } else {
            // The full length is announced even if the transfer is set to break, so the client can
            // tell that bytes are missing.
            out.set_content_provider(
                length, shared->contentType,
                [send](size_t offset, size_t count, httplib::DataSink& sink) { return send(offset, count, sink); });
        }
    }
};

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    impl.server.set_keep_alive_max_count(1);
    impl.server.set_read_timeout(5, 0);
    impl.server.set_write_timeout(5, 0);
    impl.server.Get(".*", [this](const httplib::Request& raw, httplib::Response& out) { impl_->Answer(raw, out); });
    // Binding happens before the thread starts, so the port is known and fixed when the
    // constructor returns.
    impl.port = impl.server.bind_to_any_port("127.0.0.1");
    if (impl.port <= 0) {
        return;  // port() reports -1; requests to baseUrl() then fail to connect
    }
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waits for the accept loop, so that a server destroyed right after construction is already
    // running when it is told to stop.
    while (!impl.server.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

HttpTestServer::~HttpTestServer() {
    Stop();
}

// The flag is set and the waiters are woken before the join; otherwise a held request would keep
// its thread waiting and the join would not return. The joinable check allows repeated calls and
// covers a server that never got a port.
void HttpTestServer::Stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

int HttpTestServer::port() const {
    return impl_->port;
}

std::string HttpTestServer::baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

// Removes one leading slash only, so "/a" and "a" give the same address.
std::string HttpTestServer::Url(std::string_view pathAndQuery) const {
    if (pathAndQuery.starts_with('/')) {
        pathAndQuery.remove_prefix(1);
    }
    return baseUrl() + std::string(pathAndQuery);
}

void HttpTestServer::Get(const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->exact[path] = std::move(handler);
}

// The expression must match the whole path. An invalid one throws std::regex_error here, not when
// a request arrives.
void HttpTestServer::GetPattern(const std::string& regex, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->patterns.emplace_back(std::regex(regex), std::move(handler));
}

void HttpTestServer::Respond(const std::string& path, int status, std::string body, std::string contentType) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    response.contentType = std::move(contentType);
    Respond(path, std::move(response));
}

// The handler keeps the response and returns a copy of it for each request, so the answer can be
// served any number of times.
void HttpTestServer::Respond(const std::string& path, Response response) {
    Get(path, [response = std::move(response)](const Request&) { return response; });
}

void HttpTestServer::ServeDirectory(const std::filesystem::path& dir, std::string urlPrefix) {
    if (!urlPrefix.starts_with('/')) {
        urlPrefix.insert(urlPrefix.begin(), '/');
    }
    if (!urlPrefix.ends_with('/')) {
        urlPrefix.push_back('/');
    }
    // Escapes the prefix so that it is matched literally: "/v1.0/" becomes "/v1\.0/.+". The ".+"
    // needs at least one more character, so the bare prefix does not match.
    const std::string regex = std::regex_replace(urlPrefix, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + ".+";
    GetPattern(regex, [dir, urlPrefix](const Request& request) {
        Response response;
        // The pattern guarantees the prefix, so cutting its length is valid: "/media/a/b.png" with
        // "/media/" leaves "a/b.png".
        const std::string relative = request.path.substr(urlPrefix.size());
        const auto file = dir / relative;
        if (HasDotDot(relative) || !std::filesystem::is_regular_file(file)) {
            response.status = 404;
            response.body = "Not Found";
            return response;
        }
        response.file = file;
        response.contentType = "application/octet-stream";
        return response;
    });
}

// Only the path is stored and the file is opened for each request, so it may be created or changed
// later; while it is missing the answer is 404.
void HttpTestServer::ServeFile(const std::string& path, const std::filesystem::path& file, std::string contentType) {
    Response response;
    response.file = file;
    response.contentType = std::move(contentType);
    Respond(path, std::move(response));
}

void HttpTestServer::HoldResponses(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->held.insert(path);
}

void HttpTestServer::ReleaseResponses(const std::string& path) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->held.erase(path);
    }
    impl_->changed.notify_all();
}

size_t HttpTestServer::RequestCount(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                             [&](const Request& r) { return r.path == path; }));
}

size_t HttpTestServer::TotalRequests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

// Returns a copy, so the test can inspect it while the server threads go on recording.
std::vector<HttpTestServer::Request> HttpTestServer::Requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

bool HttpTestServer::WaitForRequests(const std::string& path, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Counts from the start of the server, not from this call, so requests that have already
    // arrived satisfy it at once.
    return impl_->changed.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                 [&](const Request& r) { return r.path == path; })) >= count;
    });
}

}  // namespace orbisto::testing

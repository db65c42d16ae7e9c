// HTTP GET requests that run in the background and are polled from main-thread routines.
#pragma once

#include "platform/net/transfer_limits.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orbisto::net {

namespace detail {
class WebRequestJob;
}

// WebRequest: one HTTP GET of an absolute URL, on libcurl.
//
// Supports:
//  [x] GET of an absolute http:// or https:// URL (other schemes fail as a network error)
//  [x] keeping the body as text, or discarding it (SetKeepBody(false))
//  [x] done flag, network error vs HTTP error, 64-bit response code, error description, body text
//  [x] cancel by destruction or Dispose() while the transfer runs
//  [x] redirects when asked (SetFollowRedirects(true)): at most kMaxRedirects hops, to http and https
//      only; the outcome is that of the final answer. Not followed by default: a 3xx answer then
//      finishes the request with that code and is neither a network nor an HTTP error
//  [x] a kept body is capped (4 MB unless SetMaxBodyBytes()); a larger answer, announced or not, is a
//      network error and keeps nothing
//  [x] a discarded body ends the transfer when it starts to arrive (only the outcome is read)
//  [x] status lines and error texts with control characters escaped ("\x1b"), safe to log
//  [ ] request bodies, other methods, custom headers
//
// Time limits: connecting and going quiet (no byte for a while) end the request as a network error,
// after the process-wide DefaultTransferLimits() unless set here; none on the whole request by default
// (a slow answer that keeps coming is waited for). Proxies set in the environment are honoured, as
// libcurl does.
//
// Threads: a request is created, configured, sent, read and destroyed on one thread (the main thread
// in the app). Its transfer runs on the process-wide transfer worker (one thread driving every
// transfer). isDone() may be read from any thread; the results below are valid once isDone() is true
// and stay valid until the request is destroyed or disposed.
//
// Waiting in a routine:  co_await rt::WaitUntil([&] { return request.isDone(); });
//
// Lifetime: move-only. Destroying an unfinished request cancels its transfer: the worker removes it
// and releases it; nothing of the request is touched afterwards.
class WebRequest {
public:
    WebRequest() = default;  // empty: isDone() is false, Send() is a misuse
    explicit WebRequest(std::string url);
    static WebRequest Get(std::string url) { return WebRequest(std::move(url)); }

    ~WebRequest();
    WebRequest(WebRequest&& other) noexcept;
    WebRequest& operator=(WebRequest&& other) noexcept;
    WebRequest(const WebRequest&) = delete;
    WebRequest& operator=(const WebRequest&) = delete;

    // Options; set before Send().
    void SetKeepBody(bool keep);                    // default true; false discards the body (text() is "")
    void SetFollowRedirects(bool follow);           // default false
    void SetTimeoutSeconds(double seconds);         // whole request; default 0 = none
    void SetConnectTimeoutSeconds(double seconds);  // default DefaultTransferLimits().connectSeconds
    void SetStallTimeoutSeconds(double seconds);    // default DefaultTransferLimits().stallSeconds; 0 = none
    void SetMaxBodyBytes(std::size_t bytes);        // default kDefaultMaxBodyBytes

    // Starts the transfer in the background. Call once, on a request made with a URL.
    void Send();
    // Cancels an unfinished transfer and releases everything; afterwards the request is empty.
    void Dispose();

    bool isValid() const { return job_ != nullptr; }  // made with a URL and not disposed
    bool isSent() const { return sent_; }
    const std::string& url() const;

    // True once the transfer has ended in any way. Thread-safe.
    bool isDone() const;
    // No connection, name resolution failure, connection lost or aborted, a time limit reached, malformed
    // or unsupported URL, too many redirects, a body above the cap. Exclusive with isHttpError().
    bool isNetworkError() const;
    // A complete answer with a status of 400 or above.
    bool isHttpError() const;
    // The HTTP status received, or 0 when none was received.
    int64_t responseCode() const;
    // Empty on success; the status line for HTTP errors ("HTTP/1.1 500 Internal Server Error");
    // libcurl's description for network errors ("Failed to connect to 127.0.0.1 port 9 ...").
    const std::string& error() const;
    // The body as received (bytes unchanged); empty when the body is not kept.
    const std::string& text() const;

private:
    std::shared_ptr<detail::WebRequestJob> job_;
    bool sent_ = false;
};

}  // namespace orbisto::net

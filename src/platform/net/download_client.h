// Asynchronous HTTP download of a URL into a local file, with progress and completion on the main thread.
#pragma once

#include "platform/net/transfer_limits.h"
#include "platform/runtime/main_thread_queue.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orbisto::net {

namespace detail {
struct DownloadHandlers;
struct DownloadOptions;
}  // namespace detail

// Progress of a transfer: body bytes received so far and the total announced by the server
// (Content-Length), -1 when the server announces none (chunked answers).
struct DownloadProgress {
    int64_t bytesReceived = 0;
    int64_t totalBytes = -1;
};

// Why a transfer failed.
struct DownloadError {
    enum class Kind { InvalidUrl, Connection, Http, Write, Incomplete, TooLarge };
    Kind kind = Kind::Connection;
    std::string message;  // one line, e.g. "HTTP/1.1 404 Not Found" or libcurl's description
    std::string details;  // what was attempted: the URL, the file, the library's own code
    long status = 0;      // the HTTP status of an Http error (304 for an unchanged file), else 0

    static std::string_view KindName(Kind kind);
    // Full description for the log: "<kind>: <message>\n  <details>".
    std::string Describe() const;
};

// DownloadClient: GET of an absolute URL into a file, on libcurl and the shared transfer worker.
//
// Supports:
//  [x] absolute http:// and https:// URLs; characters that may not stand in a URL (a space, letters
//      beyond ASCII) are percent-encoded first
//  [x] redirects (301, 302, 303, 307, 308) followed to the file, at most kMaxRedirects hops, to http and
//      https only; a 3xx that cannot be followed is an HTTP error
//  [x] the file is created, or truncated, when the transfer starts, and written through a large buffer;
//      it is complete and closed before the completion notification is posted
//  [x] progress notifications: at most one every 50 ms while data arrives, then one exact final
//      notification (all bytes received) right before a successful completion
//  [x] exactly one completion per StartDownload(), with an error for: an unparsable URL, a failed
//      connection or a broken transfer, an HTTP status of 300 or above, a file that cannot be
//      created or written (a directory, a missing parent directory, a full disk), a server that
//      stays silent (DefaultTransferLimits()), and an answer without a length that fails the
//      completeness check when one is set
//  [x] a size limit (SetSizeLimits): a body beyond it, announced or arriving, ends the transfer with a
//      TooLarge error, and so does a body that would leave the file's disk with less than the free
//      space to keep (checked when the length is announced, and every few MB while it arrives)
//  [x] resuming a kept file with a range request guarded by If-Range, and If-None-Match (304)
//  [ ] cancelling: a started transfer always runs to its end
//  [ ] a limit on the whole transfer's time (a slow answer that keeps coming is waited for), headers
//
// Threads: create, start, attach handlers and destroy on the main thread. The transfer runs on the
// worker; every notification is posted to the MainThreadQueue given to StartDownload() and runs from
// its Drain(), in order: progress notifications, then the completion.
//
// Lifetime: the client may be destroyed while its transfer runs. The transfer then continues to its end
// and the notifications are still posted to the handlers attached before the destruction, so handlers
// must hold only weak references to objects that may die first. The queue is kept alive by the
// transfer until its completion has been posted.
class DownloadClient {
public:
    using ProgressHandler = std::function<void(const DownloadProgress&)>;
    using CompletionHandler = std::function<void(const std::optional<DownloadError>&)>;
    // Judges a finished file: empty when it is whole, otherwise a short reason. Runs on the worker
    // thread, after the file is closed, and only for answers that announced no length.
    using CompletenessCheck = std::function<std::string(const std::filesystem::path& file)>;

    DownloadClient();
    ~DownloadClient();
    DownloadClient(DownloadClient&&) noexcept;
    DownloadClient& operator=(DownloadClient&&) noexcept;
    DownloadClient(const DownloadClient&) = delete;
    DownloadClient& operator=(const DownloadClient&) = delete;

    // True for a URL that parses as absolute with an http or https scheme and a host, once the characters
    // that may not stand in a URL are percent-encoded (as StartDownload() does).
    static bool IsAbsoluteUrl(std::string_view url);

    // Starts the transfer of `url` into `file`. One transfer per client: starting again is a misuse.
    // Every failure, an unparsable URL included, arrives as the completion notification.
    void StartDownload(const std::string& url, const std::filesystem::path& file,
                       std::shared_ptr<rt::MainThreadQueue> queue);

    // Set before StartDownload(): an answer without Content-Length then completes successfully only if
    // `check` finds the file whole; otherwise with an Incomplete error.
    void SetCompletenessCheck(CompletenessCheck check);

    // Set before StartDownload(): at most `maxBytes` of body (0: no limit), and at least
    // `keepFreeBytes` left free on the disk of the file (0: no check). The partial file stays; the
    // caller that owns it removes it.
    void SetSizeLimits(int64_t maxBytes, int64_t keepFreeBytes);
    // Set before StartDownload(): an existing `file` is continued from its end with a range request,
    // sent with If-Range: `validator` (an ETag; empty: none) so that a server whose copy changed sends
    // the whole file, which then replaces what was kept. Progress counts the kept bytes too.
    void SetResume(std::string validator);
    // Set before StartDownload(): sent as If-None-Match. A server whose copy still has that ETag answers
    // 304, which completes as an Http error with status 304 and an empty file.
    void SetIfNoneMatch(std::string etag);

    // Handlers may be attached before or after StartDownload(): notifications run only from a later
    // Drain() on the main thread, so none is lost when they are attached within the same main-thread step.
    void SetProgressHandler(ProgressHandler handler);
    void SetCompletionHandler(CompletionHandler handler);

    bool isStarted() const { return started_; }
    // True from StartDownload() until the completion notification has run.
    bool isBusy() const;

private:
    std::shared_ptr<detail::DownloadHandlers> handlers_;
    std::unique_ptr<detail::DownloadOptions> options_;
    bool started_ = false;
};

}  // namespace orbisto::net

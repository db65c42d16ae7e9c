// WebRequest on a libcurl easy handle driven by the shared transfer worker.
#include "platform/net/web_request.h"

#include "platform/net/transfer_worker.h"
#include "platform/json/printable_text.h"

#include <curl/curl.h>

#include <atomic>
#include <cassert>
#include <cstring>
#include <string_view>

namespace orbisto::net {

namespace detail {

namespace {

// A request shares one heap-allocated job with the transfer worker, so the job lives until both
// sides have let go. The setters write its options, Send() configures the easy handle and hands
// the job over, and from then on libcurl's callbacks collect the status line and body on the
// worker thread. OnFinished() turns the outcome into a network error, an HTTP error or success and
// sets done_ last. The result accessors check done_ before they read, which lets the other fields
// go without a lock.
struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

std::string_view TrimLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    return line;
}

}  // namespace

class WebRequestJob final : public TransferJob {
public:
    explicit WebRequestJob(std::string url) : url_(std::move(url)) {}

    void* easyHandle() const override { return easy_.get(); }

    // Main thread, before the job reaches the worker. False when no handle could be made.
    bool Configure() {
        // Make sure libcurl's global state exists before the first easy handle.
        worker_ = TransferWorker::Shared();
        easy_.reset(curl_easy_init());
        if (!easy_) {
            return false;
        }
        CURL* easy = easy_.get();
        ApplyCommonOptions(easy, limits, followRedirects, errorBuffer_);
        curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutSeconds * 1000.0));
        if (keepBody) {
            // An announced length above the cap is refused before any of the body arrives.
            curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBodyBytes));
        }
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WebRequestJob::OnBody);
        // The raw pointer stays right when a WebRequest is moved, since only the shared_ptr moves
        // and the job keeps its address.
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &WebRequestJob::OnHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        return true;
    }

    void OnFinished(int curlCode) override {
        // Stays 0 when no answer came, but can hold a status even though the transfer broke off
        // later.
        long code = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
        responseCode_ = code;
        if (curlCode == CURLE_WRITE_ERROR && bodySkipped_) {
            curlCode = CURLE_OK;  // the answer's body was not wanted: ending at its first byte is success
        }
        // Tested before the general error case because a body stopped by OnBody() arrives here as
        // CURLE_WRITE_ERROR, which would hide the real reason.
        if (curlCode == CURLE_FILESIZE_EXCEEDED || bodyTooLarge_) {
            networkError_ = true;
            error_ = "The answer is larger than " + std::to_string(maxBodyBytes) + " bytes";
            body_.clear();
            body_.shrink_to_fit();
        } else if (curlCode != CURLE_OK) {
            networkError_ = true;
            // The text may quote the server (a redirect target): it must not carry control characters.
            error_ = text::EscapeControlCharacters(
                errorBuffer_[0] != '\0' ? std::string_view(errorBuffer_)
                                        : std::string_view(curl_easy_strerror(static_cast<CURLcode>(curlCode))));
        } else if (code >= 400) {
            // Also reached for a discarded body, whose write error became CURLE_OK above, so a 404
            // is still reported.
            httpError_ = true;
            error_ = !statusLine_.empty() ? statusLine_ : "HTTP " + std::to_string(code);
        }
        // Must stay last: the release store publishes the plain fields written above to a thread
        // that sees isDone() return true.
        done_.store(true, std::memory_order_release);
    }

    // Finishes a job that never reached the worker.
    void FailAtOnce(std::string message) {
        networkError_ = true;
        error_ = std::move(message);
        done_.store(true, std::memory_order_release);
    }

    std::shared_ptr<TransferWorker> worker() const { return worker_.lock(); }

    bool isDone() const { return done_.load(std::memory_order_acquire); }

    std::string url_;
    bool keepBody = true;
    bool followRedirects = false;
    double timeoutSeconds = 0.0;
    // Copied when the request is created, so later changes to the process defaults do not touch
    // it.
    TransferLimits limits = DefaultTransferLimits();
    std::size_t maxBodyBytes = kDefaultMaxBodyBytes;

    // Written by the worker, read after done_.
    bool networkError_ = false;
    bool httpError_ = false;
    int64_t responseCode_ = 0;
    std::string error_;
    std::string body_;

private:
    // Worker thread, for each chunk received. Returning fewer bytes than were passed makes libcurl
    // end the transfer with CURLE_WRITE_ERROR.
    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<WebRequestJob*>(user);
        const size_t bytes = size * count;
        if (!self->keepBody) {
            self->bodySkipped_ = true;
            return 0;  // libcurl stops here; OnFinished() reads that as success
        }
        // A body of exactly the cap passes: with a cap of 1000 and 900 bytes held, a chunk of 100
        // is kept and one of 101 ends the transfer.
        if (self->body_.size() + bytes > self->maxBodyBytes) {
            self->bodyTooLarge_ = true;  // an answer without a length that keeps coming
            return 0;
        }
        self->body_.append(data, bytes);
        return bytes;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<WebRequestJob*>(user);
        const size_t bytes = size * count;
        const std::string_view line(data, bytes);
        if (line.starts_with("HTTP/")) {
            // The last status line wins (an interim 100 Continue, or the hops of followed redirects).
            self->statusLine_ = text::EscapeControlCharacters(TrimLineEnd(line));
        }
        return bytes;
    }

    std::unique_ptr<CURL, EasyCleanup> easy_;
    // Weak, because the worker holds its running jobs and a strong reference back would make a
    // cycle; once the worker is destroyed, lock() yields null.
    std::weak_ptr<TransferWorker> worker_;
    std::atomic<bool> done_{false};
    bool bodySkipped_ = false;
    bool bodyTooLarge_ = false;
    std::string statusLine_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace detail

namespace {
// The accessors return references, so an empty or unfinished request needs a string that outlives
// the call.
const std::string kEmpty;
}

WebRequest::WebRequest(std::string url) : job_(std::make_shared<detail::WebRequestJob>(std::move(url))) {}

WebRequest::~WebRequest() {
    Dispose();
}

// The job and sent_ move together and leave the source empty, so its destructor has nothing to
// cancel.
WebRequest::WebRequest(WebRequest&& other) noexcept : job_(std::move(other.job_)), sent_(other.sent_) {
    other.sent_ = false;
}

WebRequest& WebRequest::operator=(WebRequest&& other) noexcept {
    if (this != &other) {
        Dispose();
        job_ = std::move(other.job_);
        sent_ = other.sent_;
        other.sent_ = false;
    }
    return *this;
}

// Once sent, the worker reads the options without a lock, so a late call must change nothing:
// where assert is compiled out, the condition below makes it a no-op. The other setters keep the
// same rule.
void WebRequest::SetKeepBody(bool keep) {
    assert(job_ && !sent_ && "WebRequest::SetKeepBody(): set options on an unsent request made with a URL");
    if (job_ && !sent_) {
        job_->keepBody = keep;
    }
}

void WebRequest::SetFollowRedirects(bool follow) {
    assert(job_ && !sent_ && "WebRequest::SetFollowRedirects(): set options on an unsent request made with a URL");
    if (job_ && !sent_) {
        job_->followRedirects = follow;
    }
}

void WebRequest::SetTimeoutSeconds(double seconds) {
    assert(job_ && !sent_ && "WebRequest::SetTimeoutSeconds(): set options on an unsent request made with a URL");
    if (job_ && !sent_) {
        job_->timeoutSeconds = seconds > 0.0 ? seconds : 0.0;
    }
}

void WebRequest::SetConnectTimeoutSeconds(double seconds) {
    assert(job_ && !sent_ &&
           "WebRequest::SetConnectTimeoutSeconds(): set options on an unsent request made with a URL");
    if (job_ && !sent_) {
        job_->limits.connectSeconds = seconds > 0.0 ? seconds : 0.0;
    }
}

void WebRequest::SetStallTimeoutSeconds(double seconds) {
    assert(job_ && !sent_ && "WebRequest::SetStallTimeoutSeconds(): set options on an unsent request made with a URL");
    if (job_ && !sent_) {
        job_->limits.stallSeconds = seconds > 0.0 ? seconds : 0.0;
    }
}

void WebRequest::SetMaxBodyBytes(std::size_t bytes) {
    assert(job_ && !sent_ && "WebRequest::SetMaxBodyBytes(): set options on an unsent request made with a URL");
    if (job_ && !sent_) {
        job_->maxBodyBytes = bytes;
    }
}

void WebRequest::Send() {
    assert(job_ && !sent_ && "WebRequest::Send(): send a request made with a URL, once");
    if (!job_ || sent_) {
        return;
    }
    // Set before anything can fail, so a request that got no handle counts as sent, is done with
    // an error and cannot be sent again.
    sent_ = true;
    if (!job_->Configure()) {
        job_->FailAtOnce("Out of memory: no transfer handle");
        return;
    }
    detail::TransferWorker::Shared()->Add(job_);
}

// The job may finish between the isDone() test and Cancel(); the worker then no longer finds it in
// running_ and skips the command. A queued command holds its own reference, so job_ can be reset
// before the worker has detached the handle.
void WebRequest::Dispose() {
    if (job_ && sent_ && !job_->isDone()) {
        if (auto worker = job_->worker()) {
            worker->Cancel(job_);
        }
    }
    job_.reset();
    sent_ = false;
}

const std::string& WebRequest::url() const {
    return job_ ? job_->url_ : kEmpty;
}

bool WebRequest::isDone() const {
    return job_ && job_->isDone();
}

bool WebRequest::isNetworkError() const {
    // isDone() comes first: its acquire load is what makes the plain field readable on this
    // thread.
    return isDone() && job_->networkError_;
}

bool WebRequest::isHttpError() const {
    return isDone() && job_->httpError_;
}

int64_t WebRequest::responseCode() const {
    return isDone() ? job_->responseCode_ : 0;
}

const std::string& WebRequest::error() const {
    return isDone() ? job_->error_ : kEmpty;
}

const std::string& WebRequest::text() const {
    return isDone() ? job_->body_ : kEmpty;
}

}  // namespace orbisto::net

// WebRequest on a libcurl easy handle driven by the shared transfer worker.
#include "platform/net/web_request.h"

#include "platform/net/transfer_worker.h"

#include <curl/curl.h>

#include <atomic>
#include <cassert>
#include <cstring>
#include <string_view>

namespace orbisto::net {

namespace detail {

namespace {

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
        errorBuffer_[0] = '\0';
        curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutSeconds * 1000.0));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutSeconds * 1000.0));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WebRequestJob::OnBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &WebRequestJob::OnHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        return true;
    }

    void OnFinished(int curlCode) override {
        long code = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
        responseCode_ = code;
        if (curlCode != CURLE_OK) {
            networkError_ = true;
            error_ = errorBuffer_[0] != '\0' ? std::string(errorBuffer_)
                                             : std::string(curl_easy_strerror(static_cast<CURLcode>(curlCode)));
        } else if (code >= 400) {
            httpError_ = true;
            error_ = !statusLine_.empty() ? statusLine_ : "HTTP " + std::to_string(code);
        }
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
    double connectTimeoutSeconds = 15.0;

    // Written by the worker, read after done_.
    bool networkError_ = false;
    bool httpError_ = false;
    int64_t responseCode_ = 0;
    std::string error_;
    std::string body_;

private:
    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<WebRequestJob*>(user);
        const size_t bytes = size * count;
        if (self->keepBody) {
            self->body_.append(data, bytes);
        }
        return bytes;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<WebRequestJob*>(user);
        const size_t bytes = size * count;
        const std::string_view line(data, bytes);
        if (line.starts_with("HTTP/")) {
            // The last status line wins (an interim 100 Continue, or the hops of followed redirects).
            self->statusLine_ = std::string(TrimLineEnd(line));
        }
        return bytes;
    }

    std::unique_ptr<CURL, EasyCleanup> easy_;
    std::weak_ptr<TransferWorker> worker_;
    std::atomic<bool> done_{false};
    std::string statusLine_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace detail

namespace {
const std::string kEmpty;
}

WebRequest::WebRequest(std::string url) : job_(std::make_shared<detail::WebRequestJob>(std::move(url))) {}

WebRequest::~WebRequest() { Dispose(); }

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
        job_->connectTimeoutSeconds = seconds > 0.0 ? seconds : 0.0;
    }
}

void WebRequest::Send() {
    assert(job_ && !sent_ && "WebRequest::Send(): send a request made with a URL, once");
    if (!job_ || sent_) {
        return;
    }
    sent_ = true;
    if (!job_->Configure()) {
        job_->FailAtOnce("Out of memory: no transfer handle");
        return;
    }
    detail::TransferWorker::Shared()->Add(job_);
}

void WebRequest::Dispose() {
    if (job_ && sent_ && !job_->isDone()) {
        if (auto worker = job_->worker()) {
            worker->Cancel(job_);
        }
    }
    job_.reset();
    sent_ = false;
}

const std::string& WebRequest::url() const { return job_ ? job_->url_ : kEmpty; }

bool WebRequest::isDone() const { return job_ && job_->isDone(); }

bool WebRequest::isNetworkError() const { return isDone() && job_->networkError_; }

bool WebRequest::isHttpError() const { return isDone() && job_->httpError_; }

int64_t WebRequest::responseCode() const { return isDone() ? job_->responseCode_ : 0; }

const std::string& WebRequest::error() const { return isDone() ? job_->error_ : kEmpty; }

const std::string& WebRequest::text() const { return isDone() ? job_->body_ : kEmpty; }

}  // namespace orbisto::net

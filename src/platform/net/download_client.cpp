// DownloadClient on a libcurl easy handle driven by the shared transfer worker, writing through a large buffer.
#include "platform/net/download_client.h"

#include "platform/net/transfer_worker.h"
#include "platform/json/printable_text.h"
#include "platform/json/url_encoding.h"

#include <curl/curl.h>
#include <sys/statvfs.h>

#include <cassert>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace orbisto::net {

namespace detail {

// Main thread only: what the client's owner attached, shared by the client, its transfer and the posted tasks.
struct DownloadHandlers {
    DownloadClient::ProgressHandler progress;
    DownloadClient::CompletionHandler completion;
    // Set by the posted completion task just before the handler is called, so isBusy() is already
    // false inside the handler. It is set even when no completion handler is attached.
    bool completed = false;
};

// Set before the transfer starts and only read by it afterwards.
struct DownloadOptions {
    // Called from OnFinished() on the closed file, and only when the answer announced no length.
    // An empty string means complete; other text is the reason reported with the Incomplete error.
    DownloadClient::CompletenessCheck completenessCheck;
    // Three states: no value truncates the file and fetches it whole; an empty string continues an
    // existing file without a condition; other text also goes out as If-Range, so that a server
    // whose copy has changed sends the whole file.
    std::optional<std::string> resumeValidator;
    // Empty sends no If-None-Match header. A 304 answer to it reaches the completion handler as an
    // Http error whose status is 304, not as a success.
    std::string ifNoneMatch;
    TransferLimits limits = DefaultTransferLimits();
    int64_t maxBytes = 0;       // 0: no limit
    int64_t keepFreeBytes = 0;  // 0: no free-space check
};

namespace {

// Also the upper bound of BufferedFile's buffer: Append() flushes before the content would pass
// it, so the reserve made in Open() covers every insert.
constexpr size_t kFileBufferBytes = 4u << 20;
constexpr long kCurlBufferBytes = 512L << 10;
// Shortest time between two progress posts from OnBody(), which keeps a fast transfer from
// flooding the main-thread queue. The last count is posted by OnFinished() regardless of this
// interval.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);
// While a body of unknown length arrives, the free space is looked at again after this much.
constexpr int64_t kFreeSpaceCheckBytes = 8 << 20;

// Bytes free for an unprivileged writer on the disk that holds `file`; -1 when unknown.
int64_t FreeBytesBeside(const std::filesystem::path& file) {
    struct statvfs info {};
    // A bare name such as "a.mp4" has no parent path, and statvfs() fails on an empty string, so
    // the current folder stands in. The folder is asked rather than the file, so the answer does
    // not depend on the file existing.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (::statvfs(folder.c_str(), &info) != 0) {
        return -1;
    }
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 bytes give 4096000. Both are
    // widened first so that the product is computed in 64 bits.
    return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

// Deleters that let unique_ptr own libcurl's handles. unique_ptr skips the deleter for a null
// pointer, so a failed curl_easy_init() or curl_url() needs no special handling.
struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct UrlCleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Takes the errno value as an argument so that callers read it right after the failing call. The
// text is copied because a later strerror() may overwrite its buffer.
std::string ErrnoText(int error) {
    return std::strerror(error);
}

// A file written through one large buffer; no flush per chunk, closed explicitly so that errors are seen.
class BufferedFile {
public:
    BufferedFile() = default;
    ~BufferedFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // The object owns the descriptor; a copy would close it twice.
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    // Creates or truncates; with `keep`, an existing file is kept and written on at its end. On failure
    // returns false and sets lastError().
    bool Open(const std::filesystem::path& path, bool keep = false) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | (keep ? 0 : O_TRUNC) | O_CLOEXEC, 0644);
        // There is no O_APPEND, so a kept file has to be positioned at its end by hand; otherwise
        // the first write would overwrite its beginning. If the seek fails, fd_ stays set and the
        // destructor closes it.
        if (fd_ < 0 || (keep && ::lseek(fd_, 0, SEEK_END) < 0)) {
            lastError_ = ErrnoText(errno);
            return false;
        }
        buffer_.reserve(kFileBufferBytes);
        return true;
    }

    // Empties the file (nothing buffered is kept) and writes from its start again.
    bool Restart() {
        buffer_.clear();
        // Both calls are needed: ftruncate() does not move the write position. After 1000 kept
        // bytes, truncating alone would put the next write at offset 1000, behind a gap of zeros.
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) {
            lastError_ = ErrnoText(errno);
            return false;
        }
        return true;
    }

    // Collects chunks and writes them only when the next one no longer fits. Eight chunks of 512
    // KiB fill the 4 MiB buffer exactly; the ninth flushes them and becomes the first of the next
    // batch. True therefore means accepted, not yet written: an error may show up in a later
    // Append() or in Close().
    bool Append(const char* data, size_t size) {
        if (buffer_.size() + size > kFileBufferBytes) {
            if (!Flush()) {
                return false;
            }
            // The buffer is empty at this point, so writing a chunk of at least the buffer's size
            // directly keeps the byte order and spares a copy.
            if (size >= kFileBufferBytes) {
                return WriteAll(data, size);
            }
        }
        buffer_.insert(buffer_.end(), data, data + size);
        return true;
    }

    // Reports failures of the last flush and of close() itself. An earlier failed flush has
    // already emptied the buffer and does not make this return false; OnBody() keeps that error in
    // writeError_, which OnFinished() looks at first.
    bool Close() {
        if (fd_ < 0) {
            return lastError_.empty();
        }
        const bool flushed = Flush();
        const int result = ::close(fd_);
        fd_ = -1;
        // If the flush failed too, its error is the first cause and stays in lastError_.
        if (result != 0 && flushed) {
            lastError_ = ErrnoText(errno);
            return false;
        }
        return flushed;
    }

    const std::string& lastError() const { return lastError_; }

private:
    bool Flush() {
        const bool ok = WriteAll(buffer_.data(), buffer_.size());
        // Cleared after a failure as well, so the same bytes are not written a second time by
        // Close().
        buffer_.clear();
        return ok;
    }

    // write() may take fewer bytes than asked: the loop moves on by what was written and repeats.
    // An interrupted call (EINTR) wrote nothing and is simply tried again. A size of 0 succeeds
    // without a system call.
    bool WriteAll(const char* data, size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                lastError_ = ErrnoText(errno);
                return false;
            }
            data += written;
            size -= static_cast<size_t>(written);
        }
        return true;
    }

    int fd_ = -1;
    std::vector<char> buffer_;
    std::string lastError_;
};

// Removes every trailing CR and LF: "HTTP/1.1 404 Not Found\r\n" becomes "HTTP/1.1 404 Not Found".
std::string_view TrimLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
        line.remove_suffix(1);
    }
    return line;
}

// Ends a transfer from the client's point of view, with no error meaning success. The task owns a
// reference to the handlers, so it can run after the client is gone, and it reads the handler when
// it runs, so one replaced in the meantime takes effect.
void PostCompletion(rt::MainThreadQueue& queue, std::shared_ptr<DownloadHandlers> handlers,
                    std::optional<DownloadError> error) {
    queue.Post([handlers = std::move(handlers), error = std::move(error)] {
        handlers->completed = true;
        // A copy: the handler may replace itself or destroy the client while it runs.
        auto handler = handlers->completion;
        if (handler) {
            handler(error);
        }
    });
}

void PostProgress(rt::MainThreadQueue& queue, const std::shared_ptr<DownloadHandlers>& handlers,
                  DownloadProgress progress) {
    queue.Post([handlers, progress] {
        // Copied for the same reason as the completion handler: the call may replace the member it
        // came from.
        auto handler = handlers->progress;
        if (handler) {
            handler(progress);
        }
    });
}

}  // namespace

// One transfer: Prepare() opens the file and sets up the handle, libcurl then calls OnHeader() and
// OnBody() while the worker drives it, and OnFinished() closes the file and posts the result. The
// job must stay at one address from Prepare() on, because the handle holds pointers to it and to
// its error buffer.
class DownloadJob final : public TransferJob {
public:
    DownloadJob(std::string url, std::filesystem::path file, std::shared_ptr<rt::MainThreadQueue> queue,
                std::shared_ptr<DownloadHandlers> handlers, DownloadOptions options)
        : url_(std::move(url)),
          path_(std::move(file)),
          queue_(std::move(queue)),
          handlers_(std::move(handlers)),
          options_(std::move(options)) {}

    void* easyHandle() const override { return easy_.get(); }

    // Main thread. On failure returns the error to report.
    std::optional<DownloadError> Prepare() {
        std::error_code sizeError;
        // Measured before Open(), which may create or truncate the file. A missing file sets
        // sizeError and leaves the offset at 0, so a resume with nothing to continue becomes a
        // plain download.
        const auto existing = std::filesystem::file_size(path_, sizeError);
        if (options_.resumeValidator && !sizeError) resumeOffset_ = static_cast<int64_t>(existing);
        received_ = resumeOffset_;
        if (!file_.Open(path_, options_.resumeValidator.has_value())) {
            return DownloadError{DownloadError::Kind::Write,
                                 "Cannot create " + path_.string() + ": " + file_.lastError(),
                                 "GET " + url_ + " into " + path_.string()};
        }
        easy_.reset(curl_easy_init());
        if (!easy_) {
            return DownloadError{DownloadError::Kind::Connection, "Out of memory: no transfer handle",
                                 "GET " + url_ + " into " + path_.string()};
        }
        CURL* easy = easy_.get();
        // A media answer that moved is followed to the file (redirect bodies are never written).
        ApplyCommonOptions(easy, options_.limits, /*followRedirects=*/true, errorBuffer_);
        // libcurl copies string options such as the URL and the range, which is why the temporary
        // string passed for CURLOPT_RANGE below is fine. A header list is not copied.
        curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_FAILONERROR,
                         1L);  // an error status ends the transfer before any body is written
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kCurlBufferBytes);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DownloadJob::OnBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &DownloadJob::OnHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        std::vector<std::string> headers;
        if (resumeOffset_ > 0) {
            // With 1000 bytes kept, at offsets 0 to 999, the range "1000-" asks for the rest of
            // the file from the first missing byte. An empty file sends neither Range nor
            // If-Range.
            curl_easy_setopt(easy, CURLOPT_RANGE, (std::to_string(resumeOffset_) + "-").c_str());
            if (!options_.resumeValidator->empty()) headers.push_back("If-Range: " + *options_.resumeValidator);
        }
        if (!options_.ifNoneMatch.empty()) headers.push_back("If-None-Match: " + options_.ifNoneMatch);
        for (const std::string& header : headers) {
            // Returns the head of the list, or null on failure with the old list intact and still
            // owned by headers_.
            curl_slist* grown = curl_slist_append(headers_.get(), header.c_str());
            if (grown == nullptr) {
                return DownloadError{DownloadError::Kind::Connection, "Out of memory: no request headers",
                                     "GET " + url_ + " into " + path_.string()};
            }
            // The appended list contains the old nodes, so ownership is given up before reset(); a
            // plain reset(grown) would free nodes that are still in use.
            static_cast<void>(headers_.release());
            headers_.reset(grown);
        }
        // The handle keeps only the pointer, so headers_ has to live as long as the transfer.
        if (headers_) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
        return std::nullopt;
    }

    // Picks one outcome. The order matters: a refusal and a failed write both make OnBody() return
    // 0, which libcurl reports as the same write error, so the job's own reasons are tested before
    // curlCode.
    void OnFinished(int curlCode) override {
        // Closed first, so that the last buffered bytes are on file before the completeness check
        // reads it and before the owner hears of the end.
        const bool closed = file_.Close();
        const std::string attempted = "GET " + url_ + " into " + path_.string() + " (libcurl " +
                                      std::to_string(curlCode) + ": " +
                                      curl_easy_strerror(static_cast<CURLcode>(curlCode)) + ")";
        long code = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
        std::optional<DownloadError> error;
        if (!refusal_.empty()) {
            error = DownloadError{DownloadError::Kind::TooLarge, refusal_, attempted};
        } else if (!writeError_.empty() || !closed) {
            const std::string& reason = !writeError_.empty() ? writeError_ : file_.lastError();
            error =
                DownloadError{DownloadError::Kind::Write, "Cannot write " + path_.string() + ": " + reason, attempted};
        } else if (curlCode == CURLE_HTTP_RETURNED_ERROR || (curlCode == CURLE_OK && code >= 300)) {
            // A redirect that could not be followed (no target) is not the file either.
            error = DownloadError{DownloadError::Kind::Http,
                                  !statusLine_.empty() ? statusLine_ : "HTTP " + std::to_string(code), attempted};
            error->status = code;
        } else if (curlCode == CURLE_URL_MALFORMAT || curlCode == CURLE_UNSUPPORTED_PROTOCOL) {
            error = DownloadError{DownloadError::Kind::InvalidUrl, ErrorText(curlCode), attempted};
        } else if (curlCode != CURLE_OK) {
            error = DownloadError{DownloadError::Kind::Connection, ErrorText(curlCode), attempted};
        } else if (TotalBytes() < 0 && options_.completenessCheck) {
            // Without an announced length a connection that closed early looks like a finished answer:
            // only a complete container counts.
            std::string why = options_.completenessCheck(path_);
            if (!why.empty()) {
                error = DownloadError{DownloadError::Kind::Incomplete,
                                      "The answer had no length and " + path_.string() + " is incomplete: " + why,
                                      attempted};
            }
        }
        // Posted ahead of the completion, so a successful transfer reports its full byte count
        // even when the last chunks fell within the progress interval.
        if (!error) {
            PostProgress(*queue_, handlers_, {received_, TotalBytes() < 0 ? -1 : resumeOffset_ + TotalBytes()});
        }
        PostCompletion(*queue_, handlers_, std::move(error));
    }

private:
    std::string ErrorText(int curlCode) const {
        // May quote the server (a redirect target): no control characters.
        return text::EscapeControlCharacters(
            errorBuffer_[0] != '\0' ? std::string_view(errorBuffer_)
                                    : std::string_view(curl_easy_strerror(static_cast<CURLcode>(curlCode))));
    }

    // Body length announced by the current answer, or -1 when there is none. For a continued file
    // this is only the remainder: with 1000 bytes kept and 500 announced, callers add
    // resumeOffset_ to get 1500.
    int64_t TotalBytes() const {
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
            return -1;
        }
        return length < 0 ? -1 : static_cast<int64_t>(length);
    }

    // Empty when the body may go on; otherwise why it may not.
    std::string Refusal(size_t more) {
        // The whole file: a continued one counts the part kept before this answer.
        const int64_t total = TotalBytes() < 0 ? -1 : resumeOffset_ + TotalBytes();
        // Testing both values refuses an announced body that is too large at its first chunk, and
        // stops one without a length at the chunk that would pass the limit, before it is
        // buffered.
        const int64_t after = received_ + static_cast<int64_t>(more);
        if (options_.maxBytes > 0 && (after > options_.maxBytes || total > options_.maxBytes)) {
            return "The answer is larger than the limit of " + std::to_string(options_.maxBytes) + " bytes";
        }
        // nextSpaceCheck_ starts at 0, so the first chunk is always checked, and after that about
        // every 8 MiB. This spares a statvfs() call for each chunk.
        if (options_.keepFreeBytes > 0 && after >= nextSpaceCheck_) {
            nextSpaceCheck_ = after + kFreeSpaceCheckBytes;
            const int64_t free = FreeBytesBeside(path_);
            // What is still to come: the rest of an announced body, or the next stretch of one without length.
            const int64_t coming = total >= 0 ? total - received_ : kFreeSpaceCheckBytes;
            // Example: 150 MiB free, 100 MiB still to come and 60 MiB to keep leaves 50 MiB, so
            // the body is refused. When the free space is unknown (-1), the transfer goes on.
            if (free >= 0 && free - coming < options_.keepFreeBytes) {
                return "Not enough free space for the answer beside " + path_.string() + " (" +
                       std::to_string(free) + " bytes free, " + std::to_string(options_.keepFreeBytes) +
                       " to keep)";
            }
        }
        return {};
    }

    // libcurl's write callback. Returning anything but the number of bytes given ends the
    // transfer, so each failure stores its reason before returning 0.
    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<DownloadJob*>(user);
        const size_t bytes = size * count;
        // True only before any body bytes have been counted: from then on received_ is past
        // resumeOffset_. It has to run before Refusal() and Append(), which rely on both counters
        // describing the file as it now is.
        if (self->received_ == self->resumeOffset_ && self->resumeOffset_ > 0 && !self->ContinuesFile()) {
            // The server sent the whole file (it changed, or it ignores ranges): it replaces the part kept.
            if (!self->file_.Restart()) {
                self->writeError_ = self->file_.lastError();
                return 0;
            }
            self->resumeOffset_ = 0;
            self->received_ = 0;
        }
        if (std::string why = self->Refusal(bytes); !why.empty()) {
            self->refusal_ = std::move(why);
            return 0;  // libcurl ends the transfer with a write error
        }
        if (!self->file_.Append(data, bytes)) {
            self->writeError_ = self->file_.lastError();
            return 0;  // libcurl ends the transfer with a write error
        }
        // Counts bytes accepted by Append(), some of which may still be in the buffer.
        self->received_ += static_cast<int64_t>(bytes);
        const auto now = std::chrono::steady_clock::now();
        if (now - self->lastProgress_ >= kProgressInterval) {
            self->lastProgress_ = now;
            const int64_t total = self->TotalBytes();
            PostProgress(*self->queue_, self->handlers_,
                         {self->received_, total < 0 ? -1 : self->resumeOffset_ + total});
        }
        return bytes;
    }

    // Called for each header line, the status line included. The data is not null-terminated, so
    // its length comes from the arguments.
    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<DownloadJob*>(user);
        const size_t bytes = size * count;
        const std::string_view line(data, bytes);
        // Each answer on the way overwrites this, so after redirects the status line of the last
        // one remains for the error message.
        if (line.starts_with("HTTP/")) {
            self->statusLine_ = text::EscapeControlCharacters(TrimLineEnd(line));
        }
        return bytes;
    }

    // A 206 answer continues the file kept; anything else starts it anew.
    bool ContinuesFile() const {
        long code = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
        return code == 206;
    }

    std::string url_;
    std::filesystem::path path_;
    std::shared_ptr<rt::MainThreadQueue> queue_;
    std::shared_ptr<DownloadHandlers> handlers_;
    DownloadOptions options_;
    std::unique_ptr<CURL, EasyCleanup> easy_;
    BufferedFile file_;
    int64_t received_ = 0;      // bytes of the file, those kept from an earlier transfer included
    int64_t resumeOffset_ = 0;  // bytes kept from an earlier transfer
    std::unique_ptr<curl_slist, SlistCleanup> headers_;
    std::chrono::steady_clock::time_point lastProgress_{};
    std::string statusLine_;
    std::string writeError_;
    std::string refusal_;  // the size limits ended the transfer
    // Value of received_ plus the incoming chunk from which Refusal() looks at the free space
    // again.
    int64_t nextSpaceCheck_ = 0;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace detail

std::string_view DownloadError::KindName(Kind kind) {
    switch (kind) {
        case Kind::InvalidUrl:
            return "InvalidUrlError";
        case Kind::Connection:
            return "ConnectionError";
        case Kind::Http:
            return "HttpError";
        case Kind::Write:
            return "WriteError";
        case Kind::Incomplete:
            return "IncompleteError";
        case Kind::TooLarge:
            return "TooLargeError";
    }
    // Reached only by a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new kind is not handled above.
    return "DownloadError";
}

// Gives for example "DownloadError.HttpError: HTTP 404", followed by an indented "at" line with
// the attempted request when details are present.
std::string DownloadError::Describe() const {
    std::string text = "DownloadError.";
    text += KindName(kind);
    text += ": ";
    text += message;
    if (!details.empty()) {
        text += "\n  at ";
        text += details;
    }
    return text;
}

DownloadClient::DownloadClient()
    : handlers_(std::make_shared<detail::DownloadHandlers>()), options_(std::make_unique<detail::DownloadOptions>()) {}

// Destroying the client does not stop a running transfer: the job and the posted tasks share the
// handlers, which may still be called afterwards. Whatever they capture has to stay valid until
// then. Moving leaves the source with null handlers_ and options_, hence the null tests in the
// methods below.
DownloadClient::~DownloadClient() = default;
DownloadClient::DownloadClient(DownloadClient&&) noexcept = default;
DownloadClient& DownloadClient::operator=(DownloadClient&&) noexcept = default;

bool DownloadClient::IsAbsoluteUrl(std::string_view url) {
    detail::TransferWorker::Shared();  // libcurl's global state must exist before the URL parser runs
    std::unique_ptr<CURLU, detail::UrlCleanup> parsed(curl_url());
    // An embedded null would cut the text at c_str(), and only the part before it would be
    // checked.
    if (!parsed || url.find('\0') != std::string_view::npos) {
        return false;
    }
    const std::string encoded = text::EncodeUnsafeUrlCharacters(url);
    // With no flags, the parser does not guess a scheme, so "example.com/a.mp4" is rejected as not
    // absolute.
    if (curl_url_set(parsed.get(), CURLUPART_URL, encoded.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    char* scheme = nullptr;
    char* host = nullptr;
    const bool haveScheme = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
    const bool haveHost = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    // The two flags come first because scheme and host stay null when their lookup fails.
    const bool ok = haveScheme && haveHost && host[0] != '\0' &&
                    (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
    curl_free(scheme);
    curl_free(host);
    return ok;
}

// Starts the client's single transfer. Problems found here, such as an invalid URL or a file that
// cannot be created, go through the queue to the completion handler like any later failure, so
// callers have one place to handle errors.
void DownloadClient::StartDownload(const std::string& rawUrl, const std::filesystem::path& file,
                                   std::shared_ptr<rt::MainThreadQueue> queue) {
    assert(queue && "DownloadClient::StartDownload(): pass the main-thread queue");
    assert(!started_ && "DownloadClient::StartDownload(): one transfer per client; make a new client");
    // Repeats the asserts for builds where NDEBUG removes them; the call then does nothing and no
    // completion follows. handlers_ and options_ are created and moved together, so testing one
    // covers the use of *options_ below.
    if (!queue || started_ || !handlers_) {
        return;
    }
    // Set before the first failure can be reported, so a client whose URL was invalid is used up
    // as well.
    started_ = true;
    const std::string url = text::EncodeUnsafeUrlCharacters(rawUrl);
    if (!IsAbsoluteUrl(url)) {
        detail::PostCompletion(*queue, handlers_,
                               DownloadError{DownloadError::Kind::InvalidUrl, "Invalid URI: '" + url + "'",
                                             "GET " + url + " into " + file.string()});
        return;
    }
    // The job gets its own copy of the options and shares the handlers, so it does not refer back
    // to the client.
    auto job = std::make_shared<detail::DownloadJob>(url, file, queue, handlers_, *options_);
    if (auto error = job->Prepare()) {
        detail::PostCompletion(*queue, handlers_, std::move(*error));
        return;
    }
    detail::TransferWorker::Shared()->Add(std::move(job));
}

void DownloadClient::SetCompletenessCheck(CompletenessCheck check) {
    assert(options_ && !started_ && "DownloadClient::SetCompletenessCheck(): set it before StartDownload()");
    if (options_ && !started_) {
        options_->completenessCheck = std::move(check);
    }
}

void DownloadClient::SetSizeLimits(int64_t maxBytes, int64_t keepFreeBytes) {
    assert(options_ && !started_ && "DownloadClient::SetSizeLimits(): set them before StartDownload()");
    if (options_ && !started_) {
        // Negative values become 0, which switches the limit off.
        options_->maxBytes = std::max<int64_t>(0, maxBytes);
        options_->keepFreeBytes = std::max<int64_t>(0, keepFreeBytes);
    }
}

void DownloadClient::SetResume(std::string validator) {
    assert(options_ && !started_ && "DownloadClient::SetResume(): set it before StartDownload()");
    if (options_ && !started_) {
        // An empty validator still requests a resume, because the optional then holds a value.
        options_->resumeValidator = std::move(validator);
    }
}

void DownloadClient::SetIfNoneMatch(std::string etag) {
    assert(options_ && !started_ && "DownloadClient::SetIfNoneMatch(): set it before StartDownload()");
    if (options_ && !started_) {
        options_->ifNoneMatch = std::move(etag);
    }
}

void DownloadClient::SetProgressHandler(ProgressHandler handler) {
    assert(handlers_ && "DownloadClient::SetProgressHandler(): the client was moved from");
    if (handlers_) {
        // Allowed during a transfer too: posted tasks look the handler up when they run on the
        // main thread.
        handlers_->progress = std::move(handler);
    }
}

void DownloadClient::SetCompletionHandler(CompletionHandler handler) {
    assert(handlers_ && "DownloadClient::SetCompletionHandler(): the client was moved from");
    if (handlers_) {
        handlers_->completion = std::move(handler);
    }
}

// True from StartDownload() until the completion task runs on the main thread, so it can still be
// true for a while after the last byte has been written. A moved-from client is not busy.
bool DownloadClient::isBusy() const {
    return started_ && handlers_ && !handlers_->completed;
}

}  // namespace orbisto::net

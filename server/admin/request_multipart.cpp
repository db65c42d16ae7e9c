// A multipart/form-data body kept in a file, split without holding it in memory: file parts go
// straight to files of their own, plain fields stay in memory.
#include "server/admin/request_multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "server/http/http_types.h"

namespace orbisto::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlock = 1 << 20;

// The body read forward through a window of at most a few blocks.
class BodyReader {
public:
    explicit BodyReader(int fd) : fd_(fd) {
        // The first delimiter may open the body; with a CRLF in front every delimiter looks alike.
        window_ = "\r\n";
    }

    // Makes at least `want` bytes visible from the read position, unless the body ends first.
    bool Fill(std::size_t want, std::string* error) {
        while (window_.size() - at_ < want && !ended_) {
            if (at_ > kReadBlock) {
                window_.erase(0, at_);
                at_ = 0;
            }
            const std::size_t old = window_.size();
            window_.resize(old + kReadBlock);
            const ssize_t n = ::read(fd_, window_.data() + old, kReadBlock);
            if (n < 0) {
                window_.resize(old);
                *error = "cannot read the upload: " + std::string(std::strerror(errno));
                return false;
            }
            window_.resize(old + static_cast<std::size_t>(n));
            if (n == 0) ended_ = true;
        }
        return true;
    }
    std::string_view Visible() const { return std::string_view(window_).substr(at_); }
    void Skip(std::size_t n) { at_ += n; }
    bool Ended() const { return ended_; }

private:
    int fd_;
    std::string window_;
    std::size_t at_ = 0;
    bool ended_ = false;
};

// Where one part's data goes: memory (bounded) or its own file.
class PartSink {
public:
    PartSink(FormPart& part, const fs::path& folder, std::size_t max_field_bytes, std::string* error)
        : part_(part), max_field_bytes_(max_field_bytes) {
        if (part.filename.empty()) return;
        std::error_code ec;
        fs::create_directories(folder, ec);
        std::string pattern = (folder / "upload-XXXXXX").string();
        file_ = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!file_.Valid()) {
            *error = "cannot store the upload in " + folder.string() + ": " + std::strerror(errno);
            return;
        }
        part.file = pattern;
    }
    bool Opened() const { return part_.filename.empty() || file_.Valid(); }

    bool Write(std::string_view bytes, std::string* error) {
        if (!file_.Valid()) {
            if (part_.data.size() + bytes.size() > max_field_bytes_) {
                *error = "the form field " + part_.name + " is too long";
                return false;
            }
            part_.data.append(bytes);
            return true;
        }
        while (!bytes.empty()) {
            const ssize_t n = ::write(file_.Get(), bytes.data(), bytes.size());
            if (n <= 0) {
                *error = "cannot store the upload: " + std::string(std::strerror(errno));
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    FormPart& part_;
    std::size_t max_field_bytes_;
    UniqueFd file_;
};

// Removes the files of the parts unless released (on success).
class PartFiles {
public:
    explicit PartFiles(std::vector<FormPart>& parts) : parts_(parts) {}
    PartFiles(const PartFiles&) = delete;
    PartFiles& operator=(const PartFiles&) = delete;
    ~PartFiles() {
        if (released_) return;
        std::error_code ec;
        for (const auto& part : parts_) {
            if (!part.file.empty()) fs::remove(part.file, ec);
        }
    }
    void Release() { released_ = true; }

private:
    std::vector<FormPart>& parts_;
    bool released_ = false;
};

}  // namespace

std::optional<std::vector<FormPart>> SplitMultipartFile(std::string_view content_type, const fs::path& body_file,
                                                        const fs::path& folder, const MultipartLimits& limits,
                                                        std::string* error) {
    const auto boundary = MultipartBoundary(content_type);
    if (!boundary) {
        *error = "the body is not multipart/form-data with a boundary";
        return std::nullopt;
    }
    UniqueFd fd(::open(body_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        *error = "cannot read the upload";
        return std::nullopt;
    }
    const std::string marker = "\r\n--" + *boundary;
    auto malformed = [&](const char* why) -> std::optional<std::vector<FormPart>> {
        if (error->empty()) *error = std::string("malformed multipart body: ") + why;
        return std::nullopt;
    };
    BodyReader reader(fd.Get());
    std::vector<FormPart> parts;
    PartFiles files(parts);

    // The preamble: everything before the first delimiter is ignored.
    for (;;) {
        if (!reader.Fill(kReadBlock, error)) return std::nullopt;
        const std::string_view visible = reader.Visible();
        const std::size_t found = visible.find(marker);
        if (found != std::string_view::npos) {
            reader.Skip(found + marker.size());
            break;
        }
        if (reader.Ended()) return malformed("no delimiter");
        reader.Skip(visible.size() - (marker.size() - 1));
    }
    for (;;) {
        // After a delimiter: "--" closes the body, CRLF opens a part.
        if (!reader.Fill(2, error)) return std::nullopt;
        if (reader.Visible().substr(0, 2) == "--") break;
        if (reader.Visible().substr(0, 2) != "\r\n") return malformed("a delimiter without CRLF");
        reader.Skip(2);
        if (!reader.Fill(limits.max_part_header_bytes + 4, error)) return std::nullopt;
        const std::size_t headers_end = reader.Visible().find("\r\n\r\n");
        if (headers_end == std::string_view::npos || headers_end > limits.max_part_header_bytes) {
            return malformed("a part without the end of its headers");
        }
        FormPart& part = parts.emplace_back();
        if (!ParsePartHeaders(reader.Visible().substr(0, headers_end), &part)) return malformed("a part without a name");
        reader.Skip(headers_end + 4);
        PartSink sink(part, folder, limits.max_field_bytes, error);
        if (!sink.Opened()) return std::nullopt;
        // The data runs to a delimiter followed by CRLF or "--"; a delimiter-like run followed by
        // anything else is data. What may still be the start of a delimiter stays in the window.
        for (;;) {
            if (!reader.Fill(kReadBlock, error)) return std::nullopt;
            const std::string_view visible = reader.Visible();
            std::size_t end = std::string_view::npos;
            for (std::size_t from = 0;;) {
                const std::size_t found = visible.find(marker, from);
                if (found == std::string_view::npos || found + marker.size() + 2 > visible.size()) {
                    end = found;
                    break;
                }
                const std::string_view after = visible.substr(found + marker.size(), 2);
                if (after == "\r\n" || after == "--") {
                    end = found;
                    break;
                }
                from = found + 1;
            }
            const bool complete = end != std::string_view::npos && end + marker.size() + 2 <= visible.size();
            if (complete) {
                if (!sink.Write(visible.substr(0, end), error)) return std::nullopt;
                reader.Skip(end + marker.size());
                break;
            }
            if (reader.Ended()) return malformed("a missing closing delimiter");
            // Keep back what could be a delimiter cut by the window's end.
            const std::size_t keep = std::min(visible.size(), marker.size() + 2);
            const std::size_t flush = end != std::string_view::npos ? end : visible.size() - keep;
            if (!sink.Write(visible.substr(0, flush), error)) return std::nullopt;
            reader.Skip(flush);
        }
    }
    files.Release();
    return parts;
}

}  // namespace orbisto::server

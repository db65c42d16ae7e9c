// Settings file: tolerant loading and atomic replacement.
#include "platform/storage/settings.h"

#include "platform/runtime/log.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace orbisto::storage {

namespace {

using Json = nlohmann::json;

// Settings are a handful of small values; anything far larger is not a settings file.
constexpr std::uintmax_t kMaxFileSize = 1 << 20;
// Bounds the library's recursion when values of other kinds are copied and written back.
constexpr int kMaxDepth = 64;

// Thrown by the parse callback to leave the parser at once; Load catches it and treats the
// document as corrupt.
struct TooDeep {};

// Sole owner of a descriptor, so the early returns in WriteLocked need no close of their own.
// Copying is disabled because two owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports the result (close can report a failed write-back).
    bool Close() {
        // Cleared before the close, so the destructor does not close the number again after
        // another thread may have been given it.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

std::string ErrnoText() {
    return std::strerror(errno);
}

// write may take only part of the data, so the loop continues from the bytes done. An interrupted
// call is repeated; on another error errno is left for the caller's message.
bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Load takes no lock, since no other thread can know the object during construction.
Settings::Settings(std::filesystem::path file) : file_(std::move(file)) {
    Load();
}

void Settings::Load() {
    std::error_code ec;
    const auto status = std::filesystem::status(file_, ec);
    // Tested before ec, because a missing file can set ec as well and would then be logged as an
    // error.
    if (status.type() == std::filesystem::file_type::not_found) return;  // first launch
    const std::string prefix = "Settings: cannot read " + file_.string() + ": ";
    if (ec) {
        rt::Log::Error(prefix + ec.message() + "; using defaults");
        return;
    }
    // status follows links, so a link to a regular file passes. A directory or a pipe stops here,
    // before an open that could block.
    if (!std::filesystem::is_regular_file(status)) {
        rt::Log::Error(prefix + "not a regular file; using defaults");
        return;
    }
    const auto size = std::filesystem::file_size(file_, ec);
    // ec comes first, as size means nothing after a failure. A file of exactly 1048576 bytes is
    // still read.
    if (ec || size > kMaxFileSize) {
        rt::Log::Error(prefix + (ec ? ec.message() : std::string("file too large")) + "; using defaults");
        return;
    }
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        rt::Log::Error(prefix + ErrnoText() + "; using defaults");
        return;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file is no read error; its empty text fails the parse below and counts as corrupt.
    if (in.bad()) {
        rt::Log::Error(prefix + "read failed; using defaults");
        return;
    }
    Json document;
    try {
        document = Json::parse(
            text.str(),
            [](int depth, Json::parse_event_t, Json&) {
                // Returning false would only drop this value and parse on; the exception ends the
                // descent. allow_exceptions does not cover what the callback throws.
                if (depth > kMaxDepth) throw TooDeep{};
                return true;
            },
            /*allow_exceptions=*/false);
    } catch (const TooDeep&) {
        document = Json(Json::value_t::discarded);
    }
    if (document.is_discarded() || !document.is_object()) {
        rt::Log::Error(prefix +
                       "the file is corrupt (not a JSON object); using defaults, the file is kept until "
                       "the next change replaces it");
        return;
    }
    for (auto it = document.begin(); it != document.end(); ++it) {
        const Json& v = it.value();
        // The library's integer test is also true for unsigned numbers, and its parser stores
        // non-negative ones as unsigned. So -5 goes here, 7 to the next branch, and
        // 9223372036854775808, one above INT64_MAX, is kept as Foreign.
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            values_.emplace(it.key(), v.get<int64_t>());
        } else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
            values_.emplace(it.key(), static_cast<int64_t>(v.get<uint64_t>()));
        } else if (v.is_string()) {
            values_.emplace(it.key(), v.get<std::string>());
        } else {
            values_.emplace(it.key(), Foreign{v.dump()});
        }
    }
}

bool Settings::Has(std::string_view key) const {
    std::lock_guard lock(mutex_);
    // Also true for a Foreign member, for which GetInt and GetString both return the default.
    return values_.find(key) != values_.end();
}

int64_t Settings::GetInt(std::string_view key, int64_t defaultValue) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return defaultValue;
    // Kinds are not converted: the text "5" read as an integer gives the default.
    if (const auto* v = std::get_if<int64_t>(&it->second)) return *v;
    return defaultValue;
}

std::string Settings::GetString(std::string_view key, std::string_view defaultValue) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::string(defaultValue);
    if (const auto* v = std::get_if<std::string>(&it->second)) return *v;
    return std::string(defaultValue);
}

bool Settings::SetInt(std::string_view key, int64_t value) {
    return Store(key, value);
}

bool Settings::SetString(std::string_view key, std::string_view value) {
    return Store(key, std::string(value));
}

// One lock covers both the map change and the file write, so files land in the order of the
// changes. Readers wait meanwhile for the disk.
bool Settings::Store(std::string_view key, Value value) {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) {
        values_.emplace(std::string(key), std::move(value));
    } else {
        // Replaces a value of another kind too, so setting a key that held a Foreign member drops
        // its old JSON.
        it->second = std::move(value);
    }
    return WriteLocked();
}

// The caller holds mutex_. Builds the document from the whole map and returns true once the rename
// has succeeded.
bool Settings::WriteLocked() {
    Json document = Json::object();
    for (const auto& [key, value] : values_) {
        if (const auto* i = std::get_if<int64_t>(&value)) {
            document[key] = *i;
        } else if (const auto* s = std::get_if<std::string>(&value)) {
            document[key] = *s;
        } else {
            document[key] = Json::parse(std::get<Foreign>(value).json, nullptr, false);
        }
    }
    // Invalid UTF-8 in a text value is replaced rather than making the dump throw.
    const std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";

    const std::string fail = "Settings: cannot write " + file_.string() + ": ";
    const std::string keep = "; the value is kept in memory only";
    // A bare file name has an empty parent path, which can be neither created nor opened; "."
    // stands for it.
    const std::filesystem::path directory = file_.parent_path().empty() ? "." : file_.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        rt::Log::Error(fail + ec.message() + keep);
        return false;
    }

    // In the target's own directory, because rename cannot cross file systems. mkstemp fills in
    // the name and makes the file readable by its owner only, which the settings file then keeps.
    std::string tempName = (directory / (file_.filename().string() + ".tmp.XXXXXX")).string();
    FileDescriptor temp(::mkstemp(tempName.data()));
    if (!temp.valid()) {
        rt::Log::Error(fail + ErrnoText() + keep);
        return false;
    }
    // Callers pass ErrnoText() as the argument, so it is read before unlink can change errno.
    const auto discard = [&](const std::string& reason) {
        ::unlink(tempName.c_str());
        rt::Log::Error(fail + reason + keep);
        return false;
    };
    if (!WriteAll(temp.get(), text)) return discard(ErrnoText());
    // Must come before the rename: otherwise a crash could leave the final name on data that has
    // not reached the disk.
    if (::fsync(temp.get()) != 0) return discard(ErrnoText());
    if (!temp.Close()) return discard(ErrnoText());
    if (::rename(tempName.c_str(), file_.c_str()) != 0) return discard(ErrnoText());

    // Make the rename itself durable; a failure here leaves a complete file either way.
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
    return true;
}

}  // namespace orbisto::storage

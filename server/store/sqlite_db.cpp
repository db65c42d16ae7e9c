// The SQLite engine behind Database.
#include "server/store/database_backend.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "server/common/log.h"

namespace orbisto::server {
namespace {

void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

// Creates the file with owner-only permissions before SQLite opens it, so it never exists wider.
bool EnsureOwnerOnlyFile(const std::filesystem::path& path, std::string* error) {
    // Without O_EXCL an existing file is opened as it is, and its contents are kept.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        SetError(error, "cannot create " + path.string() + ": " + std::strerror(errno));
        return false;
    }
    // The mode given to open() counts only for a new file; this also narrows an existing one, for
    // example from 0644 to 0600.
    const bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    ::close(fd);
    if (!ok) SetError(error, "cannot restrict permissions of " + path.string());
    return ok;
}

// The identity of the opened file; another identity at the path means our file is no longer the one
// others will open, so what is written to it is lost.
struct FileWatch {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
    // Goes from false to true once and is never reset, even if the original file returns to its
    // path.
    std::atomic<bool> lost{false};

    std::string Message() const {
        return "the database file " + path.string() +
               " was deleted or replaced while in use; no more changes are taken";
    }
    bool Intact() {
        if (lost) return false;
        struct stat now {};
        // A file renamed over the path has another inode and fails this test, while a change made
        // in place keeps the inode and passes. A stat() that fails counts as a loss too.
        if (::stat(path.c_str(), &now) == 0 && now.st_dev == device && now.st_ino == inode) return true;
        // exchange() returns the previous value, so the loss is logged once however many cursors
        // run into it.
        if (!lost.exchange(true)) LogError(Message());
        return false;
    }
};

class SqliteCursor final : public detail::Cursor {
public:
    SqliteCursor(sqlite3_stmt* handle, std::shared_ptr<FileWatch> watch) : handle_(handle), watch_(std::move(watch)) {}
    SqliteCursor(const SqliteCursor&) = delete;
    SqliteCursor& operator=(const SqliteCursor&) = delete;
    ~SqliteCursor() override { sqlite3_finalize(handle_); }

    bool BindText(int index, std::string_view text) override {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before
        // Next() runs. The explicit size means no terminating zero is needed.
        return sqlite3_bind_text64(handle_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
               SQLITE_OK;
    }
    bool BindInt(int index, std::int64_t value) override {
        return sqlite3_bind_int64(handle_, index, value) == SQLITE_OK;
    }
    bool BindBlob(int index, std::span<const std::uint8_t> bytes) override {
        // An empty span may carry a null pointer, which SQLite would bind as NULL; pointing at
        // this byte with size 0 binds a zero-length blob instead.
        static const std::uint8_t kEmpty = 0;
        const void* data = bytes.empty() ? &kEmpty : bytes.data();
        return sqlite3_bind_blob64(handle_, index, data, bytes.size(), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool BindReal(int index, double value) override { return sqlite3_bind_double(handle_, index, value) == SQLITE_OK; }
    bool BindNull(int index) override { return sqlite3_bind_null(handle_, index) == SQLITE_OK; }

    Statement::Step Next() override {
        // Statements that only read skip the check, which is how reads go on after the file is
        // lost.
        if (sqlite3_stmt_readonly(handle_) == 0 && !watch_->Intact()) return Statement::Step::Error;
        const int rc = sqlite3_step(handle_);
        if (rc == SQLITE_ROW) return Statement::Step::Row;
        if (rc == SQLITE_DONE) return Statement::Step::Done;
        // Other results, including a lock still held after the busy timeout, end up here;
        // LastError() has the details.
        return Statement::Step::Error;
    }

    // Columns count from 0, unlike parameters, which count from 1.
    bool IsNull(int column) const override { return sqlite3_column_type(handle_, column) == SQLITE_NULL; }
    std::string Text(int column) const override {
        const auto* text = sqlite3_column_text(handle_, column);
        // Asked for after sqlite3_column_text(), which may convert the value: the size must be
        // that of the converted text.
        const int size = sqlite3_column_bytes(handle_, column);
        if (text == nullptr) return {};
        return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
    }
    std::int64_t Int(int column) const override { return sqlite3_column_int64(handle_, column); }
    double Real(int column) const override { return sqlite3_column_double(handle_, column); }
    std::vector<std::uint8_t> Blob(int column) const override {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(handle_, column));
        const int size = sqlite3_column_bytes(handle_, column);
        // NULL and a zero-length blob both come back as an empty vector; IsNull() tells them
        // apart.
        if (data == nullptr || size <= 0) return {};
        return std::vector<std::uint8_t>(data, data + size);
    }

private:
    sqlite3_stmt* handle_ = nullptr;
    std::shared_ptr<FileWatch> watch_;
};

class SqliteConnection final : public detail::Connection {
public:
    SqliteConnection(sqlite3* handle, std::shared_ptr<FileWatch> watch) : handle_(handle), watch_(std::move(watch)) {}
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    // sqlite3_close() refuses while a statement is not finalized, so the cursors have to be
    // destroyed first.
    ~SqliteConnection() override { sqlite3_close(handle_); }

    Dialect dialect() const override { return Dialect::SQLite; }

    bool ExecuteScript(const char* sql, std::string* error) override {
        char* message = nullptr;
        // Statements run in order up to the first failure; outside a transaction the earlier ones
        // stay in effect.
        if (sqlite3_exec(handle_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            SetError(error, message != nullptr ? message : sqlite3_errmsg(handle_));
            sqlite3_free(message);
            return false;
        }
        return true;
    }

    std::unique_ptr<detail::Cursor> Prepare(std::string_view sql, std::string* error) override {
        sqlite3_stmt* stmt = nullptr;
        // The length is passed because a string_view need not end in a zero. The null last
        // argument drops the tail, so only the first statement in `sql` is compiled.
        if (sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
            SetError(error, sqlite3_errmsg(handle_));
            sqlite3_finalize(stmt);
            return nullptr;
        }
        return std::make_unique<SqliteCursor>(stmt, watch_);
    }

    // SQLite's own message would not mention a replaced file, so the watch's message takes
    // precedence.
    std::string LastError() const override { return watch_->lost ? watch_->Message() : sqlite3_errmsg(handle_); }
    // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not at
    // the first write.
    bool Begin() override { return watch_->Intact() && ExecuteScript("BEGIN IMMEDIATE", nullptr); }
    bool Commit(std::string* error) override { return ExecuteScript("COMMIT", error); }
    void Rollback() override { ExecuteScript("ROLLBACK", nullptr); }
    bool WaitForNotification(const char*, std::chrono::milliseconds timeout) override {
        // The sleep paces callers that loop: MarkerWatch::Run() reads the feed after each such
        // wait.
        std::this_thread::sleep_for(timeout);
        return false;
    }

private:
    sqlite3* handle_ = nullptr;
    std::shared_ptr<FileWatch> watch_;
};

// Opens `name` (a path or a file: URI) with `flags`, extended result codes and busy waiting on; nullptr
// after saying why in `error`.
sqlite3* OpenHandle(const std::string& name, int flags, const std::filesystem::path& path, std::string* error) {
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        SetError(error, "cannot open database " + path.string() + ": " +
                            (handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
        // A failed open usually still yields a handle, which has to be closed; it is null when
        // memory ran out, hence sqlite3_errstr() above.
        sqlite3_close(handle);
        return nullptr;
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, 5000);
    return handle;
}

}  // namespace

std::optional<Database> Database::Open(const std::filesystem::path& path, bool create, std::string* error) {
    if (create && !EnsureOwnerOnlyFile(path, error)) return std::nullopt;
    // There is no SQLITE_OPEN_CREATE, so a missing file is an error unless the step above made it;
    // SQLite accepts the empty file as a new database.
    sqlite3* handle = OpenHandle(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, path, error);
    if (handle == nullptr) return std::nullopt;
    auto watch = std::make_shared<FileWatch>();
    watch->path = path;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        SetError(error, "cannot open database " + path.string() + ": " + std::strerror(errno));
        sqlite3_close(handle);
        return std::nullopt;
    }
    watch->device = info.st_dev;
    watch->inode = info.st_ino;
    // From here `db` owns the handle, so the return below closes it without an explicit
    // sqlite3_close().
    Database db(std::make_unique<SqliteConnection>(handle, std::move(watch)));
    // Reads through a memory map of the file: the look-alike check reads megabytes of word lists per
    // picture, which through the page cache of one connection would be copied in by system calls.
    if (!db.ExecuteScript("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                          "PRAGMA mmap_size = 1073741824;",
                          error)) {
        return std::nullopt;
    }
    return db;
}

std::optional<Database> Database::OpenReadOnly(const std::filesystem::path& path, std::string* error) {
    // A WAL database needs its shared-memory file; where that cannot be made (a read-only folder) the
    // file is read as immutable, which is what a read-only copy is.
    const bool folder_writable = ::access(path.parent_path().c_str(), W_OK) == 0;
    std::string uri = "file:";
    for (const char c : path.string()) {
        // These characters have a meaning in a URI and would cut or alter the path: '?' is 0x3F,
        // so "a?b" becomes "a%3Fb".
        if (c == '?' || c == '#' || c == '%') {
            static constexpr char kHex[] = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            uri += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
            uri += c;
        }
    }
    // immutable=1 turns off locking and change detection, so it is added only when the folder
    // cannot be written.
    uri += folder_writable ? "?mode=ro" : "?mode=ro&immutable=1";
    sqlite3* handle = OpenHandle(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, path, error);
    if (handle == nullptr) return std::nullopt;
    auto watch = std::make_shared<FileWatch>();
    watch->path = path;
    struct stat info {};
    // A failure is tolerated because reading never consults the recorded identity.
    if (::stat(path.c_str(), &info) == 0) {
        watch->device = info.st_dev;
        watch->inode = info.st_ino;
    }
    return Database(std::make_unique<SqliteConnection>(handle, std::move(watch)));
}

}  // namespace orbisto::server

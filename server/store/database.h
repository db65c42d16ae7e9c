// Move-only wrappers over a database connection (SQLite file or PostgreSQL server), its statements and
// its transactions: one API over both engines.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Supports: SQLite (open, optionally creating, owner-only file mode; WAL journal; busy waiting) and
// PostgreSQL (a postgresql:// connection URI; a lost connection is re-established with a bounded backoff
// and the statement retried when no transaction was open); statements with bound parameters only
// (values never enter SQL text) written `?1, ?2, ...` for both engines; transactions rolled back unless
// committed (SQLite: BEGIN IMMEDIATE). An SQLite file is watched: once it is deleted or replaced under
// a running process, every write fails with a logged error (it would land in a file no one will read
// again) while reads go on. Thread guarantees: one Database and its statements belong to one
// thread at a time; callers that share a connection serialise access themselves. Statements must not
// outlive their Database.
namespace orbisto::server {

enum class Dialect { SQLite, PostgreSQL };

namespace detail {
class Connection;
class Cursor;
}  // namespace detail

class Statement;

class Database {
public:
    // Opens the SQLite file `path`; with `create` a missing file is created with mode 0600.
    static std::optional<Database> Open(const std::filesystem::path& path, bool create, std::string* error);
    // Opens the SQLite file `path` for reading only: nothing is written, so a read-only file or folder works.
    static std::optional<Database> OpenReadOnly(const std::filesystem::path& path, std::string* error);
    // Connects to PostgreSQL (`postgresql://user@host:port/db?...`). Errors never quote a password.
    static std::optional<Database> Connect(const std::string& uri, std::string* error);

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    Dialect dialect() const;
    // Runs fixed SQL text of ours (schema, pragmas); never pass text built from outside input.
    bool ExecuteScript(const char* sql, std::string* error);
    std::optional<Statement> Prepare(std::string_view sql, std::string* error);
    std::string LastError() const;
    // True while the database server cannot be reached: a failure now says "try later", not "broken".
    bool Unreachable() const;
    // Waits up to `timeout` for a notification on `channel` (PostgreSQL LISTEN; the first call starts
    // listening, and listening survives a reconnection). SQLite has no notifications: it sleeps and
    // returns false.
    bool WaitForNotification(const char* channel, std::chrono::milliseconds timeout);

private:
    friend class Transaction;
    explicit Database(std::unique_ptr<detail::Connection> connection);
    std::unique_ptr<detail::Connection> connection_;
};

class Statement {
public:
    enum class Step { Row, Done, Error };

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as in the SQL text (?1, ?2, ...).
    bool Bind(int index, std::string_view text);
    bool Bind(int index, std::int64_t value);
    bool BindBlob(int index, std::span<const std::uint8_t> bytes);
    bool BindReal(int index, double value);
    bool BindNull(int index);

    Step Next();
    // Runs a statement that returns no rows; true when it finished.
    bool Run();

    bool IsNull(int column) const;
    std::string Text(int column) const;
    std::int64_t Int(int column) const;
    double Real(int column) const;
    std::vector<std::uint8_t> Blob(int column) const;

private:
    friend class Database;
    explicit Statement(std::unique_ptr<detail::Cursor> cursor);
    std::unique_ptr<detail::Cursor> cursor_;
};

// Begins on construction; rolls back in the destructor unless Commit() succeeded.
class Transaction {
public:
    explicit Transaction(Database& db);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    bool Active() const { return active_; }
    bool Commit(std::string* error);

private:
    Database& db_;
    bool active_ = false;
};

}  // namespace orbisto::server

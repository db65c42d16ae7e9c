// Move-only wrappers over an SQLite connection, its prepared statements and its transactions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// Supports: open (optionally creating, owner-only file mode), WAL journal, busy waiting, statements
// with bound parameters only (values never enter SQL text), immediate transactions rolled back unless
// committed. Thread guarantees: one Database and its statements belong to one thread at a time; callers
// that share a connection serialise access themselves. Statements must not outlive their Database.
namespace orbisto::server {

class Statement;

class Database {
public:
    // Opens `path`; with `create` a missing file is created with mode 0600. Errors go to `error`.
    static std::optional<Database> Open(const std::filesystem::path& path, bool create, std::string* error);
    // Opens `path` for reading only: nothing is written, so it works on a read-only file or folder.
    static std::optional<Database> OpenReadOnly(const std::filesystem::path& path, std::string* error);

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Runs fixed SQL text of ours (schema, pragmas); never pass text built from outside input.
    bool ExecuteScript(const char* sql, std::string* error);
    std::optional<Statement> Prepare(std::string_view sql, std::string* error);
    std::string LastError() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int Changes() const;

private:
    explicit Database(sqlite3* handle) : handle_(handle) {}
    sqlite3* handle_ = nullptr;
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
    Statement(sqlite3* db, sqlite3_stmt* handle) : db_(db), handle_(handle) {}
    sqlite3* db_ = nullptr;
    sqlite3_stmt* handle_ = nullptr;
};

// BEGIN IMMEDIATE on construction; rolls back in the destructor unless Commit() succeeded.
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

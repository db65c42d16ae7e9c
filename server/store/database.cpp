// The engine-independent side of Database, Statement and Transaction.
#include "server/store/database_backend.h"

#include <cassert>
#include <utility>

namespace orbisto::server {

// Forwards the public Database, Statement and Transaction calls to the engine objects behind them.
// Database owns a Connection; Prepare() wraps the Cursor it gets from it in a Statement, which
// owns that cursor. Transaction only borrows its Database by reference and drives Begin, Commit
// and Rollback on the same connection, so the Database has to stay alive and in place until the
// Transaction is destroyed. Moving from a Database or Statement leaves its pointer null.
Database::Database(std::unique_ptr<detail::Connection> connection) : connection_(std::move(connection)) {}
Database::Database(Database&& other) noexcept = default;
Database& Database::operator=(Database&& other) noexcept = default;
// Defined here because the header only forward-declares Connection, and unique_ptr needs the
// complete type to delete it.
Database::~Database() = default;

Dialect Database::dialect() const {
    assert(connection_ != nullptr && "Database::dialect(): use of a moved-from database");
    return connection_->dialect();
}

bool Database::ExecuteScript(const char* sql, std::string* error) {
    assert(connection_ != nullptr && "Database::ExecuteScript(): use of a moved-from database");
    return connection_->ExecuteScript(sql, error);
}

std::optional<Statement> Database::Prepare(std::string_view sql, std::string* error) {
    assert(connection_ != nullptr && "Database::Prepare(): use of a moved-from database");
    auto cursor = connection_->Prepare(sql, error);
    // Only the SQLite engine returns null, for SQL it cannot compile; PostgreSQL reports bad SQL
    // at the first Next().
    if (cursor == nullptr) return std::nullopt;
    return Statement(std::move(cursor));
}

bool Database::Unreachable() const {
    return connection_ != nullptr && connection_->Unreachable();
}

std::string Database::LastError() const {
    return connection_ != nullptr ? connection_->LastError() : "no database";
}

bool Database::WaitForNotification(const char* channel, std::chrono::milliseconds timeout) {
    assert(connection_ != nullptr && "Database::WaitForNotification(): use of a moved-from database");
    return connection_->WaitForNotification(channel, timeout);
}

Statement::Statement(std::unique_ptr<detail::Cursor> cursor) : cursor_(std::move(cursor)) {}
Statement::Statement(Statement&& other) noexcept = default;
Statement& Statement::operator=(Statement&& other) noexcept = default;
Statement::~Statement() = default;

bool Statement::Bind(int index, std::string_view text) {
    return cursor_->BindText(index, text);
}
bool Statement::Bind(int index, std::int64_t value) {
    return cursor_->BindInt(index, value);
}
bool Statement::BindBlob(int index, std::span<const std::uint8_t> bytes) {
    return cursor_->BindBlob(index, bytes);
}
bool Statement::BindReal(int index, double value) {
    return cursor_->BindReal(index, value);
}
bool Statement::BindNull(int index) {
    return cursor_->BindNull(index);
}
Statement::Step Statement::Next() {
    return cursor_->Next();
}
bool Statement::Run() {
    // Takes a single step, so a statement that yields a row gives Step::Row and therefore false,
    // although it did run.
    return Next() == Step::Done;
}
bool Statement::IsNull(int column) const {
    return cursor_->IsNull(column);
}
std::string Statement::Text(int column) const {
    return cursor_->Text(column);
}
std::int64_t Statement::Int(int column) const {
    return cursor_->Int(column);
}
double Statement::Real(int column) const {
    return cursor_->Real(column);
}
std::vector<std::uint8_t> Statement::Blob(int column) const {
    return cursor_->Blob(column);
}

Transaction::Transaction(Database& db) : db_(db) {
    // A constructor cannot return the failure, so it is kept in active_ and reported by Commit().
    active_ = db_.connection_->Begin();
}

Transaction::~Transaction() {
    if (active_) db_.connection_->Rollback();
}

bool Transaction::Commit(std::string* error) {
    if (!active_) {
        if (error != nullptr) *error = "transaction could not begin: " + db_.LastError();
        return false;
    }
    if (!db_.connection_->Commit(error)) return false;
    // Cleared only after success: when the engine's COMMIT fails, active_ stays true and the
    // destructor still rolls back.
    active_ = false;
    return true;
}

}  // namespace orbisto::server

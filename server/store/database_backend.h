// The engine side of Database: one connection and cursor implementation per database engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/store/database.h"

namespace orbisto::server::detail {

// A prepared statement with its bindings; the first Next() runs it.
class Cursor {
public:
    virtual ~Cursor() = default;
    virtual bool BindText(int index, std::string_view text) = 0;
    virtual bool BindInt(int index, std::int64_t value) = 0;
    virtual bool BindBlob(int index, std::span<const std::uint8_t> bytes) = 0;
    virtual bool BindReal(int index, double value) = 0;
    virtual bool BindNull(int index) = 0;
    virtual Statement::Step Next() = 0;
    virtual bool IsNull(int column) const = 0;
    virtual std::string Text(int column) const = 0;
    virtual std::int64_t Int(int column) const = 0;
    virtual double Real(int column) const = 0;
    virtual std::vector<std::uint8_t> Blob(int column) const = 0;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual Dialect dialect() const = 0;
    virtual bool ExecuteScript(const char* sql, std::string* error) = 0;
    virtual std::unique_ptr<Cursor> Prepare(std::string_view sql, std::string* error) = 0;
    virtual std::string LastError() const = 0;
    // True while the server behind the connection cannot be reached (a file never is).
    virtual bool Unreachable() const { return false; }
    // BEGIN in the engine's strongest form for a writer; COMMIT; ROLLBACK.
    virtual bool Begin() = 0;
    virtual bool Commit(std::string* error) = 0;
    virtual void Rollback() = 0;
    virtual bool WaitForNotification(const char* channel, std::chrono::milliseconds timeout) = 0;
};

}  // namespace orbisto::server::detail

// The PostgreSQL engine behind Database, over libpq.
#include "server/store/database_backend.h"
#include "server/common/log.h"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace orbisto::server {
namespace {

void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

std::string Trimmed(const char* text) {
    std::string out = text != nullptr ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Our statements number their parameters `?1`; PostgreSQL writes `$1`. Only our own fixed SQL passes here.
std::string WithDollarParameters(std::string_view sql) {
    std::string out(sql);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '?' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '$';
    }
    return out;
}

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

constexpr Oid kByteaOid = 17;

class PostgresConnection;

class PostgresCursor final : public detail::Cursor {
public:
    PostgresCursor(PostgresConnection& connection, std::string sql) : connection_(connection), sql_(std::move(sql)) {}

    bool BindText(int index, std::string_view text) override { return Set(index, std::string(text), false); }
    bool BindInt(int index, std::int64_t value) override { return Set(index, std::to_string(value), false); }
    bool BindBlob(int index, std::span<const std::uint8_t> bytes) override {
        return Set(index, std::string(bytes.begin(), bytes.end()), true);
    }
    bool BindReal(int index, double value) override {
        char digits[64];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
        if (ec != std::errc()) return false;
        return Set(index, std::string(digits, end), false);
    }
    bool BindNull(int index) override {
        if (!Grow(index)) return false;
        values_[static_cast<std::size_t>(index - 1)].reset();
        return true;
    }

    Statement::Step Next() override;

    bool IsNull(int column) const override { return PQgetisnull(result_.get(), row_, column) != 0; }
    std::string Text(int column) const override {
        const char* value = PQgetvalue(result_.get(), row_, column);
        return std::string(value, static_cast<std::size_t>(PQgetlength(result_.get(), row_, column)));
    }
    std::int64_t Int(int column) const override {
        const std::string text = Text(column);
        std::int64_t value = 0;
        if (text == "t") return 1;  // booleans read as integers, as SQLite stores them
        std::from_chars(text.data(), text.data() + text.size(), value);
        return value;
    }
    double Real(int column) const override { return std::strtod(PQgetvalue(result_.get(), row_, column), nullptr); }
    std::vector<std::uint8_t> Blob(int column) const override {
        if (IsNull(column)) return {};
        std::size_t size = 0;
        auto* raw =
            PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row_, column)), &size);
        if (raw == nullptr) return {};
        std::vector<std::uint8_t> out(raw, raw + size);
        PQfreemem(raw);
        return out;
    }

private:
    bool Grow(int index) {
        if (index < 1 || index > 1000) return false;
        const auto needed = static_cast<std::size_t>(index);
        if (values_.size() < needed) {
            values_.resize(needed);
            binary_.resize(needed, false);
        }
        return true;
    }
    bool Set(int index, std::string value, bool binary) {
        if (!Grow(index)) return false;
        values_[static_cast<std::size_t>(index - 1)] = std::move(value);
        binary_[static_cast<std::size_t>(index - 1)] = binary;
        return true;
    }

    PostgresConnection& connection_;
    std::string sql_;
    std::vector<std::optional<std::string>> values_;
    std::vector<bool> binary_;
    Result result_;
    bool executed_ = false;
    int row_ = -1;
};

class PostgresConnection final : public detail::Connection {
public:
    explicit PostgresConnection(Conn conn) : conn_(std::move(conn)) { Quiet(); }

    Dialect dialect() const override { return Dialect::PostgreSQL; }

    bool ExecuteScript(const char* sql, std::string* error) override {
        Result result = Run([&] { return PQexec(conn_.get(), sql); });
        const auto status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            SetError(error, last_error_);
            return false;
        }
        return true;
    }

    std::unique_ptr<detail::Cursor> Prepare(std::string_view sql, std::string*) override {
        return std::make_unique<PostgresCursor>(*this, WithDollarParameters(sql));
    }

    std::string LastError() const override { return last_error_; }
    bool Unreachable() const override { return PQstatus(conn_.get()) == CONNECTION_BAD; }

    bool Begin() override {
        if (!ExecuteScript("BEGIN", nullptr)) return false;
        in_transaction_ = true;
        return true;
    }

    bool Commit(std::string* error) override {
        Result result = Run([&] { return PQexec(conn_.get(), "COMMIT"); });
        in_transaction_ = false;
        // A transaction that failed part-way answers COMMIT with a rollback: that is not a success.
        if (PQresultStatus(result.get()) != PGRES_COMMAND_OK ||
            std::string_view(PQcmdStatus(result.get())) != "COMMIT") {
            if (last_error_.empty() || PQresultStatus(result.get()) == PGRES_COMMAND_OK) {
                last_error_ = "the transaction was rolled back";
            }
            SetError(error, last_error_);
            return false;
        }
        return true;
    }

    void Rollback() override {
        Run([&] { return PQexec(conn_.get(), "ROLLBACK"); });
        in_transaction_ = false;
    }

    bool WaitForNotification(const char* channel, std::chrono::milliseconds timeout) override {
        if (!listening_.contains(channel)) {
            if (!ExecuteScript((std::string("LISTEN ") + channel).c_str(), nullptr)) {
                std::this_thread::sleep_for(timeout);
                return false;
            }
            listening_.insert(channel);
        }
        if (DrainNotifications()) return true;
        pollfd ready{PQsocket(conn_.get()), POLLIN, 0};
        if (ready.fd < 0 || ::poll(&ready, 1, static_cast<int>(timeout.count())) > 0) {
            if (ready.fd < 0 || PQconsumeInput(conn_.get()) == 0) {
                // The server went away: a trivial statement reconnects (and listens again) or reports why;
                // while it stays away the wait is slept, not spun.
                if (!ExecuteScript("SELECT 1", nullptr)) std::this_thread::sleep_for(timeout);
                return false;
            }
        }
        return DrainNotifications();
    }

    // Runs one libpq call; when the connection was lost outside a transaction, reconnects with a bounded
    // backoff and runs it once more. Inside a transaction the work is lost with the connection: the
    // caller sees the failure and nothing was committed.
    template <typename Call>
    Result Run(Call call) {
        // While the server is known to be away, a call fails at once instead of waiting on it again.
        if (PQstatus(conn_.get()) == CONNECTION_BAD && Clock::now() < retry_at_) return Result();
        Result result(call());
        if (Succeeded(result.get())) {
            last_error_.clear();
            return result;
        }
        last_error_ = ErrorOf(result.get());
        if (PQstatus(conn_.get()) != CONNECTION_BAD) return result;
        const bool lost_work = in_transaction_;
        in_transaction_ = false;
        if (!Reconnect() || lost_work) {
            if (lost_work) last_error_ = "the database connection was lost during a transaction: " + last_error_;
            return result;
        }
        result.reset(call());
        last_error_ = Succeeded(result.get()) ? std::string() : ErrorOf(result.get());
        return result;
    }

private:
    static bool Succeeded(const PGresult* result) {
        const auto status = PQresultStatus(result);
        return result != nullptr && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK);
    }

    std::string ErrorOf(const PGresult* result) const {
        std::string text = Trimmed(result != nullptr ? PQresultErrorMessage(result) : nullptr);
        if (text.empty()) text = Trimmed(PQerrorMessage(conn_.get()));
        return text.empty() ? "database error" : text;
    }

    // One attempt, bounded by the connection's connect_timeout. A refused connection costs nothing and
    // is tried again on the next call; a failed attempt that had to wait makes the next attempt wait
    // for a growing pause (up to kMaxRetryPause), and calls meanwhile fail at once: callers answer
    // "unavailable" at once rather than each waiting for the server to come back.
    bool Reconnect() {
        if (failed_attempts_ == 0) {
            LogError("database connection lost (" + last_error_ + "); reconnecting");
        }
        const auto started = Clock::now();
        PQreset(conn_.get());
        if (PQstatus(conn_.get()) == CONNECTION_OK) {
            Quiet();
            for (const auto& channel : listening_) {
                Result(PQexec(conn_.get(), ("LISTEN " + channel).c_str()));
            }
            LogInfo("database connection re-established");
            failed_attempts_ = 0;
            retry_pause_ = std::chrono::milliseconds(0);
            return true;
        }
        ++failed_attempts_;
        if (Clock::now() - started > kSlowAttempt) {
            retry_pause_ = std::clamp(retry_pause_ * 2, kMinRetryPause, kMaxRetryPause);
            retry_at_ = Clock::now() + retry_pause_;
        }
        last_error_ = "cannot reconnect to the database: " + Trimmed(PQerrorMessage(conn_.get()));
        LogError(last_error_);
        return false;
    }

    bool DrainNotifications() {
        bool any = false;
        while (PGnotify* notice = PQnotifies(conn_.get())) {
            any = true;
            PQfreemem(notice);
        }
        return any;
    }

    // Schema statements are idempotent ("IF NOT EXISTS"); their notices are noise on the terminal.
    void Quiet() {
        PQsetNoticeProcessor(
            conn_.get(), [](void*, const char*) {}, nullptr);
    }

    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kSlowAttempt{100};
    static constexpr std::chrono::milliseconds kMinRetryPause{200};
    static constexpr std::chrono::milliseconds kMaxRetryPause{2000};

    friend class PostgresCursor;
    Conn conn_;
    Clock::time_point retry_at_{};
    std::chrono::milliseconds retry_pause_{0};
    int failed_attempts_ = 0;
    std::string last_error_;
    bool in_transaction_ = false;
    std::set<std::string, std::less<>> listening_;  // our own fixed channel names
};

Statement::Step PostgresCursor::Next() {
    if (!executed_) {
        executed_ = true;
        std::vector<const char*> values(values_.size(), nullptr);
        std::vector<int> lengths(values_.size(), 0);
        std::vector<int> formats(values_.size(), 0);
        std::vector<Oid> types(values_.size(), 0);
        for (std::size_t i = 0; i < values_.size(); ++i) {
            if (!values_[i]) continue;
            values[i] = values_[i]->data();
            lengths[i] = static_cast<int>(values_[i]->size());
            formats[i] = binary_[i] ? 1 : 0;
            types[i] = binary_[i] ? kByteaOid : 0;
        }
        result_ = connection_.Run([&] {
            return PQexecParams(connection_.conn_.get(), sql_.c_str(), static_cast<int>(values.size()), types.data(),
                                values.data(), lengths.data(), formats.data(), /*resultFormat=*/0);
        });
        const auto status = PQresultStatus(result_.get());
        if (status == PGRES_COMMAND_OK) return Statement::Step::Done;
        if (status != PGRES_TUPLES_OK) return Statement::Step::Error;
    }
    if (PQresultStatus(result_.get()) != PGRES_TUPLES_OK) return Statement::Step::Done;
    ++row_;
    return row_ < PQntuples(result_.get()) ? Statement::Step::Row : Statement::Step::Done;
}

}  // namespace

std::optional<Database> Database::Connect(const std::string& uri, std::string* error) {
    // A server that does not answer costs a bounded wait, also on every reconnection; a timeout the
    // URI sets itself wins (the URI's values override the keywords before it).
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"2", uri.c_str(), nullptr};
    Conn conn(PQconnectdbParams(keywords, values, /*expand_dbname=*/1));
    if (conn == nullptr || PQstatus(conn.get()) != CONNECTION_OK) {
        // libpq's message names the host and the reason, never the password.
        SetError(error, "cannot connect to the PostgreSQL database: " +
                            Trimmed(conn != nullptr ? PQerrorMessage(conn.get()) : "out of memory"));
        return std::nullopt;
    }
    return Database(std::make_unique<PostgresConnection>(std::move(conn)));
}

}  // namespace orbisto::server

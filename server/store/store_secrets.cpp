// What signs requests: the recognition credentials, the admin token's digest, the nonces already used.
#include "server/store/store.h"


#include "server/store/store_rows.h"

namespace orbisto::server {

using namespace store_rows;

// Keeps the recognition credentials and the admin token's digest as values in the meta table, and
// used nonces as rows of their own. The three credentials are written in one transaction and
// loaded all or none, so a caller never gets part of a set. Nonces are recorded by UseNonce and
// later trimmed by ForgetNoncesBefore.
bool Store::SaveCredentials(const Credentials& c, std::string* error) {
    Transaction tx(db_);
    return WriteMeta(db_, "app_id", c.app_id, error) && WriteMeta(db_, "api_key", c.api_key, error) &&
           WriteMeta(db_, "api_secret", c.api_secret, error) && tx.Commit(error);
}

std::optional<Credentials> Store::LoadCredentials(std::string* error) {
    Credentials c;
    auto app_id = ReadMeta(db_, "app_id", error);
    auto key = ReadMeta(db_, "api_key", error);
    auto secret = ReadMeta(db_, "api_secret", error);
    if (!app_id || !key || !secret) {
        SetError(error, "the database holds no recognition credentials (run `orbisto-server init`)");
        return std::nullopt;
    }
    c.app_id = std::move(*app_id);
    c.api_key = std::move(*key);
    c.api_secret = std::move(*secret);
    return c;
}

bool Store::SaveAdminTokenDigest(std::string_view digest_hex, std::string* error) {
    Transaction tx(db_);
    return WriteMeta(db_, "admin_token_sha256", digest_hex, error) && tx.Commit(error);
}

std::optional<std::string> Store::LoadAdminTokenDigest(std::string* error) {
    // Cleared first because OneRow leaves `error` alone when there is no row: nullopt with an
    // empty error means no digest is stored, nullopt with a text means the read failed.
    SetError(error, {});
    auto stmt = db_.Prepare("SELECT value FROM meta WHERE key = 'admin_token_sha256'", error);
    if (!stmt) return std::nullopt;
    return OneRow(db_, *stmt, [](const Statement& row) { return row.Text(0); }, error);
}

std::optional<bool> Store::UseNonce(std::string_view nonce, std::int64_t now, std::string* error) {
    // The insert is itself the test, so two servers cannot both find a nonce unused. RETURNING
    // yields a row only if one was inserted: the first use gives true, a repeat gives false, and
    // nullopt means it could not be recorded.
    auto stmt = db_.Prepare(
        "INSERT INTO used_nonces (nonce, used_at) VALUES (?1, ?2) "
        "ON CONFLICT (nonce) DO NOTHING RETURNING nonce",
        error);
    if (!stmt || !stmt->Bind(1, nonce) || !stmt->Bind(2, now)) return std::nullopt;
    switch (stmt->Next()) {
        case Statement::Step::Row:
            return true;
        case Statement::Step::Done:
            return false;
        case Statement::Step::Error:
            SetError(error, "cannot record the nonce: " + db_.LastError());
            return std::nullopt;
    }
    return std::nullopt;
}

bool Store::ForgetNoncesBefore(std::int64_t unix_seconds, std::string* error) {
    // Strictly before: with 1000, a nonce used at 999 goes and one used at 1000 stays. UseNonce
    // takes a forgotten nonce as new, so the cutoff must lie behind any query that could still be
    // accepted.
    auto stmt = db_.Prepare("DELETE FROM used_nonces WHERE used_at < ?1", error);
    if (!stmt || !stmt->Bind(1, unix_seconds) || !stmt->Run()) {
        SetError(error, "cannot forget old nonces: " + db_.LastError());
        return false;
    }
    return true;
}

}  // namespace orbisto::server

// The admin API under /admin/api/: markers listed, shown, added (multipart upload), edited and removed,
// pictures judged before saving, and scan statistics; every call signed in with the admin token.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/admin/admin_http.h"
#include "server/store/data_dir.h"
#include "server/store/store.h"

// Requests carry "Authorization: Bearer <admin token>"; the token is checked against the stored digest
// once on every request (so a rotated token takes effect at once), in constant time, and never logged:
// by Admit on the headers, or by Handle when the request did not pass Admit.
// Uploaded files pass through the same checks as the command line's (RegisterMarker, EditMarker).
// Thread guarantees: Handle() may be called from many threads; calls take turns on the API's own
// database connection.
namespace orbisto::server {

inline constexpr std::size_t kMaxAdminUploadBytes = 256u * 1024u * 1024u;
inline constexpr const char* kAdminApiPrefix = "/admin/api/";

class AdminApi {
public:
    // `on_change` runs after every committed change (the server refreshes its recognition index).
    static std::unique_ptr<AdminApi> Create(const DataDir& dir, std::function<void()> on_change, std::string* error,
                                            std::size_t max_upload_bytes = kMaxAdminUploadBytes);

    // Whether the headers carry the admin token, before any body is read: nullopt lets the request on,
    // an answer refuses it (401, or 503 while the token cannot be read). May wait on the database.
    std::optional<AdminResponse> Admit(const AdminRequest& request);
    AdminResponse Handle(const AdminRequest& request);
    std::size_t MaxUploadBytes() const { return max_upload_bytes_; }

private:
    AdminApi(DataDir dir, Store store, Store token_store, std::function<void()> on_change,
             std::size_t max_upload_bytes);
    AdminResponse Route(const AdminRequest& request);
    // The token check itself; nullopt when signed in.
    static std::optional<AdminResponse> SignInRefusal(Store& store, const AdminRequest& request);

    DataDir dir_;
    std::size_t max_upload_bytes_;
    std::mutex mutex_;
    Store store_;
    std::function<void()> on_change_;
    // Admission checks read the token on their own connection, never waiting behind a long upload.
    std::mutex token_mutex_;
    Store token_store_;
};

// The answer to a body larger than the bound (for the transport, which may see it first).
AdminResponse AdminUploadTooLarge(std::size_t max_upload_bytes);

}  // namespace orbisto::server

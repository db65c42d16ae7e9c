// The admin API's marker-pack call: which markers the app's offline pack holds.
#pragma once

#include "server/admin/admin_http.h"
#include "server/store/data_dir.h"

namespace orbisto::server {

// GET /admin/api/marker-pack: the selection, {"all":true} or {"all":false,"markers":[uids]};
// POST with such a body sets it (the pack is rebuilt at its next request). The caller has checked the
// admin token. Thread guarantees: the caller serialises calls.
AdminResponse HandleMarkerPackAdmin(const DataDir& dir, const AdminRequest& request);

}  // namespace orbisto::server

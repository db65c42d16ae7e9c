// The admin API's marker-pack selection, read and written as the CLI does.
#include "server/admin/admin_pack.h"

#include <nlohmann/json.hpp>

#include "server/common/log.h"
#include "server/service/marker_pack_builder.h"

namespace orbisto::server {
namespace {

// Answers one marker-pack call by its method: GET loads the stored selection, POST parses, saves
// and returns one, and any other method gets 405. Answers and refusals alike go through
// JsonAnswer, so all of them carry no-store. A body that does not parse is the client's 400 with
// the parser's reason, while a failed load or save is a 500 with a fixed text, its details going
// to the log alone.
AdminResponse JsonAnswer(int status, std::string body) {
    AdminResponse res;
    res.status = status;
    res.body = std::move(body);
    res.headers.emplace_back("Cache-Control", "no-store");
    return res;
}

AdminResponse ErrorAnswer(int status, const std::string& reason) {
    return JsonAnswer(status, nlohmann::json{{"error", reason}}.dump());
}

}  // namespace

AdminResponse HandleMarkerPackAdmin(const DataDir& dir, const AdminRequest& request) {
    std::string error;
    if (request.method == "GET") {
        const auto selection = LoadPackSelection(dir, &error);
        if (!selection) {
            LogError("admin API: " + error);
            return ErrorAnswer(500, "the marker pack selection cannot be read");
        }
        return JsonAnswer(200, PackSelectionJson(*selection));
    }
    if (request.method != "POST") return ErrorAnswer(405, "method not allowed");
    const auto selection = ParsePackSelection(request.body, &error);
    if (!selection) return ErrorAnswer(400, error);
    if (!SavePackSelection(dir, *selection, &error)) {
        LogError("admin API: " + error);
        return ErrorAnswer(500, "the marker pack selection cannot be saved");
    }
    LogInfo("marker pack selection: " + PackSelectionJson(*selection));
    // Built from the parsed selection, not from the request body, so the client sees the form that
    // PackSelectionJson gives.
    return JsonAnswer(200, PackSelectionJson(*selection));
}

}  // namespace orbisto::server

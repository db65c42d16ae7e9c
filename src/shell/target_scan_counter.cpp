// The scan-count request.
#include "shell/target_scan_counter.h"

#include "bootstrap/api/orbisto_api.h"
#include "platform/net/web_request.h"
#include "platform/runtime/log.h"

namespace orbisto::shell {

void TargetScanCounter::AddScanNum(const std::string& id) {
    if (!server.exists()) {
        rt::Log::Error("TargetScanCounter::AddScanNum(): no Server is set; the scan of \"" + id + "\" is not reported");
        return;
    }
    host = server->host;
    StartRoutine(GetRequest(OrbistoAPI::ScanNumUrl(host, id)));
}

rt::Routine TargetScanCounter::GetRequest(std::string uri) {
    // Owned by the routine's frame: ending the routine in any way cancels and releases the request.
    net::WebRequest request(std::move(uri));
    request.Send();
    co_await rt::Done(request);
    if (request.isNetworkError()) {
        rt::Log::Error(std::string(kConnectErrorLog) + request.error());
    }
}

}  // namespace orbisto::shell

// Reports a scan of a target to the statistics endpoint on the editable host.
#pragma once

#include "shell/server.h"

#include "platform/runtime/component.h"
#include "platform/runtime/ref.h"
#include "platform/runtime/routine.h"

#include <string>
#include <string_view>

namespace orbisto::shell {

// Each AddScanNum starts its own GET of `host` + "scan_num.php?id=" + the id (percent-encoded, so an id
// of A-Z a-z 0-9 - . _ ~ appears unchanged and no id can add a parameter) and returns at once. Only a
// network error is logged ("Ошибка при подключении: " and the error text); any HTTP answer passes
// silently. A request still running when the object goes is cancelled and released. Main thread only.
class TargetScanCounter : public rt::Component {
public:
    static constexpr std::string_view kConnectErrorLog = "Ошибка при подключении: ";

    rt::Ref<Server> server;  // set on the scene object; its host is read at every scan
    std::string host;        // the host of the latest request

    void AddScanNum(const std::string& id);

private:
    rt::Routine GetRequest(std::string uri);
};

}  // namespace orbisto::shell

// Scan reporting on controller changes.
#include "app/scene/scan_reporter.h"

#include "bootstrap/startup/ar_pre_init.h"
#include "content/content_controller.h"
#include "shell/target_scan_counter.h"

namespace orbisto::app {

// Polls the registry and counts a scan when its content controller differs from the last one seen
// and has a marker UID; a gap with no controller leaves last_ unchanged.
void ScanReporter::LateUpdate() {
    if (!registry.exists() || !counter.exists()) {
        return;
    }
    const auto& current = registry->contentController;
    if (!current.exists() || current.SameAs(last_)) {
        return;
    }
    last_ = current;
    if (current->markerUID) {
        counter->AddScanNum(*current->markerUID);
    }
}

}  // namespace orbisto::app

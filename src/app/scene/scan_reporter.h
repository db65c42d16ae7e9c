// Reports one scan to the statistics endpoint each time a marker gets a new content controller.
#pragma once

#include "platform/runtime/component.h"
#include "platform/runtime/ref.h"

namespace orbisto::bootstrap {
class ArPreInit;
}
namespace orbisto::shell {
class TargetScanCounter;
}
namespace orbisto::content {
class ContentController;
}

namespace orbisto::app {

class ScanReporter : public rt::Component {
public:
    rt::Ref<bootstrap::ArPreInit> registry;
    rt::Ref<shell::TargetScanCounter> counter;

protected:
    void LateUpdate() override;

private:
    rt::Ref<content::ContentController> last_;
};

}  // namespace orbisto::app

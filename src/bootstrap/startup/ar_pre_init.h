// Brings the AR side up (configuration from the content server, recogniser, SDK) and spawns content for
// recognised targets: the one live content controller, bound to the most recently reported target.
#pragma once

#include "platform/ar/cloud_recognizer.h"
#include "platform/ar/image_target.h"
#include "platform/ar/image_tracker.h"
#include "platform/runtime/component.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/ref.h"
#include "platform/runtime/resources.h"
#include "platform/runtime/routine.h"
#include "platform/runtime/ui.h"
#include "wire/content_service.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orbisto::shell {
class BottomLabel;
}
namespace orbisto::content {
class ContentController;
}

namespace orbisto::bootstrap {

// The path of the start-up configuration request, appended to the content server's base address.
inline constexpr std::string_view kConfigPath = wire::kConfigPath;

class ArPreInit : public rt::Component {
public:
    // Scene references.
    rt::Ref<rt::GameObject> arController;  // inactive until start-up succeeded
    rt::Ref<ar::CloudRecognizer> cloudRecognizer;
    rt::Ref<ar::ImageTracker> imageTracker;
    rt::TemplatePtr contentTemplate;
    rt::Ref<shell::BottomLabel> bottomLabel;
    rt::Ref<rt::GameObject> connectingInProgressInfoPanel;
    rt::Ref<rt::Text> connectingInProgressInfoText;

    // The registry: one private copy per reported uid, for the life of the component.
    std::map<std::string, ar::ImageTargetPtr> loadedCloudTargetUids;
    rt::Ref<content::ContentController> contentController;

    static std::string Reverse(std::string_view s);

    // AddTarget for each target in order, unless the live controller's marker is among them: then the
    // result changes nothing (two markers on one page must not swap the controller at every result).
    void OnCloudRecognition(ar::CloudStatus status, const std::vector<ar::ImageTargetPtr>& targets);
    void AddTarget(const ar::ImageTargetPtr& target);
    bool TargetIsDisposed(const ar::ImageTargetPtr& target);

protected:
    void Start() override;

private:
    // True when the live controller follows the registry entry of `uid`.
    bool IsLiveControllerTarget(const ar::TargetRead& uid) const;
    rt::Routine InitCloudRecognition();
};

}  // namespace orbisto::bootstrap

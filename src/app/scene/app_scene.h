// The composition root: builds the application's scene (objects, templates, references, settings).
#pragma once

#include "platform/runtime/scene.h"

#include <filesystem>
#include <memory>
#include <string>

namespace orbisto::storage {
class Settings;
}
namespace orbisto::bootstrap {
class ArPreInit;
}
namespace ar {
class ArSession;
class ImageTracker;
class CloudRecognizer;
}  // namespace ar

namespace orbisto::app {

class StatusLine;

struct AppSceneConfig {
    std::filesystem::path dataDir;                // the persistent data directory (video cache)
    std::shared_ptr<storage::Settings> settings;  // "ScrollSnap"
    std::string cameraSpec;                       // camera source of the AR session; empty: one set on the session
    bool cameraMissing = false;                   // no camera was found: the state line says so from the start
    std::string statisticsHost = "http://127.0.0.1:5050/";  // the editable host's starting value
};

// What the frame loop owner needs to reach after building.
struct AppWorld {
    rt::Ref<rt::GameObject> mainCamera;
    rt::Ref<rt::GameObject> arController;
    rt::Ref<ar::ArSession> arSession;
    rt::Ref<ar::ImageTracker> imageTracker;
    rt::Ref<ar::CloudRecognizer> cloudRecognizer;
    rt::Ref<bootstrap::ArPreInit> arPreInit;
    rt::Ref<rt::GameObject> canvas;
    rt::Ref<rt::GameObject> firstLaunchPanel;
    rt::Ref<rt::GameObject> controls;
    rt::Ref<rt::GameObject> serverPanel;  // the host field and its buttons, inside `controls`
    rt::Ref<StatusLine> statusLine;
};

// Builds every object of the scene in order; the components start with the first frame.
AppWorld BuildAppScene(rt::Scene& scene, const AppSceneConfig& config);

}  // namespace orbisto::app

// The cloud recogniser component: sends camera frames to the recognition service and reports results.
#pragma once

#include "platform/ar/image_target.h"
#include "platform/runtime/component.h"
#include "platform/runtime/event.h"

#include <memory>
#include <string>
#include <vector>

namespace ar {

enum class CloudStatus { FoundTargets, NoTargetsFound, Reconnecting, ProtocolError, ExceededLimit };
const char* ToString(CloudStatus status);

// The service configuration: four texts. apiSecret signs requests and never travels or reaches a log.
struct CloudServiceConfig {
    std::string serverAddress;
    std::string apiKey;
    std::string apiSecret;
    std::string appId;
};

// Starts when its object becomes active (it takes the configuration, and needs ArSdk initialised, at that
// moment) and stops when deactivated. While started it sends downscaled camera frames at a bounded rate;
// results reach CloudRecognition on the main thread, in the frame loop's AR step. Main thread only.
class CloudRecognizer : public orbisto::rt::Component {
public:
    CloudRecognizer();
    ~CloudRecognizer() override;

    void SetServiceConfig(CloudServiceConfig config);
    bool hasServiceConfig() const;
    bool isStarted() const;

    orbisto::rt::Event<CloudStatus, const std::vector<ImageTargetPtr>&> CloudRecognition;

    // Hands one result to the subscribers (the AR step calls it; tests may too).
    void DeliverResult(CloudStatus status, const std::vector<ImageTargetPtr>& targets);

    struct Impl;

protected:
    void OnEnable() override;
    void OnDisable() override;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ar

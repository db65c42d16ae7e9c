// Cloud recogniser component: configuration, start and stop, result delivery.
#include "platform/ar/cloud_recognizer.h"

#include "platform/ar/ar_sdk.h"
#include "platform/runtime/log.h"

namespace ar {

const char* ToString(CloudStatus status) {
    switch (status) {
        case CloudStatus::FoundTargets: return "FoundTargets";
        case CloudStatus::NoTargetsFound: return "NoTargetsFound";
        case CloudStatus::Reconnecting: return "Reconnecting";
        case CloudStatus::ProtocolError: return "ProtocolError";
        case CloudStatus::ExceededLimit: return "ExceededLimit";
    }
    return "Unknown";
}

struct CloudRecognizer::Impl {
    CloudServiceConfig config;
    bool hasConfig = false;
    bool started = false;
};

CloudRecognizer::CloudRecognizer() : impl_(std::make_unique<Impl>()) {}
CloudRecognizer::~CloudRecognizer() = default;

void CloudRecognizer::SetServiceConfig(CloudServiceConfig config) {
    impl_->config = std::move(config);
    impl_->hasConfig = true;
}

bool CloudRecognizer::hasServiceConfig() const { return impl_->hasConfig; }
bool CloudRecognizer::isStarted() const { return impl_->started; }

void CloudRecognizer::OnEnable() {
    if (!ArSdk::initialized() || !impl_->hasConfig) {
        orbisto::rt::Log::Error("Cloud recogniser: cannot start without an initialised AR layer and a service configuration");
        return;
    }
    impl_->started = true;
}

void CloudRecognizer::OnDisable() { impl_->started = false; }

void CloudRecognizer::DeliverResult(CloudStatus status, const std::vector<ImageTargetPtr>& targets) {
    CloudRecognition.Raise(status, targets);
}

}  // namespace ar

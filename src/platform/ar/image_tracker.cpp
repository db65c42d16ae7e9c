// Image-tracking component. Until the tracker core is attached it loads targets without tracking them.
#include "platform/ar/image_tracker.h"

#include "platform/runtime/game_object.h"
#include "platform/runtime/scene.h"

#include <algorithm>

namespace ar {

struct ImageTracker::Impl {
    std::vector<orbisto::rt::Ref<ImageTargetController>> controllers;
};

ImageTracker::ImageTracker() : impl_(std::make_unique<Impl>()) {}
ImageTracker::~ImageTracker() = default;

void ImageTracker::LoadTarget(orbisto::rt::Ref<ImageTargetController> controller) {
    impl_->controllers.push_back(controller);
    scene().mainThread()->Post([controller] {
        if (controller.exists()) {
            controller->DeliverLoaded(controller->targetSource() != nullptr && !controller->targetSource()->isDisposed());
        }
    });
}

void ImageTracker::UnloadTarget(const ImageTargetController& controller) {
    std::erase_if(impl_->controllers, [&](const auto& c) { return !c.exists() || c.get() == &controller; });
}

size_t ImageTracker::loadedCount() const { return impl_->controllers.size(); }

}  // namespace ar

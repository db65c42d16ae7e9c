// Image targets.
#include "platform/ar/image_target.h"

namespace ar {

ImageTarget::ImageTarget(std::string uid, std::string name, Image image)
    : uid_(std::move(uid)), name_(std::move(name)), image_(std::move(image)) {}

TargetRead ImageTarget::ReadUid() const {
    return disposed_ ? TargetRead{{}, TargetError::ObjectDisposed} : TargetRead{uid_, TargetError::None};
}

TargetRead ImageTarget::ReadName() const {
    return disposed_ ? TargetRead{{}, TargetError::ObjectDisposed} : TargetRead{name_, TargetError::None};
}

// Copies the members directly, not through the Read methods, so a disposed target can be cloned as
// well; the copy starts with disposed_ false and has its own pixels.
std::shared_ptr<ImageTarget> ImageTarget::Clone() const {
    return std::make_shared<ImageTarget>(uid_, name_, image_);
}

}  // namespace ar

// Targets of the AR layer: a registered picture with uid and name, copyable, disposable.
#pragma once

#include "platform/ar/image.h"

#include <memory>
#include <string>

namespace ar {

enum class TargetError { None, ObjectDisposed };

// Reading a value of a target; `error` is ObjectDisposed once the target was disposed.
struct TargetRead {
    std::string value;
    TargetError error = TargetError::None;
    bool ok() const { return error == TargetError::None; }
};

// Main thread only. A disposed target keeps its object but refuses to be read.
class ImageTarget {
public:
    ImageTarget(std::string uid, std::string name, Image image);

    TargetRead ReadUid() const;
    TargetRead ReadName() const;
    const Image& image() const { return image_; }
    // A copy that the caller owns (an image target of its own, not disposed).
    std::shared_ptr<ImageTarget> Clone() const;
    void Dispose() { disposed_ = true; }
    bool isDisposed() const { return disposed_; }

private:
    std::string uid_;
    std::string name_;
    Image image_;
    bool disposed_ = false;
};

using ImageTargetPtr = std::shared_ptr<ImageTarget>;

}  // namespace ar

// Keeps a world-space rectangle the size of its marker picture: 1 unit wide, as tall as the picture's aspect.
#pragma once

#include "platform/ar/image_target_controller.h"
#include "platform/runtime/component.h"
#include "platform/runtime/ref.h"

namespace orbisto::content {

// On the content object's video root: a video fitted "in parent" then fills the printed picture, whatever
// its aspect, instead of a unit square that a portrait or landscape picture does not cover.
class MarkerSizedRect : public rt::Component {
public:
    rt::Ref<ar::ImageTargetController> controller;

protected:
    void LateUpdate() override;
};

}  // namespace orbisto::content

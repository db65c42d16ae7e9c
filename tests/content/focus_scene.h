// A scene with the AR session, the focus indicator and the touch component, for the camera-focus tests.
#pragma once

#include "content/autofocus.h"
#include "content/control_video.h"

#include "platform/ar/ar_session.h"
#include "platform/ar/camera_source.h"
#include "platform/runtime/animator.h"
#include "platform/runtime/game_object.h"
#include "platform/runtime/graphics.h"
#include "platform/runtime/ui.h"
#include "support/scene_fixture.h"

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace orbisto::content::testing {

// A phone camera's autofocus cannot run here; this device stands in for it and counts the focus passes it
// is asked for. Everything else (session, opening, the frame loop) is the real runtime.
class FocusCountingCamera final : public ar::CameraSource {
public:
    struct Counter {
        int focusRequests = 0;
    };

    FocusCountingCamera(std::shared_ptr<Counter> counter, bool isDevice, bool opens)
        : counter_(std::move(counter)), isDevice_(isDevice), opens_(opens) {}

    bool Open(std::string& error) override {
        if (!opens_) {
            error = "the camera is busy";
            return false;
        }
        open_ = true;
        return true;
    }
    bool IsOpen() const override { return open_; }
    std::optional<ar::CameraFrame> NextFrame() override { return std::nullopt; }
    ar::FrameSize Size() const override { return {640, 480}; }
    bool IsDevice() const override { return isDevice_; }
    bool RequestFocusOnce() override {
        ++counter_->focusRequests;
        return true;
    }
    std::string Describe() const override { return "test camera"; }

    // The device went away after it had been opened (unplugged, taken by another application).
    void Disconnect() { open_ = false; }

private:
    std::shared_ptr<Counter> counter_;
    bool isDevice_;
    bool opens_;
    bool open_ = false;
};

// How the AR camera stands when the focus component runs.
enum class CameraSetup {
    OpenDevice,          // the one case in which the camera is asked to focus
    NoSessionReference,  // arSession not set
    SessionDestroyed,    // arSession set, its object destroyed
    NoSource,            // the session has no camera source
    DeviceFailedToOpen,  // the device did not open
    NotADevice,          // an open source that is no camera device (a file, a synthetic clip)
    DeviceDisconnected,  // the device was opened and then lost
};

inline const char* ToString(CameraSetup setup) {
    switch (setup) {
        case CameraSetup::OpenDevice:
            return "OpenDevice";
        case CameraSetup::NoSessionReference:
            return "NoSessionReference";
        case CameraSetup::SessionDestroyed:
            return "SessionDestroyed";
        case CameraSetup::NoSource:
            return "NoSource";
        case CameraSetup::DeviceFailedToOpen:
            return "DeviceFailedToOpen";
        case CameraSetup::NotADevice:
            return "NotADevice";
        case CameraSetup::DeviceDisconnected:
            return "DeviceDisconnected";
    }
    return "?";
}

inline void PrintTo(CameraSetup setup, std::ostream* os) {
    *os << ToString(setup);
}

using FingersDown = std::vector<std::pair<int, rt::Vec2>>;

// Screen points of the scene below (pixels, origin bottom-left).
inline constexpr rt::Vec2 kContentPoint{640.0f, 360.0f};  // on the content box
inline constexpr rt::Vec2 kBarePoint{1000.0f, 500.0f};    // bare camera picture
inline constexpr rt::Vec2 kBarePoint2{850.0f, 250.0f};    // bare camera picture
inline constexpr rt::Vec2 kButtonPoint{100.0f, 60.0f};    // over the UI button
inline constexpr rt::Rect kButtonRect{0.0f, 0.0f, 300.0f, 120.0f};
// The indicator area G: 600 x 400 with its pivot (the origin of its local coordinates) at screen (500, 400).
inline constexpr rt::Vec2 kAreaPivot{500.0f, 400.0f};

// Screen 1280 x 720 (the default), main camera at the origin looking along +z, the content on the marker a
// box in the middle of the view, a UI button in the bottom-left corner. The indicator area G is a rectangle
// away from the screen's origin, so that its local coordinates differ from screen coordinates.
class FocusSceneFixture : public orbisto::testing::SceneFixture {
protected:
    std::shared_ptr<FocusCountingCamera::Counter> camera = std::make_shared<FocusCountingCamera::Counter>();
    FocusCountingCamera* device = nullptr;  // owned by the session
    ar::ArSession* session = nullptr;
    rt::GameObject* contentObject = nullptr;
    rt::RectTransform* area = nullptr;             // G
    rt::RectTransform* indicatorHolder = nullptr;  // P
    rt::Animator* indicator = nullptr;
    rt::GameObject* focusObject = nullptr;
    Autofocus* autofocus = nullptr;
    ControlVideo* controlVideo = nullptr;

    // Builds the scene and runs its first frame, in which Autofocus starts.
    void Build(CameraSetup setup = CameraSetup::OpenDevice) {
        scene.input().isOverGui = [](rt::Vec2 p) { return kButtonRect.Contains(p); };

        rt::GameObject& sessionObject = scene.CreateObject("AR Session");
        session = &sessionObject.AddComponent<ar::ArSession>();
        if (setup != CameraSetup::NoSource) {
            const bool isDevice = setup != CameraSetup::NotADevice;
            const bool opens = setup != CameraSetup::DeviceFailedToOpen;
            auto source = std::make_unique<FocusCountingCamera>(camera, isDevice, opens);
            device = source.get();
            session->SetCameraSource(std::move(source));
        }
        if (setup == CameraSetup::DeviceDisconnected) {
            device->Disconnect();
        }
        rt::Ref<ar::ArSession> sessionRef = rt::RefOf(*session);
        if (setup == CameraSetup::SessionDestroyed) {
            scene.Destroy(sessionObject);
            Step();
            session = nullptr;
            device = nullptr;
        }

        scene.CreateObject("Main Camera").AddComponent<rt::Camera>();
        contentObject = &scene.CreateObject("Content");
        contentObject->SetLocalPosition({0.0f, 0.0f, 5.0f});
        contentObject->AddComponent<rt::BoxCollider>().size = {1.0f, 1.0f, 0.2f};

        rt::GameObject& areaObject = scene.CreateObject("Focus Area");
        area = &areaObject.AddComponent<rt::RectTransform>();
        area->anchorMin = area->anchorMax = {0.0f, 0.0f};
        area->anchoredPosition = kAreaPivot;
        area->sizeDelta = {600.0f, 400.0f};
        rt::GameObject& holderObject = scene.CreateObject("Focus Holder", &areaObject);
        indicatorHolder = &holderObject.AddComponent<rt::RectTransform>();
        indicatorHolder->sizeDelta = {120.0f, 120.0f};
        rt::GameObject& indicatorObject = scene.CreateObject("Focus Indicator", &holderObject);
        indicatorObject.AddComponent<rt::RectTransform>().Fill();
        indicator = &indicatorObject.AddComponent<rt::Animator>();

        focusObject = &scene.CreateObject("Focus");
        autofocus = &focusObject->AddComponent<Autofocus>();
        controlVideo = &focusObject->AddComponent<ControlVideo>();
        if (setup != CameraSetup::NoSessionReference) {
            autofocus->arSession = sessionRef;
        }
        autofocus->focusAnimator = rt::RefOf(*indicator);
        autofocus->controlVideo = rt::RefOf(*controlVideo);
        controlVideo->focus = rt::RefOf(*autofocus);
        Step();
    }

    // One frame with these fingers down; the pointer follows the first of them, as the input feeders do,
    // so after a lift it still holds the last touch.
    void Touch(const FingersDown& down) {
        if (!down.empty()) {
            scene.input().SetPointer(down.front().second);
        }
        scene.input().SetFingers(down);
        Step();
    }
    void Tap(rt::Vec2 point) {
        Touch({{0, point}});
        Touch({});
    }

    int focusRequests() const { return camera->focusRequests; }
    int indicatorPlays() const { return indicator->TriggerCount("focus"); }

    // Where the indicator rectangle's pivot is drawn, in screen pixels.
    rt::Vec2 indicatorScreenPoint() const {
        const rt::Rect r = indicatorHolder->ComputeRect();
        return {r.x + r.width * indicatorHolder->pivot.x, r.y + r.height * indicatorHolder->pivot.y};
    }

    bool ContentUnder(rt::Vec2 point) const {
        rt::Vec3 origin(0.0f), direction(0.0f);
        rt::Camera::Main(scene)->ScreenPointToRay(point, origin, direction);
        return rt::Raycast(scene, origin, direction);
    }
};

}  // namespace orbisto::content::testing

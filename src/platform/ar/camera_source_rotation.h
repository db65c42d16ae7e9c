// Turning camera frames upright: a phone's sensor is mounted at an angle to its screen, and the screen turns.
#pragma once

// Supports:
//  [x] quarter turns clockwise (0, 90, 180, 270 degrees) of every frame, its size and its ground truth
//  [x] the turn from the sensor's mounting angle and the screen's orientation, changed while running
//  [ ] angles other than quarter turns
// The tracker sees the turned picture, so its corners and poses are in the coordinates the screen shows.
// Threads: NextFrame() on the source's thread; SetScreenOrientation() from any thread (atomic).

#include "platform/ar/camera_source.h"
#include "platform/runtime/input.h"

#include <atomic>
#include <memory>
#include <optional>

namespace ar {

// The picture turned clockwise by `degrees` (a multiple of 90; others give an empty picture).
Image RotateImage(const Image& image, int degrees);
// A point of a `size` picture (continuous coordinates) where it lands once the picture is turned.
glm::vec2 RotatePoint(glm::vec2 point, FrameSize size, int degrees);

// How far the screen is turned clockwise from its natural orientation (the compositor's rotation).
enum class ScreenTurn { Natural = 0, Right = 90, UpsideDown = 180, Left = 270 };

// How far the screen's content is turned clockwise from `natural` (the orientation the device started in)
// to `now`. Turning a phone counter-clockwise into landscape-left turns its content clockwise. Unknown
// counts as the natural orientation.
ScreenTurn ScreenTurnBetween(orbisto::rt::ScreenOrientation natural, orbisto::rt::ScreenOrientation now);

// The clockwise turn that makes a sensor's picture upright on the screen: the sensor's mounting angle (as
// a phone's camera reports it: how far the picture must turn clockwise to be upright in the natural
// orientation) less the screen's own turn, as a multiple of 90 in 0..270.
int UprightTurn(int sensorMountingDegrees, ScreenTurn screen);

class RotatedCameraSource final : public CameraSource {
public:
    RotatedCameraSource(std::unique_ptr<CameraSource> inner, int sensorMountingDegrees);

    // From the next frame on.
    void SetScreenTurn(ScreenTurn screen) { turn_.store(UprightTurn(mounting_, screen)); }
    int turn() const { return turn_.load(); }

    bool Open(std::string& error) override;
    bool IsOpen() const override { return inner_->IsOpen(); }
    std::optional<CameraFrame> NextFrame() override;
    FrameSize Size() const override;
    double FrameRate() const override { return inner_->FrameRate(); }
    std::optional<std::int64_t> FrameCount() const override { return inner_->FrameCount(); }
    bool IsDevice() const override { return inner_->IsDevice(); }
    bool RequestFocusOnce() override { return inner_->RequestFocusOnce(); }
    std::string Describe() const override;

private:
    std::unique_ptr<CameraSource> inner_;
    int mounting_ = 0;
    std::atomic<int> turn_{0};
};

// `source` turned upright: by `chosen` degrees where the user chose, else by the mounting the camera
// reports. A source that needs no turn comes back as it is.
std::unique_ptr<CameraSource> TurnUpright(std::unique_ptr<CameraSource> source, std::optional<int> chosen);

}  // namespace ar

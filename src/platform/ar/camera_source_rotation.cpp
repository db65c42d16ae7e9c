// Quarter turns of camera frames and of what they show.
#include "platform/ar/camera_source_rotation.h"

#include <cmath>
#include <cstring>

namespace ar {
namespace {

// Turns frames clockwise in quarter steps, together with the ground truth that describes them, and
// works out which turn makes a picture upright. Angles first pass through this function, which
// maps them to 0..359, so -90 becomes 270. RotatedCameraSource wraps another source and applies
// its current turn to each frame on the way out; TurnUpright() adds that wrapper only when a turn
// is needed. Pixels, corner points and the pose are turned by separate formulas that must stay in
// step.
int Normalised(int degrees) {
    return ((degrees % 360) + 360) % 360;
}

}  // namespace

Image RotateImage(const Image& image, int degrees) {
    const int turn = Normalised(degrees);
    // An angle that is no quarter turn gives an empty image, as does an empty or inconsistent
    // input.
    if (turn % 90 != 0 || image.Empty() || !image.Consistent()) return {};
    if (turn == 0) return image;
    const bool sideways = turn == 90 || turn == 270;
    Image out = Image::Make(sideways ? image.height : image.width, sideways ? image.width : image.height, image.format);
    const int channels = Channels(image.format);
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* from = image.Row(y);
        for (int x = 0; x < image.width; ++x) {
            // Pixel (x, y) of the source lands at (tx, ty): clockwise 90 sends the left column to the top row.
            int tx = x, ty = y;
            if (turn == 90) {
                // In a 4x3 picture the bottom-left pixel (0, 2) goes to (3 - 1 - 2, 0) = (0, 0),
                // the top-left.
                tx = image.height - 1 - y;
                ty = x;
            } else if (turn == 180) {
                tx = image.width - 1 - x;
                ty = image.height - 1 - y;
            } else {
                // In the same 4x3 picture the top-right pixel (3, 0) goes to (0, 4 - 1 - 3) = (0,
                // 0).
                tx = y;
                ty = image.width - 1 - x;
            }
            std::memcpy(out.Row(ty) + static_cast<std::size_t>(tx) * static_cast<std::size_t>(channels),
                        from + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels),
                        static_cast<std::size_t>(channels));
        }
    }
    return out;
}

// `size` is the frame before the turn. No "- 1" appears, unlike in RotateImage(), because points
// are continuous: at 90 degrees in a 4x3 frame the pixel centre (0.5, 2.5) goes to (0.5, 0.5),
// again the centre of pixel (0, 0).
glm::vec2 RotatePoint(glm::vec2 p, FrameSize size, int degrees) {
    const auto w = static_cast<float>(size.width), h = static_cast<float>(size.height);
    switch (Normalised(degrees)) {
        case 90:
            return {h - p.y, p.x};
        case 180:
            return {w - p.x, h - p.y};
        case 270:
            return {p.y, w - p.x};
        default:
            return p;
    }
}

ScreenTurn ScreenTurnBetween(orbisto::rt::ScreenOrientation natural, orbisto::rt::ScreenOrientation now) {
    using orbisto::rt::ScreenOrientation;
    // Each orientation as the clockwise turn of the content from portrait.
    const auto degrees = [](ScreenOrientation o) {
        switch (o) {
            case ScreenOrientation::LandscapeLeft:
                return 90;
            case ScreenOrientation::PortraitUpsideDown:
                return 180;
            case ScreenOrientation::LandscapeRight:
                return 270;
            case ScreenOrientation::Portrait:
            case ScreenOrientation::Unknown:
                break;
        }
        return 0;
    };
    if (now == ScreenOrientation::Unknown) return ScreenTurn::Natural;
    // A device that is naturally LandscapeLeft (90) and now Portrait (0) gives -90, which becomes
    // 270.
    return static_cast<ScreenTurn>(Normalised(degrees(now) - degrees(natural)));
}

int UprightTurn(int sensorMountingDegrees, ScreenTurn screen) {
    // Integer division drops to the quarter turn below, 100 to 90, so that RotateImage() accepts
    // the result.
    const int mounting = Normalised(sensorMountingDegrees) / 90 * 90;
    return Normalised(mounting - static_cast<int>(screen));
}

RotatedCameraSource::RotatedCameraSource(std::unique_ptr<CameraSource> inner, int sensorMountingDegrees)
    : inner_(std::move(inner)), mounting_(sensorMountingDegrees) {
    turn_.store(UprightTurn(mounting_, ScreenTurn::Natural));
}

bool RotatedCameraSource::Open(std::string& error) {
    const bool opened = inner_->Open(error);
    // Error() is not virtual and reads this object's own error_, so the inner text has to be
    // copied after each call.
    error_ = inner_->Error();
    return opened;
}

FrameSize RotatedCameraSource::Size() const {
    const FrameSize inner = inner_->Size();
    const int turn = turn_.load();
    return turn == 90 || turn == 270 ? FrameSize{inner.height, inner.width} : inner;
}

std::optional<CameraFrame> RotatedCameraSource::NextFrame() {
    std::optional<CameraFrame> frame = inner_->NextFrame();
    error_ = inner_->Error();
    if (!frame) return frame;
    // Read once, so that image, corners and pose of one frame share the same turn even if turn_
    // changes meanwhile.
    const int turn = turn_.load();
    if (turn == 0) return frame;
    const FrameSize before{frame->image.width, frame->image.height};
    frame->image = RotateImage(frame->image, turn);
    if (frame->truth) {
        // Turning keeps the corners in the marker's own order: its top-left stays its top-left.
        for (glm::vec2& c : frame->truth->corners) c = RotatePoint(c, before, turn);
        const float angle = -glm::radians(static_cast<float>(turn));  // about the view axis, z forward, y down
        glm::mat4 spin(1.0f);
        // glm indexes the column first. At 90 degrees this matrix sends (1, 0) to (0, 1), right to
        // down, which is clockwise with y down and matches RotatePoint().
        spin[0][0] = std::cos(angle);
        spin[0][1] = -std::sin(angle);
        spin[1][0] = std::sin(angle);
        spin[1][1] = std::cos(angle);
        // Multiplied from the left, because the turn happens in camera space, after the marker has
        // been placed there.
        frame->truth->cameraFromMarker = spin * frame->truth->cameraFromMarker;
    }
    return frame;
}

std::string RotatedCameraSource::Describe() const {
    return inner_->Describe() + ", turned " + std::to_string(turn_.load()) + " degrees";
}

std::unique_ptr<CameraSource> TurnUpright(std::unique_ptr<CameraSource> source, std::optional<int> chosen) {
    if (!source) return source;
    // A chosen turn replaces the one the source reports, even when it is 0, which hands the source
    // back unwrapped.
    const int turn = Normalised(chosen.value_or(source->MountingRotation()));
    if (turn == 0) return source;
    return std::make_unique<RotatedCameraSource>(std::move(source), turn);
}

}  // namespace ar

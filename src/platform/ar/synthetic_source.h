// The synthetic camera: marker pictures on a textured surface, filmed along a hand-held-like path.
#pragma once

// Supports:
//  [x] a smooth random camera path with a chosen mean speed, tilt, in-plane turn and size change
//  [x] motion blur along each frame's motion, sensor noise, a brightness swing, a partial occluder
//  [x] a script of spans: which marker (A..F) is in view, none, still or moving, occluded
//  [x] ground truth per frame: marker index, corners, pose, visible share (CameraFrame::truth)
//  [x] frames drawn ahead on the source's own thread while the caller works on the current one, as a
//      device delivers them (options.ahead; 0 draws each frame inside NextFrame)
// Every frame is a pure function of the options: the same options give the same pixels, drawn ahead
// or not.
// Threads: one caller thread at a time; the drawing thread starts at the first NextFrame() and is
// stopped and joined by destruction. Lifetimes: the pictures are loaded (or drawn) by Open() and kept
// until destruction.

#include "platform/ar/camera_intrinsics.h"
#include "platform/ar/camera_source.h"
#include "platform/ar/synthetic_options.h"

#include <memory>

namespace ar {

class SyntheticSource final : public CameraSource {
public:
    explicit SyntheticSource(SyntheticOptions options);
    ~SyntheticSource() override;

    // Loads the marker and background pictures named by the options (drawing built-in ones where none
    // is named). Fails when a named picture cannot be read.
    bool Open(std::string& error) override;
    bool IsOpen() const override;
    std::optional<CameraFrame> NextFrame() override;
    FrameSize Size() const override;
    double FrameRate() const override;
    std::optional<std::int64_t> FrameCount() const override;
    std::string Describe() const override;

    const SyntheticOptions& Options() const;
    // The simulated camera (ideal pinhole at the options' view angle).
    CameraIntrinsics Intrinsics() const;
    // After Open(): the marker pictures as a tracker should be given them (0 = A); an empty picture
    // for an index that no span uses and no option names.
    int MarkerCount() const;
    const Image& MarkerPicture(int index) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ar

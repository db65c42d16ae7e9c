// Camera-like views of a marker picture: placed by a homography, blurred, noisy, JPEG-encoded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Thread guarantees: stateless and deterministic for the same arguments.
namespace orbisto::demo {

struct ViewParams {
    int frame_width = 640;
    int frame_height = 480;
    double coverage = 0.55;   // marker's longer side as a share of the frame's shorter side
    double rotation_deg = 0;  // in-plane rotation
    double tilt_deg = 0;      // out-of-plane tilt about the horizontal axis (perspective)
    double pan_deg = 0;       // out-of-plane tilt about the vertical axis
    double offset_x = 0;      // centre offset as a share of the frame width, -0.5..0.5
    double offset_y = 0;
    double blur_sigma = 0;    // Gaussian blur in pixels
    double noise_sigma = 0;   // Gaussian noise in grey levels
    double brightness = 1.0;  // gain
    int jpeg_quality = 85;    // 0 means PNG output
    int background_seed = 1;
};

struct CameraView {
    std::vector<std::uint8_t> encoded;  // JPEG (or PNG) file bytes
    std::array<float, 8> corners{};     // where the marker's corners landed: x0 y0 x1 y1 x2 y2 x3 y3
};

// nullopt if the marker picture cannot be decoded.
std::optional<CameraView> MakeCameraView(std::span<const std::uint8_t> marker_image, const ViewParams& params);

}  // namespace orbisto::demo

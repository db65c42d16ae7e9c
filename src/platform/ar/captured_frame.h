// Camera buffers as a capture system hands them over (planar YUV, packed YUV, JPEG, packed RGB), turned
// into the app's frames.
#pragma once

// Supports:
//  [x] NV12 (a Y plane, then interleaved U/V at half resolution), YUYV (packed 4:2:2), MJPEG (one JPEG
//      picture per buffer), and packed 24- and 32-bit RGB in either byte order
//  [x] rows with padding (a stride wider than the row), planes in separate buffers
//  [x] YUV as BT.601 with the limited range (16..235), as camera pipelines deliver by default
// Formats are named by their four-character codes as the kernel and DRM name them: RGB888 ("RG24") is a
// little-endian packed word, so its bytes in memory are B, G, R.
// Threads: reentrant.

#include "platform/ar/image.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ar {

enum class CapturedFormat { Nv12, Yuyv, Mjpeg, Rgb888, Bgr888, Xrgb8888, Xbgr8888 };

// The format's four-character code, e.g. "NV12".
std::string_view CapturedFormatName(CapturedFormat format);
// The format a four-character code names, if it is one ConvertCapturedFrame() reads.
std::optional<CapturedFormat> CapturedFormatFromCode(std::uint32_t fourcc);

struct CapturedPlane {
    std::span<const std::uint8_t> bytes;  // the plane's mapped memory
    int stride = 0;                       // bytes from one row to the next; 0 for MJPEG
};

// The buffer as an Rgb8 picture of `size`. Nullopt (and a sentence in `error`) when the planes are too
// small for the size and stride, the size does not suit the format (NV12 and YUYV need even widths), or
// a JPEG does not decode to that size.
std::optional<Image> ConvertCapturedFrame(CapturedFormat format, FrameSize size, std::span<const CapturedPlane> planes,
                                          std::string* error = nullptr);

}  // namespace ar

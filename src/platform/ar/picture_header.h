// The pixel size of a PNG or JPEG picture, read from its header before anything is decoded.
#pragma once

#include "platform/ar/image.h"

#include <cstdint>
#include <optional>
#include <span>

namespace ar {

// Supports:
//  [x] PNG: the size in the IHDR chunk that must follow the signature
//  [x] JPEG: the size in the first start-of-frame segment (baseline, progressive, lossless, arithmetic)
//  [ ] other formats: none
// Pure; any thread. Reads only the bytes given and never past them.

// The width and height the header announces; none for anything else, for a header cut short and for a
// zero or negative size.
std::optional<FrameSize> ReadPictureSize(std::span<const std::uint8_t> bytes);

// Pictures from a peer are decoded only up to this size: a marker picture needs far less, and the
// decoded pixels of a larger one would cost memory out of all proportion to its few compressed bytes.
inline constexpr std::int64_t kMaxDecodedPicturePixels = 4096 * 4096;
inline constexpr int kMaxDecodedPictureSide = 8192;

// True when the size is within the bounds above.
bool IsDecodableSize(FrameSize size);

}  // namespace ar

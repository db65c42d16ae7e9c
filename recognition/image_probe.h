// Reads the format, pixel size and (JPEG) scan count of a PNG or JPEG file without decoding it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orbisto::recognition {

enum class ImageFormat { Png, Jpeg };

struct ImageInfo {
    ImageFormat format = ImageFormat::Png;
    int width = 0;
    int height = 0;
    int scans = 0;  // JPEG: the scans the decoder would run (a progressive picture has several); PNG: 0
    int components = 1;        // colour channels as stored (PNG: after palette expansion)
    int bytes_per_sample = 1;  // PNG: 2 for 16-bit pictures
    bool progressive = false;  // JPEG: a progressive frame
};

// nullopt for anything that is not a well-formed PNG or JPEG header with a non-zero size. The JPEG
// scan count is read from the segment structure in one pass over the bytes.
std::optional<ImageInfo> ProbeImage(std::span<const std::uint8_t> bytes);

// What a camera frame needs at most; a query beyond is refused before any decoding.
inline constexpr int kMaxQueryScans = 32;
inline constexpr std::int64_t kMaxQueryPixels = 4096LL * 4096LL;
// True when decoding `info` stays within the budget of one query.
bool WithinDecodeBudget(const ImageInfo& info);

// The memory a grey-scale decode of `info` and the feature extraction after it take at most: the
// picture itself, the whole-picture coefficient buffers a progressive or multi-scan JPEG needs, a
// PNG's rows as stored, and the extraction's working set. Read from the header, before decoding.
std::uint64_t DecodeMemoryEstimate(const ImageInfo& info);

// "image/png" or "image/jpeg".
std::string_view MimeTypeOf(ImageFormat format);

}  // namespace orbisto::recognition

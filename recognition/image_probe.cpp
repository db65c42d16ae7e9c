// Reads the format, pixel size and (JPEG) scan count of a PNG or JPEG file without decoding it.
#include "recognition/image_probe.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace orbisto::recognition {
namespace {

std::uint32_t BigEndian32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

std::uint32_t BigEndian16(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 8) | std::uint32_t{b[at + 1]};
}

std::optional<ImageInfo> ProbePng(std::span<const std::uint8_t> b) {
    static constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (b.size() < 24) return std::nullopt;
    for (std::size_t i = 0; i < kSignature.size(); ++i) {
        if (b[i] != kSignature[i]) return std::nullopt;
    }
    if (b[12] != 'I' || b[13] != 'H' || b[14] != 'D' || b[15] != 'R') return std::nullopt;
    const std::uint32_t w = BigEndian32(b, 16);
    const std::uint32_t h = BigEndian32(b, 20);
    if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) return std::nullopt;
    ImageInfo info{ImageFormat::Png, static_cast<int>(w), static_cast<int>(h)};
    const std::uint8_t depth = b[24];
    const std::uint8_t colour = b[25];
    info.bytes_per_sample = depth == 16 ? 2 : 1;
    // Grey, RGB, palette (expanded to RGB), grey with alpha, RGBA.
    info.components = colour == 0 ? 1 : colour == 4 ? 2 : colour == 6 ? 4 : 3;
    return info;
}

bool IsStartOfFrame(std::uint8_t marker) {
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// The offset just past the entropy-coded data that starts at `at`: the next marker other than a
// stuffed zero or a restart marker.
std::size_t SkipEntropyCodedData(std::span<const std::uint8_t> b, std::size_t at) {
    while (at + 1 < b.size()) {
        if (b[at] == 0xff && b[at + 1] != 0x00 && !(b[at + 1] >= 0xd0 && b[at + 1] <= 0xd7)) return at;
        ++at;
    }
    return b.size();
}

std::optional<ImageInfo> ProbeJpeg(std::span<const std::uint8_t> b) {
    if (b.size() < 4 || b[0] != 0xff || b[1] != 0xd8) return std::nullopt;
    std::optional<ImageInfo> info;
    std::size_t at = 2;
    while (at + 1 < b.size()) {
        if (b[at] != 0xff) return info;
        while (at < b.size() && b[at] == 0xff) ++at;  // fill bytes
        if (at >= b.size()) return info;
        const std::uint8_t marker = b[at++];
        if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) continue;
        if (marker == 0xd9) return info;
        if (marker == 0xda && !info) return std::nullopt;  // scan data before any frame header
        if (at + 2 > b.size()) return info;
        const std::uint32_t length = BigEndian16(b, at);
        if (length < 2 || at + length > b.size()) return info;
        if (IsStartOfFrame(marker) && !info) {
            if (length < 7) return std::nullopt;
            const std::uint32_t h = BigEndian16(b, at + 3);
            const std::uint32_t w = BigEndian16(b, at + 5);
            if (w == 0 || h == 0) return std::nullopt;
            info = ImageInfo{ImageFormat::Jpeg, static_cast<int>(w), static_cast<int>(h), 0};
            info->components = length >= 8 ? std::max(1, static_cast<int>(b[at + 7])) : 1;
            info->progressive = marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce;
        }
        at += length;
        if (marker == 0xda) {
            ++info->scans;
            at = SkipEntropyCodedData(b, at);
        }
    }
    return info;
}

}  // namespace

std::optional<ImageInfo> ProbeImage(std::span<const std::uint8_t> bytes) {
    if (auto png = ProbePng(bytes)) return png;
    return ProbeJpeg(bytes);
}

std::string_view MimeTypeOf(ImageFormat format) {
    return format == ImageFormat::Png ? "image/png" : "image/jpeg";
}

std::uint64_t DecodeMemoryEstimate(const ImageInfo& info) {
    // Resampling, the pyramid and the key points of the extraction, whatever the picture.
    constexpr std::uint64_t kExtractionWorkingSet = 8ull << 20;
    const auto pixels = static_cast<std::uint64_t>(info.width) * static_cast<std::uint64_t>(info.height);
    std::uint64_t bytes = pixels + kExtractionWorkingSet;  // the grey picture
    if (info.format == ImageFormat::Jpeg && (info.progressive || info.scans > 1)) {
        // Every component's DCT coefficients, two bytes each, held until the last scan (chroma that is
        // subsampled needs less; the bound does not count on it).
        bytes += pixels * 2 * static_cast<std::uint64_t>(info.components);
    }
    if (info.format == ImageFormat::Png) {
        bytes += pixels * static_cast<std::uint64_t>(info.components * info.bytes_per_sample);
    }
    return bytes;
}

bool WithinDecodeBudget(const ImageInfo& info) {
    return static_cast<std::int64_t>(info.width) * info.height <= kMaxQueryPixels && info.scans <= kMaxQueryScans;
}

}  // namespace orbisto::recognition

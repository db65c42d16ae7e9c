// PNG and JPEG header reading.
#include "platform/ar/picture_header.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace ar {

namespace {

// Finds the pixel size of a PNG or JPEG from its leading bytes, without decoding.
// ReadPictureSize() picks the format by signature; PngSize() then reads fixed offsets, while
// JpegSize() walks from segment to segment until a frame header turns up. Both pass the raw
// numbers through Sized(), so the two formats share one range check. The byte readers check no
// bounds themselves: their callers must first make sure the bytes exist.
std::uint32_t BigEndian32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

std::uint32_t BigEndian16(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 8) | b[at + 1];
}

std::optional<FrameSize> Sized(std::uint32_t width, std::uint32_t height) {
    constexpr std::uint32_t kIntMax = 0x7FFFFFFF;
    // FrameSize holds ints, so a header value such as 0x80000000 has to be refused before the
    // casts below.
    if (width == 0 || height == 0 || width > kIntMax || height > kIntMax) return std::nullopt;
    return FrameSize{static_cast<int>(width), static_cast<int>(height)};
}

std::optional<FrameSize> PngSize(std::span<const std::uint8_t> b) {
    // Signature (8), then the first chunk: length (4), type "IHDR" (4), width (4), height (4).
    if (b.size() < 24) return std::nullopt;
    if (b[12] != 'I' || b[13] != 'H' || b[14] != 'D' || b[15] != 'R') return std::nullopt;
    return Sized(BigEndian32(b, 16), BigEndian32(b, 20));
}

bool IsStartOfFrame(std::uint8_t marker) {
    // C0..CF are frame headers except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<FrameSize> JpegSize(std::span<const std::uint8_t> b) {
    std::size_t at = 2;  // past SOI
    while (at + 1 < b.size()) {
        if (b[at] != 0xFF) return std::nullopt;
        const std::uint8_t marker = b[at + 1];
        if (marker == 0xFF) {  // fill byte
            // Steps one byte only, so that in FF FF C0 the second FF is paired with C0 on the next
            // round.
            ++at;
            continue;
        }
        at += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // image data before any frame
        if (at + 2 > b.size()) return std::nullopt;
        const std::uint32_t length = BigEndian16(b, at);
        // The length counts its own two bytes; a smaller value would leave the walk inside this
        // segment, and 0 would not move it at all.
        if (length < 2) return std::nullopt;
        if (IsStartOfFrame(marker)) {
            // length (2), precision (1), height (2), width (2)
            if (length < 7 || at + 7 > b.size()) return std::nullopt;
            // JPEG stores the height before the width, hence the swapped offsets.
            return Sized(BigEndian16(b, at + 5), BigEndian16(b, at + 3));
        }
        at += length;
    }
    return std::nullopt;
}

}  // namespace

std::optional<FrameSize> ReadPictureSize(std::span<const std::uint8_t> bytes) {
    static constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() >= kPngSignature.size() && std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin())) {
        return PngSize(bytes);
    }
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) return JpegSize(bytes);
    return std::nullopt;
}

bool IsDecodableSize(FrameSize size) {
    // Both limits matter: 8192 x 2048 is exactly the pixel limit and passes, 8192 x 8192 keeps to
    // the side limit but has four times too many pixels.
    return size.width > 0 && size.height > 0 && size.width <= kMaxDecodedPictureSide &&
           size.height <= kMaxDecodedPictureSide &&
           static_cast<std::int64_t>(size.width) * size.height <= kMaxDecodedPicturePixels;
}

}  // namespace ar

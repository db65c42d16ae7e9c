// Decodes PNG and JPEG pictures to 8-bit grey or BGR pixels, and encodes pixels as JPEG or PNG, with the
// JPEG and PNG libraries themselves (no general image-format layer: a program that reads pictures needs
// nothing else loaded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Thread guarantees: stateless; every call may run on any thread at once.
namespace orbisto::recognition {

enum class PixelLayout { Gray, Bgr };

// Rows of 8-bit pixels, one (grey) or three (blue, green, red) bytes each, rows packed.
struct Picture8 {
    int width = 0;
    int height = 0;
    int channels = 1;
    std::vector<std::uint8_t> pixels;
};

// Pixels someone else holds: `stride` bytes from one row's start to the next.
struct PixelView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int channels = 1;  // 1 (grey) or 3 (BGR)
    std::size_t stride = 0;
};

// No decode makes more pixels than this (a header can claim far more than its file holds).
inline constexpr std::int64_t kMaxDecodedPixels = std::int64_t{1} << 30;

// A PNG or JPEG picture as `layout` pixels; a JPEG is turned upright by its EXIF orientation, as the
// camera meant it to be seen. Colour becomes grey with the weights 0.299, 0.587, 0.114; a PNG's alpha is
// dropped and 16-bit samples keep their high byte. A JPEG whose data ends early decodes with the missing
// rows grey (the file's completeness is the caller's check). nullopt with the reason in `error` for
// anything else that is not a decodable PNG or JPEG.
std::optional<Picture8> DecodePicture(std::span<const std::uint8_t> encoded, PixelLayout layout, std::string* error);

// `quality` 1..100. nullopt with the reason for an empty view or another channel count than 1 or 3.
std::optional<std::vector<std::uint8_t>> EncodeJpeg(const PixelView& pixels, int quality, std::string* error);
std::optional<std::vector<std::uint8_t>> EncodePng(const PixelView& pixels, std::string* error);

}  // namespace orbisto::recognition

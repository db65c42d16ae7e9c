// Our own picture type for camera frames, marker pictures and tracker templates, with file helpers.
#pragma once

// Supports:
//  [x] 8-bit grey, RGB and RGBA pixels, rows packed without padding (stride = width * channels)
//  [x] loading PNG/JPEG/BMP/TIFF/WebP/PNM pictures into any of the three formats
//  [x] saving to any of those formats (chosen by the file's extension)
//  [x] format conversion and area-averaged resizing
// Threads: an Image is a plain value; the free functions are reentrant and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ar {

enum class PixelFormat { Gray8, Rgb8, Rgba8 };

// Bytes per pixel of a format.
int Channels(PixelFormat format);

struct FrameSize {
    int width = 0;
    int height = 0;
    bool operator==(const FrameSize&) const = default;
};

struct Image {
    int width = 0;
    int height = 0;
    PixelFormat format = PixelFormat::Rgb8;
    std::vector<std::uint8_t> pixels;  // width * height * Channels(format) bytes, row after row

    // A black picture of the given size; width and height must not be negative.
    static Image Make(int width, int height, PixelFormat format);

    bool operator==(const Image&) const = default;

    bool Empty() const { return width <= 0 || height <= 0; }
    int Stride() const { return width * Channels(format); }
    // True when the pixel buffer has exactly the size the dimensions and format call for.
    bool Consistent() const;
    std::uint8_t* Row(int y) {
        return pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(Stride());
    }
    const std::uint8_t* Row(int y) const {
        return pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(Stride());
    }
};

// Reads a picture file and converts it to `format`. On failure returns nullopt and, if `error` is
// given, a sentence naming the file and the cause.
std::optional<Image> LoadImage(const std::filesystem::path& path, PixelFormat format, std::string* error = nullptr);

// Writes a picture; the format follows the extension (.png, .jpg, ...). Returns false (and the cause
// in `error`) when the picture is empty or inconsistent or the file cannot be written.
bool SaveImage(const Image& image, const std::filesystem::path& path, std::string* error = nullptr);

// The same picture in another pixel format (alpha is dropped or set opaque). An empty or inconsistent
// input gives an empty picture.
Image ConvertImage(const Image& image, PixelFormat format);

// Area-averaged (shrinking) or bilinear (growing) resize; empty if the input or the size is empty.
Image ResizeImage(const Image& image, int width, int height);

}  // namespace ar

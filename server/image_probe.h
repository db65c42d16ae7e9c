// Reads the format and pixel size of a PNG or JPEG file from its header, without decoding it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orbisto::server {

enum class ImageFormat { Png, Jpeg };

struct ImageInfo {
    ImageFormat format = ImageFormat::Png;
    int width = 0;
    int height = 0;
};

// nullopt for anything that is not a well-formed PNG or JPEG header with a non-zero size.
std::optional<ImageInfo> ProbeImage(std::span<const std::uint8_t> bytes);

// "image/png" or "image/jpeg".
std::string_view MimeTypeOf(ImageFormat format);

}  // namespace orbisto::server

// Decoded pictures (YUV or whatever the decoder gives) to tightly packed RGBA at the video's size.
#pragma once

#include "platform/media/ffmpeg_handles.h"

#include <cstdint>
#include <vector>

namespace orbisto::media::detail {

// Single-threaded; one per thread. Sets itself up for the pixel format of the first picture (and again
// when it changes).
//
// The scaler's fast vector path works in blocks of pixels: at the end of a row it may write a few bytes
// past the row, and for some widths it leaves the last few pixels unwritten. So:
//  - the last rows go through a second scaler into a padded scratch buffer and are copied in, so that the
//    spill of the final row stays outside the picture (inside it, a row's spill lands in the next row,
//    which is written afterwards);
//  - when the width is not a multiple of the block, a strip at the right edge is converted again by an
//    exact (non-vector) scaler.
// The picture buffer thus has exactly width * height * 4 bytes and can be handed to a texture as it is.
class RgbaConverter {
public:
    RgbaConverter(int width, int height) : width_(width), height_(height) {}

    // Writes `picture` into `rgba` (resized to width * height * 4); false when it cannot be converted.
    bool Convert(const AVFrame& picture, std::vector<uint8_t>& rgba);

private:
    static constexpr int kBlockPixels = 16;

    // Plane pointers of `picture` moved to row `row` and column `column` (both on chroma boundaries).
    void Offset(const AVFrame& picture, int row, int column, const uint8_t* planes[4]) const;
    bool Setup(const AVFrame& picture);
    SwsContext* MakeScaler(const AVFrame& picture, int columns, int rows, bool exact) const;

    int width_;
    int height_;
    int format_ = -1;  // the AVPixelFormat set up for; none yet
    int chromaShiftY_ = 0;
    int tailRows_ = 0;
    int edgeX_ = 0;
    ScalerPtr body_;
    ScalerPtr tail_;
    ScalerPtr edge_;
    std::vector<uint8_t> scratch_;
};

}  // namespace orbisto::media::detail

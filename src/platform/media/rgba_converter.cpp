// RGBA conversion on libswscale, in blocks that keep the scaler's vector spill outside the picture.
#include "platform/media/rgba_converter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstddef>

namespace orbisto::media::detail {

namespace {

// Slack after the scaler's scratch rows for the bytes its vector code may write past a row's end.
constexpr size_t kRowSpillBytes = 256;

}  // namespace

bool RgbaConverter::Convert(const AVFrame& picture, std::vector<uint8_t>& rgba) {
    if (format_ != picture.format || !tail_) {
        if (!Setup(picture)) {
            return false;
        }
    }
    const size_t rowBytes = static_cast<size_t>(width_) * 4;
    rgba.resize(rowBytes * static_cast<size_t>(height_));
    const int strides[4] = {width_ * 4, 0, 0, 0};
    const int bodyRows = height_ - tailRows_;
    if (bodyRows > 0) {
        uint8_t* planes[4] = {rgba.data(), nullptr, nullptr, nullptr};
        if (sws_scale(body_.get(), picture.data, picture.linesize, 0, bodyRows, planes, strides) != bodyRows) {
            return false;
        }
    }
    const uint8_t* tailSource[4] = {};
    Offset(picture, bodyRows, 0, tailSource);
    uint8_t* scratch[4] = {scratch_.data(), nullptr, nullptr, nullptr};
    if (sws_scale(tail_.get(), tailSource, picture.linesize, 0, tailRows_, scratch, strides) != tailRows_) {
        return false;
    }
    std::copy_n(scratch_.data(), rowBytes * static_cast<size_t>(tailRows_),
                rgba.data() + rowBytes * static_cast<size_t>(bodyRows));
    if (edge_) {
        const uint8_t* edgeSource[4] = {};
        Offset(picture, 0, edgeX_, edgeSource);
        uint8_t* planes[4] = {rgba.data() + static_cast<size_t>(edgeX_) * 4, nullptr, nullptr, nullptr};
        if (sws_scale(edge_.get(), edgeSource, picture.linesize, 0, height_, planes, strides) != height_) {
            return false;
        }
    }
    return true;
}

void RgbaConverter::Offset(const AVFrame& picture, int row, int column, const uint8_t* planes[4]) const {
    for (int plane = 0; plane < 4 && picture.data[plane] != nullptr; ++plane) {
        const bool chroma = plane == 1 || plane == 2;
        const int rows = chroma ? row >> chromaShiftY_ : row;
        const int skip = column > 0 ? av_image_get_linesize(static_cast<AVPixelFormat>(format_), column, plane) : 0;
        planes[plane] =
            picture.data[plane] + static_cast<ptrdiff_t>(rows) * picture.linesize[plane] + std::max(0, skip);
    }
}

bool RgbaConverter::Setup(const AVFrame& picture) {
    const auto format = static_cast<AVPixelFormat>(picture.format);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    if (descriptor == nullptr) {
        return false;
    }
    format_ = picture.format;
    chromaShiftY_ = descriptor->log2_chroma_h;
    const bool palette = (descriptor->flags & AV_PIX_FMT_FLAG_PAL) != 0;  // data[1] is a palette, not rows
    // The tail starts on a chroma row; a picture that cannot be split (too small, odd height, a
    // palette) is converted whole, exactly, through the scratch buffer.
    const int step = 1 << chromaShiftY_;
    tailRows_ = std::min(height_, 2 * step);
    if ((height_ - tailRows_) % step != 0 || palette) {
        tailRows_ = height_;
    }
    const bool exactOnly = palette || width_ < 2 * kBlockPixels;
    body_.reset(height_ > tailRows_ ? MakeScaler(picture, width_, height_ - tailRows_, exactOnly) : nullptr);
    tail_.reset(MakeScaler(picture, width_, tailRows_, exactOnly));
    scratch_.assign(static_cast<size_t>(width_) * 4 * static_cast<size_t>(tailRows_) + kRowSpillBytes, 0);
    edge_.reset();
    if (!exactOnly && width_ % kBlockPixels != 0) {
        edgeX_ = (width_ / kBlockPixels - 1) * kBlockPixels;  // on a chroma column for every subsampling
        edge_.reset(MakeScaler(picture, width_ - edgeX_, height_, true));
        if (!edge_) {
            return false;
        }
    }
    return tail_ && (body_ || height_ == tailRows_);
}

SwsContext* RgbaConverter::MakeScaler(const AVFrame& picture, int columns, int rows, bool exact) const {
    const int flags = SWS_BILINEAR | (exact ? SWS_ACCURATE_RND : 0);  // accurate rounding: the plain C path
    SwsContext* context = sws_getContext(columns, rows, static_cast<AVPixelFormat>(picture.format), columns, rows,
                                         AV_PIX_FMT_RGBA, flags, nullptr, nullptr, nullptr);
    if (context == nullptr) {
        return nullptr;
    }
    // Colours as the file declares them: BT.709 for HD, BT.601 otherwise; full or limited range.
    const int space = picture.colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
    const int fullRange = picture.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    sws_setColorspaceDetails(context, sws_getCoefficients(space), fullRange, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                             1 << 16, 1 << 16);
    return context;
}

}  // namespace orbisto::media::detail

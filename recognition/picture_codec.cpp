// PNG and JPEG decoding and encoding with libpng and libjpeg-turbo.
//
// Both libraries report errors by jumping out of the failing call (longjmp). Every call into them runs
// inside a small function below that holds only plain values and sets the jump target itself, so that a
// jump never skips a C++ destructor; buffers and the libraries' state live in the callers, owned by RAII
// guards.
#include "recognition/picture_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <jpeglib.h>
#include <png.h>
#include <opencv2/core.hpp>

namespace orbisto::recognition {
namespace {

// Turns PNG or JPEG bytes into 8-bit grey or BGR pixels, and pixels back into either format, all
// in memory. DecodePicture chooses the decoder by the leading bytes; decoding then goes through
// header, size check, format check and pixels, and ends at the first stage that fails. JPEG pixels
// may also pass a CMYK conversion and an EXIF turn before they are returned. The encoders check
// the view first and then write into a buffer held by the encoder object. A library's error text
// travels through the trap of the decoder or encoder into `error`, which may be null.
template <typename T>
std::optional<T> Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return std::nullopt;
}

// 64-bit parameters keep the product from overflowing: PNG sides stay below 2^31, so it stays
// below 2^62. The decoders call this before they allocate pixels.
bool SizeWithinLimits(std::int64_t width, std::int64_t height) {
    return width > 0 && height > 0 && width * height <= kMaxDecodedPixels;
}

// ---- JPEG ----

// libjpeg hands the error manager back to its callbacks: the trap around it holds the jump target.
struct JpegTrap {
    jpeg_error_mgr manager;  // first: the library's pointer to it is a pointer to the trap
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// This cast is valid only while `manager` is the first member and `info->err` points into a
// JpegTrap, as the constructors of JpegDecoder and JpegEncoder arrange.
JpegTrap* TrapOf(j_common_ptr info) {
    return reinterpret_cast<JpegTrap*>(info->err);
}

// libjpeg expects error_exit not to return. The text is formatted before the jump, while the
// error's code and parameters are at hand, and the function that armed the trap then returns
// false.
void JpegFail(j_common_ptr info) {
    JpegTrap* trap = TrapOf(info);
    (*info->err->format_message)(info, trap->message);
    std::longjmp(trap->jump, 1);
}

// Warnings (corrupt data that the decoder works around) are not printed on the program's stderr.
void JpegQuiet(j_common_ptr) {}

// jpeg_std_error fills in the whole manager, so the two replacements must come after it. The empty
// message keeps the text readable even if no error was recorded.
void ArmJpegTrap(JpegTrap& trap) {
    jpeg_std_error(&trap.manager);
    trap.manager.error_exit = JpegFail;
    trap.manager.output_message = JpegQuiet;
    trap.message[0] = '\0';
}

// The jump target is valid only while this function runs, so each later stage sets its own.
// Creation comes first because the source and the marker setting are stored in the created object.
bool JpegOpen(jpeg_decompress_struct* info, JpegTrap* trap, const std::uint8_t* data, std::size_t size) {
    if (setjmp(trap->jump) != 0) return false;
    jpeg_create_decompress(info);
    jpeg_mem_src(info, data, static_cast<unsigned long>(size));
    // Must precede jpeg_read_header, which otherwise drops APP1 segments and leaves
    // ExifOrientation nothing to read. The limit 0xFFFF keeps a segment at its full length.
    jpeg_save_markers(info, JPEG_APP0 + 1, 0xFFFF);  // EXIF
    jpeg_read_header(info, TRUE);
    return true;
}

// Output settings such as out_color_space must be in place before this call, and output_width,
// output_height and output_components are to be read after it.
bool JpegStart(jpeg_decompress_struct* info, JpegTrap* trap) {
    if (setjmp(trap->jump) != 0) return false;
    jpeg_start_decompress(info);
    return true;
}

bool JpegReadRows(jpeg_decompress_struct* info, JpegTrap* trap, std::uint8_t* out, std::size_t stride) {
    if (setjmp(trap->jump) != 0) return false;
    // jpeg_read_scanlines advances output_scanline itself, which moves both the loop and the row
    // pointer. `out` needs room for stride * output_height bytes. Data that ends early is only a
    // warning in libjpeg, so a cut-off picture can still come through here as a success.
    while (info->output_scanline < info->output_height) {
        JSAMPROW row = out + static_cast<std::size_t>(info->output_scanline) * stride;
        jpeg_read_scanlines(info, &row, 1);
    }
    jpeg_finish_decompress(info);
    return true;
}

// Owns the decompression state together with its trap. `info_.err` points into the same object, so
// a copied or moved decoder would report its errors into another one; the deleted copies rule out
// both.
class JpegDecoder {
public:
    JpegDecoder() {
        ArmJpegTrap(trap_);
        info_.err = &trap_.manager;
    }
    // Safe on a struct never created (its memory manager is still null).
    ~JpegDecoder() { jpeg_destroy_decompress(&info_); }
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    jpeg_decompress_struct* info() { return &info_; }
    JpegTrap* trap() { return &trap_; }

private:
    JpegTrap trap_{};
    jpeg_decompress_struct info_{};
};

// EXIF orientation (1..8) from an APP1 segment's TIFF structure; 1 (as stored) when absent or unreadable.
int ExifOrientation(const jpeg_decompress_struct& info) {
    for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next) {
        // 14 bytes are the 6-byte Exif mark plus the 8-byte TIFF header, so the reads of the byte
        // order and of the directory offset below stay inside the segment. APP1 segments with
        // other content are passed over.
        if (m->marker != JPEG_APP0 + 1 || m->data_length < 14 || std::memcmp(m->data, "Exif\0\0", 6) != 0) continue;
        const std::uint8_t* tiff = m->data + 6;
        const std::size_t size = m->data_length - 6;
        const bool little = tiff[0] == 'I' && tiff[1] == 'I';
        if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
        // Neither reader checks bounds: callers make sure that the bytes exist first.
        const auto read16 = [&](std::size_t at) -> std::uint32_t {
            return little ? (tiff[at] | (std::uint32_t{tiff[at + 1]} << 8)) : ((std::uint32_t{tiff[at]} << 8) | tiff[at + 1]);
        };
        const auto read32 = [&](std::size_t at) -> std::uint32_t {
            return little ? (read16(at) | (read16(at + 2) << 16)) : ((read16(at) << 16) | read16(at + 2));
        };
        const std::size_t ifd = read32(4);
        // Compared by subtraction, so that a huge offset from the file cannot wrap around and
        // pass.
        if (ifd > size || size - ifd < 2) return 1;
        const std::size_t entries = read16(ifd);
        for (std::size_t e = 0; e < entries; ++e) {
            // Entries are 12 bytes long and follow the 2-byte count: with the directory at 8,
            // entry 1 starts at 8 + 2 + 12 = 22. The entry count comes from the file, so every
            // entry is checked against the segment's end before it is read.
            const std::size_t at = ifd + 2 + e * 12;
            if (at > size || size - at < 12) return 1;
            if (read16(at) != 0x0112) continue;
            const std::uint32_t value = read16(at + 8);  // a SHORT, left-justified in the value field
            return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
        }
        return 1;
    }
    return 1;
}

// Turns the stored pixels into the picture the camera meant (EXIF orientations 2..8).
void TurnUpright(Picture8& picture, int orientation) {
    if (orientation <= 1) return;
    const int type = picture.channels == 1 ? CV_8UC1 : CV_8UC3;
    // A view of the picture's own pixels, not a copy. The turned result goes into separate
    // storage, and `stored` must not be used once the pixels are replaced at the end.
    const cv::Mat stored(picture.height, picture.width, type, picture.pixels.data());
    cv::Mat upright;
    switch (orientation) {
        case 2: cv::flip(stored, upright, 1); break;
        case 3: cv::rotate(stored, upright, cv::ROTATE_180); break;
        case 4: cv::flip(stored, upright, 0); break;
        case 5: cv::transpose(stored, upright); break;
        // Quarter turns and transposes swap the sides: a stored 640x480 picture becomes 480x640,
        // which is why width and height are taken from the result.
        case 6: cv::rotate(stored, upright, cv::ROTATE_90_CLOCKWISE); break;
        case 7: {  // mirrored about the other diagonal
            cv::Mat turned;
            cv::transpose(stored, turned);
            cv::flip(turned, upright, -1);
            break;
        }
        case 8: cv::rotate(stored, upright, cv::ROTATE_90_COUNTERCLOCKWISE); break;
        default: return;
    }
    picture.width = upright.cols;
    picture.height = upright.rows;
    // Copies in one piece, which works because a matrix that OpenCV has just allocated has no gaps
    // between its rows.
    picture.pixels.assign(upright.data, upright.data + upright.total() * upright.elemSize());
}

// libjpeg gives four-channel pictures as inverted CMYK (as Adobe writes them).
void FromInvertedCmyk(const std::vector<std::uint8_t>& cmyk, Picture8& out) {
    // `out.pixels` must already have its final size, since pixels are written by index.
    const std::size_t count = cmyk.size() / 4;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t k = cmyk[i * 4 + 3];
        // Inverted values count the light left over, so 255 means no ink and the product darkens
        // by black: 200 with k = 128 gives 25600 / 255 = 100.
        const auto channel = [&](int c) { return static_cast<std::uint8_t>(cmyk[i * 4 + c] * k / 255); };
        const std::uint8_t r = channel(0), g = channel(1), b = channel(2);
        if (out.channels == 1) {
            // The weights add up to 1000 and the 500 rounds to nearest: r 100, g 50, b 20 gives
            // 62030 / 1000 = 62, and white stays 255. The PNG path uses the same weights.
            out.pixels[i] = static_cast<std::uint8_t>((r * 299 + g * 587 + b * 114 + 500) / 1000);
        } else {
            out.pixels[i * 3] = b;
            out.pixels[i * 3 + 1] = g;
            out.pixels[i * 3 + 2] = r;
        }
    }
}

std::optional<Picture8> DecodeJpeg(std::span<const std::uint8_t> encoded, PixelLayout layout, std::string* error) {
    JpegDecoder decoder;
    jpeg_decompress_struct* info = decoder.info();
    // Reads the trap when called, not when defined, so it reports the jump that has just happened.
    const auto failed = [&] { return Fail<Picture8>(error, std::string("the JPEG cannot be decoded: ") + decoder.trap()->message); };
    if (!JpegOpen(info, decoder.trap(), encoded.data(), encoded.size())) return failed();
    const int orientation = ExifOrientation(*info);  // the saved markers go with the decompression's end
    if (!SizeWithinLimits(info->image_width, info->image_height))
        return Fail<Picture8>(error, "the JPEG is too large to decode (" + std::to_string(info->image_width) + "x" +
                                         std::to_string(info->image_height) + ")");
    // libjpeg does not convert four-component pictures to grey or BGR, so they are decoded as CMYK
    // and converted here afterwards.
    const bool cmyk = info->num_components == 4;
    if (cmyk) {
        info->out_color_space = JCS_CMYK;
    } else {
        info->out_color_space = layout == PixelLayout::Gray ? JCS_GRAYSCALE : JCS_EXT_BGR;
    }
    if (!JpegStart(info, decoder.trap())) return failed();
    const int components = info->output_components;
    // The buffer size and the later use of the pixels both rest on this count, so a mismatch ends
    // the decode before anything is allocated.
    if (components != (cmyk ? 4 : layout == PixelLayout::Gray ? 1 : 3))
        return Fail<Picture8>(error, "the JPEG's colours cannot be converted");
    const std::size_t stride = static_cast<std::size_t>(info->output_width) * static_cast<std::size_t>(components);
    std::vector<std::uint8_t> decoded(stride * info->output_height);
    if (!JpegReadRows(info, decoder.trap(), decoded.data(), stride)) return failed();
    Picture8 out;
    out.width = static_cast<int>(info->output_width);
    out.height = static_cast<int>(info->output_height);
    out.channels = layout == PixelLayout::Gray ? 1 : 3;
    if (cmyk) {
        // The CMYK rows have four bytes a pixel and the result one or three, so a second buffer is
        // needed; otherwise the decoded buffer is handed over without a copy.
        out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * static_cast<std::size_t>(out.channels));
        FromInvertedCmyk(decoded, out);
    } else {
        out.pixels = std::move(decoded);
    }
    TurnUpright(out, orientation);
    return out;
}

// ---- PNG ----

struct PngTrap {
    // Only the text is kept here, because libpng holds the jump target in its own structure. A
    // longer message is cut to fit.
    char message[200] = {};
};

// A reading position over the caller's bytes, which are not copied and must outlive the decode.
// `at` does not pass `size`.
struct PngSource {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};

void PngFail(png_structp png, png_const_charp message) {
    auto* trap = static_cast<PngTrap*>(png_get_error_ptr(png));
    std::snprintf(trap->message, sizeof trap->message, "%s", message != nullptr ? message : "unknown error");
    png_longjmp(png, 1);
}

void PngQuiet(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep out, png_size_t count) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    // The remaining length is computed by subtraction, which cannot wrap while `at` stays within
    // `size`. png_error does not return, so the copy below runs only when enough bytes are left.
    if (count > source->size - source->at) png_error(png, "the data ends before the picture does");
    std::memcpy(out, source->data + source->at, count);
    source->at += count;
}

// Reads the header and sets the conversions to 8-bit `channels` (1 grey, 3 BGR).
bool PngOpen(png_structp png, png_infop info, PngSource* source, int channels) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_set_read_fn(png, source, PngRead);
    png_read_info(png, info);
    // The colour type is a set of bits, and a palette picture has the colour bit as well. It
    // therefore counts as colour below and can be reduced to grey after its expansion.
    const png_byte colour = png_get_color_type(png, info);
    const png_byte depth = png_get_bit_depth(png, info);
    if (depth == 16) png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if ((colour & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    // Alpha is dropped, not blended with a background, so hidden colours of transparent pixels
    // appear as stored.
    if ((colour & PNG_COLOR_MASK_ALPHA) != 0) png_set_strip_alpha(png);
    const bool colour_stored = (colour & PNG_COLOR_MASK_COLOR) != 0;
    // The first argument asks for a silent conversion even where the channels differ. The weights
    // are in units of 1/100000: red 29900 and green 58700 leave 11400 for blue.
    if (channels == 1 && colour_stored) png_set_rgb_to_gray_fixed(png, 1, 29900, 58700);
    if (channels == 3) {
        if (!colour_stored) png_set_gray_to_rgb(png);
        png_set_bgr(png);
    }
    png_set_interlace_handling(png);
    // Applies the settings above to `info`, so they must come first. DecodePng reads the channel
    // count and the row length from it and would otherwise see the stored format.
    png_read_update_info(png, info);
    return true;
}

// An interlaced picture is filled in over several passes, so libpng needs all row pointers
// together rather than one row at a time.
bool PngReadRows(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_read_image(png, rows);
    return true;
}

// libpng keeps a pointer to `trap_` for its error callback, so the object must stay where it was
// built. Creation can fail in either step, and ready() has to be asked before the pointers are
// used.
class PngDecoder {
public:
    PngDecoder() {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &trap_, PngFail, PngQuiet);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
    }
    ~PngDecoder() {
        if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
    }
    PngDecoder(const PngDecoder&) = delete;
    PngDecoder& operator=(const PngDecoder&) = delete;

    bool ready() const { return png_ != nullptr && info_ != nullptr; }
    png_structp png() { return png_; }
    png_infop info() { return info_; }
    const char* message() const { return trap_.message; }

private:
    PngTrap trap_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

std::optional<Picture8> DecodePng(std::span<const std::uint8_t> encoded, PixelLayout layout, std::string* error) {
    PngDecoder decoder;
    if (!decoder.ready()) return Fail<Picture8>(error, "not enough memory to decode the PNG");
    const int channels = layout == PixelLayout::Gray ? 1 : 3;
    PngSource source{encoded.data(), encoded.size(), 0};
    const auto failed = [&] { return Fail<Picture8>(error, std::string("the PNG cannot be decoded: ") + decoder.message()); };
    if (!PngOpen(decoder.png(), decoder.info(), &source, channels)) return failed();
    const png_uint_32 width = png_get_image_width(decoder.png(), decoder.info());
    const png_uint_32 height = png_get_image_height(decoder.png(), decoder.info());
    if (!SizeWithinLimits(width, height))
        return Fail<Picture8>(error, "the PNG is too large to decode (" + std::to_string(width) + "x" +
                                         std::to_string(height) + ")");
    const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    // The row pointers are spaced by `stride`, so libpng's converted rows must be exactly that
    // long. A picture whose conversion ends with another channel count is refused here, before any
    // pixel is written.
    if (png_get_channels(decoder.png(), decoder.info()) != channels || png_get_rowbytes(decoder.png(), decoder.info()) != stride)
        return Fail<Picture8>(error, "the PNG's pixel format cannot be converted");
    Picture8 out;
    out.width = static_cast<int>(width);
    out.height = static_cast<int>(height);
    out.channels = channels;
    out.pixels.resize(stride * height);
    std::vector<png_bytep> rows(height);
    // The pointers go into `out.pixels`, which must not be resized until the rows have been read.
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.pixels.data() + stride * y;
    if (!PngReadRows(decoder.png(), rows.data())) return failed();
    return out;
}

bool IsPng(std::span<const std::uint8_t> b) {
    return b.size() >= 8 && png_sig_cmp(b.data(), 0, 8) == 0;
}

// Asks for the start-of-image marker plus the 0xFF that opens the next marker.
bool IsJpeg(std::span<const std::uint8_t> b) {
    return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

// The stride may exceed the row's own bytes, so views with padded rows or parts of a larger
// picture can be encoded. A smaller stride would make rows overlap.
bool UsableView(const PixelView& p) {
    return p.data != nullptr && p.width > 0 && p.height > 0 && (p.channels == 1 || p.channels == 3) &&
           p.stride >= static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.channels);
}

// `buffer` and `size` start as null and 0, so libjpeg allocates the output itself and they
// describe the finished file once jpeg_finish_compress has run. A picture with a side beyond
// libjpeg's limit ends in the jump and returns false.
bool JpegCompress(jpeg_compress_struct* info, JpegTrap* trap, unsigned char** buffer, unsigned long* size,
                  const PixelView* p, int quality) {
    if (setjmp(trap->jump) != 0) return false;
    jpeg_create_compress(info);
    jpeg_mem_dest(info, buffer, size);
    info->image_width = static_cast<JDIMENSION>(p->width);
    info->image_height = static_cast<JDIMENSION>(p->height);
    info->input_components = p->channels;
    info->in_color_space = p->channels == 1 ? JCS_GRAYSCALE : JCS_EXT_BGR;
    // The defaults depend on the input colour space set above and would overwrite a quality set
    // earlier, so this call sits between the two.
    jpeg_set_defaults(info);
    jpeg_set_quality(info, quality, TRUE);
    jpeg_start_compress(info, TRUE);
    while (info->next_scanline < info->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(p->data + p->stride * info->next_scanline);
        jpeg_write_scanlines(info, &row, 1);
    }
    jpeg_finish_compress(info);
    return true;
}

// Good for one picture: Compress creates the compressor anew, and the destructor releases one
// compressor and one buffer.
class JpegEncoder {
public:
    JpegEncoder() {
        ArmJpegTrap(trap_);
        info_.err = &trap_.manager;
    }
    ~JpegEncoder() {
        jpeg_destroy_compress(&info_);
        std::free(buffer_);  // jpeg_mem_dest's buffer outlives the compressor
    }
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    bool Compress(const PixelView& pixels, int quality) {
        return JpegCompress(&info_, &trap_, &buffer_, &size_, &pixels, quality);
    }
    const char* message() const { return trap_.message; }
    // Copies the output, because libjpeg's buffer comes from malloc and cannot be handed to a
    // vector. Meaningful only after Compress has returned true.
    std::vector<std::uint8_t> Bytes() const { return {buffer_, buffer_ + size_}; }

private:
    JpegTrap trap_{};
    jpeg_compress_struct info_{};
    unsigned char* buffer_ = nullptr;
    unsigned long size_ = 0;
};

void PngAppend(png_structp png, png_bytep data, png_size_t count) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + count);
}

// libpng replaces a null flush callback with its own, which treats the io pointer as a C file;
// here that pointer is a vector.
void PngFlushNothing(png_structp) {}

// No colour-space chunk (sRGB, gAMA) is written: a reader would then turn colour into grey in linear
// light, giving other grey values than the plain weights every reader of ours uses.
bool PngWrite(png_structp png, png_infop info, const PixelView* p, std::vector<std::uint8_t>* out) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_set_write_fn(png, out, PngAppend, PngFlushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(p->width), static_cast<png_uint_32>(p->height), 8,
                 p->channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 3);  // quick: the pictures are made, written once and read often
    png_write_info(png, info);
    // Set after the header is written and before the first row: the file stores RGB, while the
    // view's rows are BGR and are swapped as they are written.
    if (p->channels == 3) png_set_bgr(png);
    for (int y = 0; y < p->height; ++y)
        png_write_row(png, const_cast<png_bytep>(p->data + p->stride * static_cast<std::size_t>(y)));
    png_write_end(png, info);
    return true;
}

// Like PngDecoder, it must not move, since libpng holds pointers to `trap_` and, while writing, to
// `out_`.
class PngEncoder {
public:
    PngEncoder() {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &trap_, PngFail, PngQuiet);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
    }
    ~PngEncoder() {
        if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
    }
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    bool ready() const { return png_ != nullptr && info_ != nullptr; }
    png_structp png() { return png_; }
    png_infop info() { return info_; }
    std::vector<std::uint8_t>& out() { return out_; }
    const char* message() const { return trap_.message; }

private:
    PngTrap trap_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::vector<std::uint8_t> out_;
};

}  // namespace

std::optional<Picture8> DecodePicture(std::span<const std::uint8_t> encoded, PixelLayout layout, std::string* error) {
    // Exceptions arise in the C++ steps between library calls, such as growing a buffer or turning
    // the picture. Unwinding runs the decoder's destructor, so the library state is released
    // before the error text is set.
    try {
        if (IsPng(encoded)) return DecodePng(encoded, layout, error);
        if (IsJpeg(encoded)) return DecodeJpeg(encoded, layout, error);
    } catch (const std::bad_alloc&) {
        return Fail<Picture8>(error, "not enough memory to decode the picture");
    } catch (const cv::Exception& e) {
        return Fail<Picture8>(error, std::string("the picture cannot be turned upright: ") + e.what());
    }
    return Fail<Picture8>(error, "not a PNG or JPEG picture");
}

std::optional<std::vector<std::uint8_t>> EncodeJpeg(const PixelView& pixels, int quality, std::string* error) {
    using Bytes = std::vector<std::uint8_t>;
    if (!UsableView(pixels)) return Fail<Bytes>(error, "no pixels to encode (an empty picture or another layout)");
    // Checked here because libjpeg would quietly pull a value outside the range back into it
    // instead of reporting it.
    if (quality < 1 || quality > 100) return Fail<Bytes>(error, "JPEG quality must be 1..100");
    JpegEncoder encoder;
    if (!encoder.Compress(pixels, quality))
        return Fail<Bytes>(error, std::string("the JPEG cannot be written: ") + encoder.message());
    return encoder.Bytes();
}

std::optional<std::vector<std::uint8_t>> EncodePng(const PixelView& pixels, std::string* error) {
    using Bytes = std::vector<std::uint8_t>;
    if (!UsableView(pixels)) return Fail<Bytes>(error, "no pixels to encode (an empty picture or another layout)");
    PngEncoder encoder;
    if (!encoder.ready()) return Fail<Bytes>(error, "not enough memory to write the PNG");
    if (!PngWrite(encoder.png(), encoder.info(), &pixels, &encoder.out()))
        return Fail<Bytes>(error, std::string("the PNG cannot be written: ") + encoder.message());
    // Moves the bytes out before the encoder is destroyed; destroying the write structure does not
    // write to them any more.
    return std::move(encoder.out());
}

}  // namespace orbisto::recognition

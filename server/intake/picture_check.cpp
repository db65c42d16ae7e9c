// Why a picture cannot serve as a marker, in figures an operator can act on.
#include "server/intake/picture_check.h"

#include <algorithm>

namespace orbisto::server {
namespace {

// Reads an encoded picture's raw bytes for signs of an interrupted copy, finds the parts of a
// picture without features, and turns a refusal into text. IsCutShort picks the PNG or JPEG check
// by the leading signature bytes. FlatAreas returns grid indexes that RefusalText later looks up
// in kAreaNames, so both depend on the same row-by-row numbering. No function here keeps state
// between calls.
std::uint32_t BigEndian32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

// Walks the chunks: a complete PNG reaches IEND inside the file.
bool PngCutShort(std::span<const std::uint8_t> b) {
    std::size_t at = 8;
    // Twelve bytes are the least a chunk takes: 4 of length, 4 of type and 4 of checksum. An IEND
    // at offset 33 therefore needs a file of at least 45 bytes.
    while (at + 12 <= b.size()) {
        const std::uint64_t length = BigEndian32(b, at);
        const bool end = b[at + 4] == 'I' && b[at + 5] == 'E' && b[at + 6] == 'N' && b[at + 7] == 'D';
        // The loop condition keeps this subtraction from wrapping below zero. Testing the length
        // before accepting IEND means that IEND's own checksum must be in the file too.
        if (length > b.size() - at - 12) return true;
        if (end) return false;
        at += 12 + static_cast<std::size_t>(length);
    }
    return true;
}

// Entropy-coded data never holds 0xFF followed by a marker byte, so the end-of-image marker after the
// last start-of-scan is the picture's own (an embedded thumbnail's markers all come before it).
bool JpegCutShort(std::span<const std::uint8_t> b) {
    std::size_t last_scan = std::string::npos;
    // Starts after the two signature bytes and keeps the last match, because a progressive JPEG
    // has several scans.
    for (std::size_t i = 2; i + 1 < b.size(); ++i) {
        if (b[i] == 0xFF && b[i + 1] == 0xDA) last_scan = i;
    }
    if (last_scan == std::string::npos) return true;
    for (std::size_t i = last_scan + 2; i + 1 < b.size(); ++i) {
        if (b[i] == 0xFF && b[i + 1] == 0xD9) return false;
    }
    return true;
}

}  // namespace

bool IsCutShort(std::span<const std::uint8_t> encoded) {
    static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (encoded.size() >= 8 && std::equal(kPng, kPng + 8, encoded.begin())) return PngCutShort(encoded);
    if (encoded.size() >= 2 && encoded[0] == 0xFF && encoded[1] == 0xD8) return JpegCutShort(encoded);
    // Other formats and files too short for a signature are not called cut short.
    return false;
}

std::vector<int> FlatAreas(const recognition::FeatureSet& features) {
    std::vector<int> out;
    if (features.image_width <= 0 || features.image_height <= 0) return out;
    bool busy[9] = {};
    for (const auto& p : features.points) {
        // With a width of 300, x = 250 gives 2.5 and so column 2; x = 300 would give 3 and is
        // clamped to 2. Column 2 in row 1 is index 5, "right".
        const int cx = std::clamp(static_cast<int>(p.x * 3 / features.image_width), 0, 2);
        const int cy = std::clamp(static_cast<int>(p.y * 3 / features.image_height), 0, 2);
        busy[cy * 3 + cx] = true;
    }
    for (int i = 0; i < 9; ++i) {
        if (!busy[i]) out.push_back(i);
    }
    return out;
}

const char* PictureProblemKind(PictureProblem problem) {
    switch (problem) {
        case PictureProblem::None: return "none";
        case PictureProblem::NotAPicture: return "not_a_picture";
        case PictureProblem::CutShort: return "cut_short";
        case PictureProblem::TooSmall: return "too_small";
        case PictureProblem::Flat: return "flat";
        case PictureProblem::Unreadable: return "unreadable";
    }
    // Reached only by a value outside the enumerators; without a default case, a compiler can warn
    // when a new one is not handled.
    return "none";
}

std::string RefusalText(const PictureRefusal& r) {
    const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
    switch (r.problem) {
        case PictureProblem::None: return {};
        case PictureProblem::NotAPicture: return "the picture is not a PNG or JPEG file";
        case PictureProblem::Unreadable: return "the picture cannot be read: " + r.detail;
        case PictureProblem::CutShort:
            return "the picture file is cut short (it ends before the picture does): copy or download it again";
        case PictureProblem::TooSmall:
            return "the picture is " + size + " pixels; a marker needs at least " + std::to_string(kMinMarkerSide) +
                   " pixels on each side (use the original, not a thumbnail)";
        case PictureProblem::Flat: {
            std::string text = "the picture has " + std::to_string(r.features) +
                               " distinctive features; a marker needs at least " +
                               std::to_string(kMinMarkerFeatures) + ": ";
            // FlatAreas also returns an empty list when the picture size is not positive, so this
            // text names no area.
            if (r.flat_areas.empty()) {
                text += "it holds too little detail";
            } else if (r.flat_areas.size() >= 9) {
                text += "it is flat everywhere (a blank or one-colour picture)";
            } else {
                text += "it is flat (no detail) in " + std::to_string(r.flat_areas.size()) + " of 9 areas (";
                for (std::size_t i = 0; i < r.flat_areas.size(); ++i) {
                    if (i > 0) text += ", ";
                    // The indexes must lie in 0..8, as those from FlatAreas do.
                    text += kAreaNames[r.flat_areas[i]];
                }
                text += ")";
            }
            return text + "; use a picture with detail, edges and contrast";
        }
    }
    return {};
}

}  // namespace orbisto::server

// The marker pack: one file that lets the app recognise markers and show their content without the server.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recognition/binary_vocabulary.h"
#include "recognition/feature_set.h"

// File layout (all integers little-endian; a text is a u32 byte count and its bytes):
//   header, kPackHeaderBytes: magic "ORBMPACK", u32 format version, u32 engine version, u32 marker
//          count, u32 zero, u64 body size, SHA-256 of the body (32 bytes)
//   body:  u32 vocabulary size and the vocabulary's stored form, then one entry per marker:
//          u32 entry size, text uid, text name, text content answer, text picture type, u32 features
//          width, u32 height, u32 feature count n, n points of kPackPointBytes, n descriptors,
//          n u16 words, u32 picture size and the encoded picture (last, so a reader can skip it).
// The checksum covers the body; the ETag under which the server serves the file is its lowercase hex.
// A reader refuses another format or engine version, a size that disagrees, a wrong checksum, and any
// entry that runs past its end: a pack is used whole or not at all.
// Thread guarantees: stateless functions; safe from any thread.
namespace orbisto::wire {

inline constexpr std::uint32_t kPackFormatVersion = 1;
inline constexpr std::size_t kPackHeaderBytes = 64;
// A point: x and y as u16 in 1/32 px, the angle in 256ths of a turn and the pyramid level as u8 each.
// The keypoint's size and strength are not kept: the index reads neither.
inline constexpr std::size_t kPackPointBytes = 6;
// Features kept per marker: with descriptor, word and point 40 bytes each, under 20 KiB per entry.
inline constexpr std::size_t kPackFeaturesPerMarker = 496;
// The longest side of a pack's marker pictures: the tracker's own working size.
inline constexpr int kPackPictureSide = 640;
// Bounds a reader enforces before it allocates.
inline constexpr std::uint32_t kMaxPackMarkers = 100000;
inline constexpr std::uint32_t kMaxPackText = 1u << 20;
inline constexpr std::uint32_t kMaxPackPicture = 8u << 20;
inline constexpr std::uint32_t kMaxPackVocabulary = 16u << 20;
// Path of the pack on the content server, appended to the base address.
inline constexpr std::string_view kMarkerPackPath = "api/marker_pack";

// One marker as the server writes it.
struct PackMarker {
    std::string uid;
    std::string name;
    std::string answer;        // the marker-content answer, exactly as the content endpoint gives it
    std::string picture_type;  // "image/jpeg" or "image/png"
    std::vector<std::uint8_t> picture;
    recognition::FeatureSet features;         // at most kPackFeaturesPerMarker
    std::vector<recognition::WordId> words;  // one per feature, under the pack's vocabulary
};

// One marker as a reader gets it: the picture is left in the file, at `picture_offset` from its start.
struct PackEntry {
    std::string uid;
    std::string name;
    std::string answer;
    std::string picture_type;
    recognition::FeatureSet features;
    std::vector<recognition::WordId> words;
    std::uint64_t picture_offset = 0;
    std::uint32_t picture_size = 0;
};

struct PackContents {
    std::vector<std::uint8_t> vocabulary;  // stored form
    std::vector<PackEntry> markers;
    std::string checksum;  // lowercase hex SHA-256 of the body
};

// A feature set thinned to `keep` features, the same share of every pyramid level (kept spread), with
// the words that belong to the features kept; point coordinates rounded as the pack stores them.
void ThinForPack(recognition::FeatureSet& features, std::vector<recognition::WordId>& words,
                 std::size_t keep = kPackFeaturesPerMarker);

// One marker's entry, size prefix included; entries are made once per marker and reassembled on change.
std::vector<std::uint8_t> EncodePackEntry(const PackMarker& marker);
// The whole file: header, vocabulary and the entries in the order given.
std::vector<std::uint8_t> AssemblePack(std::span<const std::uint8_t> vocabulary,
                                       const std::vector<std::vector<std::uint8_t>>& entries);

// Reads and checks a whole pack from a stream, keeping everything but the pictures. nullopt with the
// reason in `error` for anything that is not a sound pack of this format and engine version.
std::optional<PackContents> ReadPack(std::istream& in, std::string* error);

// The checksum a pack's header declares (lowercase hex), without reading the body; nullopt when the
// header is not one of this format and engine version.
std::optional<std::string> PackHeaderChecksum(std::istream& in);

}  // namespace orbisto::wire

// Marker pack: writing entries and files, reading and checking them.
#include "wire/marker_pack.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

#include "recognition/engine_version.h"

namespace orbisto::wire {
namespace {

// Encodes marker packs into bytes and reads them back with full checking. On the writing side,
// ThinForPack cuts and rounds a marker's features, EncodePackEntry turns one marker into a
// length-prefixed entry, and AssemblePack joins finished entries behind a header and hashes the
// body. On the reading side, ReadPack checks the header, then pulls the body through one
// BodyReader, which counts and hashes the bytes as they are parsed, so the checksum is compared
// last. Writer and reader must keep the same field order and sizes; a change to one needs the same
// change in the other.
constexpr char kMagic[8] = {'O', 'R', 'B', 'M', 'P', 'A', 'C', 'K'};
// Multiplied in when a coordinate is stored and divided out when it is read, so both directions
// must use this same value.
constexpr float kCoordinateSteps = 32.0f;  // points are kept to 1/32 px

// The angle in 256ths of a turn, as the index bins it (floor), and back to the middle of its step.
std::uint8_t AngleStep(float degrees) {
    // Casting NaN or infinity to an integer is undefined, so such angles become step 0.
    if (!std::isfinite(degrees)) return 0;
    // Adding one turn before taking the fraction brings small negative angles into range: -90
    // gives 0.75, which is step 192, and 450 gives 0.25, which is step 64.
    const double turns = std::fmod(static_cast<double>(degrees) / 360.0 + 1.0, 1.0);
    return static_cast<std::uint8_t>(std::clamp(static_cast<int>(turns * 256.0), 0, 255));
}
float AngleOf(std::uint8_t step) {
    // The half step centres the result, so encoding it again lands in the same step: 64 becomes
    // 90.703125 degrees, and AngleStep turns that back into 64.
    return (static_cast<float>(step) + 0.5f) * (360.0f / 256.0f);
}
// Size of the stack buffer through which BodyReader::Skip passes picture bytes.
constexpr std::size_t kReadChunk = 64 * 1024;

// Lets unique_ptr release the OpenSSL context with its own free function.
struct DigestCleanup {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// SHA-256 fed piece by piece.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        // A failed allocation or initialisation leaves ok_ false; Update then does nothing and
        // FinishHex returns an empty string, so callers test once, at the end.
        ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
    }
    void Update(const void* data, std::size_t size) {
        // A failure sticks, because later calls are skipped. Empty input is skipped too, so the
        // null pointer an empty vector may give never reaches OpenSSL.
        if (ok_ && size > 0) ok_ = EVP_DigestUpdate(context_.get(), data, size) == 1;
    }
    // Lowercase hex; empty when the digest could not be made.
    std::string FinishHex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        // Finalising ends the digest, so this is called once, after the last Update.
        if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest, &size) != 1) return {};
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < size; ++i) {
            // High half of the byte first: 0xAF becomes "af", and the 32 bytes of SHA-256 become
            // 64 characters.
            out.push_back(kDigits[digest[i] >> 4]);
            out.push_back(kDigits[digest[i] & 0x0f]);
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestCleanup> context_;
    // Stays true while the context exists and all digest calls so far have succeeded.
    bool ok_ = false;
};

// Low byte first whatever the machine's own byte order: 0x1234 is stored as 34 12.
void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void PutText(std::vector<std::uint8_t>& out, std::string_view text) {
    // The length counts bytes, not characters, and no terminator is written.
    PutU32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}
std::uint32_t GetU32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before shifting; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t GetU64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(GetU32(p)) | static_cast<std::uint64_t>(GetU32(p + 4)) << 32;
}

std::uint16_t Quantise(float value, float steps) {
    // Rounds to the nearest step: 10.02 px times 32 is 320.64, stored as 321 and read back as
    // 10.03125.
    const float scaled = std::round(value * steps);
    if (!(scaled > 0.0f)) return 0;  // negative and NaN alike
    // The cap comes before the cast because converting an out-of-range float is undefined. With 32
    // steps per pixel the largest coordinate kept is just under 2048 px.
    return static_cast<std::uint16_t>(std::min(scaled, 65535.0f));
}

// Reads the body from a stream, hashing every byte it consumes and counting where it is.
class BodyReader {
public:
    BodyReader(std::istream& in, std::uint64_t size) : in_(in), left_(size) {}

    bool Read(void* out, std::size_t size) {
        // Checked before the stream is touched, so a read can't pass the declared body size even
        // when the file goes on.
        if (size > left_) return false;
        if (!in_.read(static_cast<char*>(out), static_cast<std::streamsize>(size))) return false;
        // Hash and counters move only after a complete read, so they describe the bytes actually
        // delivered.
        hash_.Update(out, size);
        left_ -= size;
        offset_ += size;
        return true;
    }
    bool U32(std::uint32_t& v) {
        std::uint8_t b[4];
        if (!Read(b, 4)) return false;
        v = GetU32(b);
        return true;
    }
    bool Text(std::string& text, std::uint32_t max) {
        std::uint32_t size = 0;
        // The declared length is held against the limit and the remaining body before the resize,
        // so a false length can't cause a huge allocation.
        if (!U32(size) || size > max || size > left_) return false;
        text.resize(size);
        return Read(text.data(), size);
    }
    // Hashes `size` bytes without keeping them.
    bool Skip(std::uint64_t size) {
        char chunk[kReadChunk];
        while (size > 0) {
            const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof chunk));
            // Going through Read keeps skipped bytes in the checksum and in the offset; seeking
            // past them would make the final comparison fail.
            if (!Read(chunk, step)) return false;
            size -= step;
        }
        return true;
    }
    std::uint64_t left() const { return left_; }
    std::uint64_t offset() const { return offset_; }
    std::string FinishHex() { return hash_.FinishHex(); }

private:
    std::istream& in_;
    // Body bytes not yet consumed; together with offset_ it always adds up to the declared body
    // size.
    std::uint64_t left_;
    // Counted from the start of the body, not of the file.
    std::uint64_t offset_ = 0;
    Sha256 hash_;
};

// Lets ReadPack set the reason and return nullopt in one statement; `error` may be null.
std::optional<PackContents> Fail(std::string* error, std::string why) {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
}

// Values as the file declares them. ReadHeader bounds the marker count, while the body size and
// checksum are tested by ReadPack as it goes through the body.
struct Header {
    std::uint32_t markers = 0;
    std::uint64_t body_size = 0;
    std::string checksum;
};

// Consumes exactly the header, leaving the stream at the first body byte. `why` must not be null.
std::optional<Header> ReadHeader(std::istream& in, std::string* why) {
    std::uint8_t h[kPackHeaderBytes];
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) {
        *why = "shorter than its header";
        return std::nullopt;
    }
    if (std::memcmp(h, kMagic, sizeof kMagic) != 0) {
        *why = "not a marker pack";
        return std::nullopt;
    }
    // Field offsets: 8 format, 12 engine, 16 marker count, 20 the zero word, which is not
    // examined, 24 body size, 32 to 63 the checksum.
    const std::uint32_t format = GetU32(h + 8);
    const std::uint32_t engine = GetU32(h + 12);
    if (format != kPackFormatVersion) {
        *why = "format version " + std::to_string(format) + ", this app reads " + std::to_string(kPackFormatVersion);
        return std::nullopt;
    }
    // Features and words belong to one engine version, so a pack made for another is refused
    // before its body is parsed.
    if (engine != static_cast<std::uint32_t>(recognition::kEngineVersion)) {
        *why = "made for engine version " + std::to_string(engine) + ", this app has " +
               std::to_string(recognition::kEngineVersion);
        return std::nullopt;
    }
    Header header;
    header.markers = GetU32(h + 16);
    header.body_size = GetU64(h + 24);
    static constexpr char kDigits[] = "0123456789abcdef";
    // The raw digest is turned into lowercase hex so that it compares directly with
    // Sha256::FinishHex.
    for (std::size_t i = 32; i < 64; ++i) {
        header.checksum.push_back(kDigits[h[i] >> 4]);
        header.checksum.push_back(kDigits[h[i] & 0x0f]);
    }
    if (header.markers > kMaxPackMarkers) {
        *why = "declares " + std::to_string(header.markers) + " markers";
        return std::nullopt;
    }
    return header;
}

// Parses one entry in the order EncodePackEntry writes it. On false, `entry` may be partly filled
// and the caller drops it.
bool ReadEntry(BodyReader& body, PackEntry& entry, std::string* why) {
    std::uint32_t size = 0;
    if (!body.U32(size) || size > body.left()) {
        *why = "an entry runs past the end";
        return false;
    }
    // The size excludes its own four bytes, so the end is measured from just after the prefix: a
    // prefix read at body offset 104 with size 996 ends at 1104.
    const std::uint64_t end = body.offset() + size;
    std::uint32_t width = 0, height = 0, count = 0;
    if (!body.Text(entry.uid, kMaxPackText) || !body.Text(entry.name, kMaxPackText) ||
        !body.Text(entry.answer, kMaxPackText) || !body.Text(entry.picture_type, kMaxPackText) || !body.U32(width) ||
        !body.U32(height) || !body.U32(count)) {
        *why = "an entry is cut short";
        return false;
    }
    // Computed in 64 bits, since a 32-bit count times the bytes per feature could wrap and look
    // small.
    const std::uint64_t feature_bytes =
        static_cast<std::uint64_t>(count) * (kPackPointBytes + recognition::FeatureSet::kDescriptorBytes + 2);
    // Limiting the count to 65535 also bounds the allocations below. An entry without a uid is
    // refused.
    if (entry.uid.empty() || count > 65535 || feature_bytes > end - body.offset() || width > 65535 ||
        height > 65535) {
        *why = "an entry has impossible sizes";
        return false;
    }
    std::vector<std::uint8_t> points(count * kPackPointBytes);
    entry.features.image_width = static_cast<int>(width);
    entry.features.image_height = static_cast<int>(height);
    entry.features.descriptors.resize(count * recognition::FeatureSet::kDescriptorBytes);
    std::vector<std::uint8_t> words(count * 2u);
    // Points, descriptors and words are three separate blocks, so their order here must match the
    // writer's.
    if (!body.Read(points.data(), points.size()) ||
        !body.Read(entry.features.descriptors.data(), entry.features.descriptors.size()) ||
        !body.Read(words.data(), words.size())) {
        *why = "an entry's features are cut short";
        return false;
    }
    entry.features.points.resize(count);
    entry.words.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = &points[i * kPackPointBytes];
        auto u16 = [p](int at) { return static_cast<std::uint16_t>(p[at] | p[at + 1] << 8); };
        recognition::FeaturePoint& point = entry.features.points[i];
        point.x = u16(0) / kCoordinateSteps;
        point.y = u16(2) / kCoordinateSteps;
        // Gives the middle of the stored step, the same value ThinForPack leaves in memory.
        point.angle = AngleOf(p[4]);
        point.octave = p[5];
        entry.words[i] = static_cast<recognition::WordId>(words[2 * i] | words[2 * i + 1] << 8);
    }
    // The picture must end exactly where the entry does, which rules out both stray bytes after it
    // and an overlap with the next entry.
    if (!body.U32(entry.picture_size) || entry.picture_size > kMaxPackPicture ||
        body.offset() + entry.picture_size != end) {
        *why = "an entry's picture does not fill its entry";
        return false;
    }
    // Must be taken before Skip moves the offset. Adding the header turns a body offset into a
    // file offset: 500 becomes 564.
    entry.picture_offset = kPackHeaderBytes + body.offset();
    if (!body.Skip(entry.picture_size)) {
        *why = "an entry's picture is cut short";
        return false;
    }
    return true;
}

}  // namespace

void ThinForPack(recognition::FeatureSet& features, std::vector<recognition::WordId>& words, std::size_t keep) {
    const std::size_t count = features.Count();
    std::vector<std::size_t> kept(count);
    std::iota(kept.begin(), kept.end(), std::size_t{0});
    // At or under `keep` nothing is dropped, but the rounding below still applies.
    if (count > keep) {
        // Each level its share of `keep`, taken in the extractor's order: within a level that order goes
        // round the picture's cells, strongest first, so the features kept stay spread over the picture.
        std::vector<std::size_t> per_level(16, 0);
        // Levels outside 0 to 15 are counted in the nearest end bucket, for the shares only.
        for (const auto& p : features.points) ++per_level[static_cast<std::size_t>(std::clamp(p.octave, 0, 15))];
        std::vector<std::size_t> taken(16, 0);
        std::vector<std::size_t> chosen;
        for (std::size_t i = 0; i < count && chosen.size() < keep; ++i) {
            const auto level = static_cast<std::size_t>(std::clamp(features.points[i].octave, 0, 15));
            // Integer form of taken / per_level < keep / count, which rounds shares up. With 1000
            // features, keep 496 and levels of 600 and 400, the shares are 298 and 199; that makes
            // 497, so the size test in the loop stops at 496.
            if (taken[level] * count < per_level[level] * keep) {
                ++taken[level];
                chosen.push_back(i);
            }
        }
        kept = std::move(chosen);
    }
    recognition::FeatureSet out;
    out.image_width = features.image_width;
    out.image_height = features.image_height;
    std::vector<recognition::WordId> out_words;
    // Words that don't match the features one to one can't be assigned, so `words` then comes back
    // empty.
    const bool has_words = words.size() == count;
    for (std::size_t i : kept) {
        recognition::FeaturePoint p = features.points[i];
        // Same rounding as in EncodePackEntry, so encoding later changes nothing and the features
        // in memory equal those a reader gets.
        p.x = Quantise(p.x, kCoordinateSteps) / kCoordinateSteps;
        p.y = Quantise(p.y, kCoordinateSteps) / kCoordinateSteps;
        p.angle = AngleOf(AngleStep(p.angle));
        p.octave = std::clamp(p.octave, 0, 255);
        // Size and response are cleared because the pack does not store them.
        p.size = 0.0f;
        p.response = 0.0f;
        out.points.push_back(p);
        const auto* d = &features.descriptors[i * recognition::FeatureSet::kDescriptorBytes];
        out.descriptors.insert(out.descriptors.end(), d, d + recognition::FeatureSet::kDescriptorBytes);
        if (has_words) out_words.push_back(words[i]);
    }
    features = std::move(out);
    words = std::move(out_words);
}

// The caller keeps within the reader's bounds: a non-empty uid, texts up to kMaxPackText, a
// picture up to kMaxPackPicture and one full descriptor per point. ReadEntry refuses entries
// outside these limits.
std::vector<std::uint8_t> EncodePackEntry(const PackMarker& marker) {
    std::vector<std::uint8_t> out;
    const std::size_t count = marker.features.Count();
    out.reserve(64 + marker.uid.size() + marker.name.size() + marker.answer.size() + marker.picture.size() +
                count * (kPackPointBytes + recognition::FeatureSet::kDescriptorBytes + 2));
    PutU32(out, 0);  // the size, filled in below
    PutText(out, marker.uid);
    PutText(out, marker.name);
    PutText(out, marker.answer);
    PutText(out, marker.picture_type);
    // A negative dimension would become a huge unsigned number, so it is written as 0.
    PutU32(out, static_cast<std::uint32_t>(std::max(0, marker.features.image_width)));
    PutU32(out, static_cast<std::uint32_t>(std::max(0, marker.features.image_height)));
    PutU32(out, static_cast<std::uint32_t>(count));
    for (const auto& p : marker.features.points) {
        PutU16(out, Quantise(p.x, kCoordinateSteps));
        PutU16(out, Quantise(p.y, kCoordinateSteps));
        out.push_back(AngleStep(p.angle));
        out.push_back(static_cast<std::uint8_t>(std::clamp(p.octave, 0, 255)));
    }
    out.insert(out.end(), marker.features.descriptors.begin(), marker.features.descriptors.end());
    // Writes exactly `count` words, using 0 where the marker has too few, because the reader
    // derives the block's length from the feature count.
    for (std::size_t i = 0; i < count; ++i) PutU16(out, i < marker.words.size() ? marker.words[i] : 0);
    PutU32(out, static_cast<std::uint32_t>(marker.picture.size()));
    out.insert(out.end(), marker.picture.begin(), marker.picture.end());
    // Known only now that everything is appended; a buffer of 1000 bytes stores 996.
    const auto size = static_cast<std::uint32_t>(out.size() - 4);
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
    return out;
}

std::vector<std::uint8_t> AssemblePack(std::span<const std::uint8_t> vocabulary,
                                       const std::vector<std::vector<std::uint8_t>>& entries) {
    // The 4 is the vocabulary's length prefix: a 100-byte vocabulary with entries of 300 and 500
    // bytes gives a body of 904 and a file of 968.
    std::uint64_t body_size = 4 + vocabulary.size();
    for (const auto& e : entries) body_size += e.size();
    std::vector<std::uint8_t> out;
    out.reserve(kPackHeaderBytes + body_size);
    std::vector<std::uint8_t> fields;
    PutU32(fields, kPackFormatVersion);
    PutU32(fields, static_cast<std::uint32_t>(recognition::kEngineVersion));
    PutU32(fields, static_cast<std::uint32_t>(entries.size()));
    PutU32(fields, 0);
    PutU64(fields, body_size);
    out.resize(kPackHeaderBytes, 0);  // the checksum's place stays zero until the body is hashed
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    // These 24 bytes follow the 8 of the magic and end at 32, where the checksum starts.
    std::memcpy(out.data() + sizeof kMagic, fields.data(), fields.size());
    PutU32(out, static_cast<std::uint32_t>(vocabulary.size()));
    out.insert(out.end(), vocabulary.begin(), vocabulary.end());
    for (const auto& e : entries) out.insert(out.end(), e.begin(), e.end());
    unsigned int size = 0;
    // Runs after the last append, since any later change to the body would invalidate the digest.
    // The header itself is not covered.
    EVP_Digest(out.data() + kPackHeaderBytes, out.size() - kPackHeaderBytes, out.data() + 32, &size, EVP_sha256(),
               nullptr);
    return out;
}

std::optional<PackContents> ReadPack(std::istream& in, std::string* error) {
    std::string why;
    const auto header = ReadHeader(in, &why);
    if (!header) return Fail(error, why);
    BodyReader body(in, header->body_size);
    PackContents pack;
    std::uint32_t vocabulary_size = 0;
    // The limit is tested before the resize below allocates.
    if (!body.U32(vocabulary_size) || vocabulary_size > kMaxPackVocabulary) return Fail(error, "no vocabulary");
    pack.vocabulary.resize(vocabulary_size);
    if (!body.Read(pack.vocabulary.data(), vocabulary_size)) return Fail(error, "the vocabulary is cut short");
    // The count is still just a claim at this point, so the reservation is capped and the vector
    // grows as entries really arrive.
    pack.markers.reserve(std::min<std::uint32_t>(header->markers, 4096));
    for (std::uint32_t i = 0; i < header->markers; ++i) {
        PackEntry entry;
        if (!ReadEntry(body, entry, &why)) return Fail(error, why);
        pack.markers.push_back(std::move(entry));
    }
    // Entries fill their declared sizes exactly, so bytes left here belong to none of them.
    if (body.left() != 0) return Fail(error, "the body is longer than its entries");
    // Peeking past the body detects a file longer than its header declares.
    if (in.peek() != std::char_traits<char>::eof()) return Fail(error, "bytes after the body");
    // Every body byte has passed through the reader by now, pictures included. An empty result
    // means the digest failed and is refused like a mismatch.
    pack.checksum = body.FinishHex();
    if (pack.checksum.empty() || pack.checksum != header->checksum) return Fail(error, "checksum mismatch");
    return pack;
}

// Returns what the header claims, not compared with the body; ReadPack does that. It consumes the
// header bytes, so rewind the stream before passing it to ReadPack.
std::optional<std::string> PackHeaderChecksum(std::istream& in) {
    std::string why;
    const auto header = ReadHeader(in, &why);
    if (!header) return std::nullopt;
    return header->checksum;
}

}  // namespace orbisto::wire

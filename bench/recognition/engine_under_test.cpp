// The recognition engine as the camera evaluation drives it in-process.
#include "bench/recognition/engine_under_test.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "recognition/feature_extractor.h"

namespace orbisto::bench {
namespace {

// Copies the value's in-memory bytes, so the output follows the host's byte order and T must be
// trivially copyable. Callers name T explicitly, which pins the width written whatever type the
// argument has.
template <typename T>
void Put(std::vector<std::uint8_t>& out, T value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof value);
}

// Counterpart of Put. When fewer than sizeof value bytes remain it returns false and leaves both
// the cursor and value untouched; the cursor moves only after a successful read. The memcpy
// matters because the cursor may sit at an unaligned address.
template <typename T>
bool Take(const std::uint8_t*& at, const std::uint8_t* end, T& value) {
    if (end - at < static_cast<std::ptrdiff_t>(sizeof value)) return false;
    std::memcpy(&value, at, sizeof value);
    at += sizeof value;
    return true;
}

}  // namespace

std::optional<recognition::FeatureSet> EngineMarkerFeatures(const std::vector<std::uint8_t>& picture,
                                                            std::string* error) {
    return recognition::ExtractFeatures(picture, recognition::MarkerExtractOptions(), error);
}

// Folds the serialized features of the pictures, in order, into one 64-bit hash by xor and
// multiply, with unsigned wraparound. Reordering the probes can therefore change the result. A
// picture whose extraction fails adds no bytes, and its error text is dropped.
std::string EngineFeatureFingerprint(const std::vector<std::vector<std::uint8_t>>& probe_pictures) {
    std::uint64_t h = 1469598103934665603ull;
    for (const auto& picture : probe_pictures) {
        std::string why;
        const auto features = EngineMarkerFeatures(picture, &why);
        const auto bytes = features ? SerializeFeatures(*features) : std::vector<std::uint8_t>{};
        for (const auto b : bytes) h = (h ^ b) * 1099511628211ull;
    }
    // Sixteen hex digits plus the terminating null; %016llx pads small hashes with leading zeros.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

EngineUnderTest::EngineUnderTest(const recognition::IndexOptions& options) : index_(options) {}

// Splits at the first '=', so "shortlist=50" sets options.shortlist from 50.0. A false return, for
// a missing '=', a malformed number or an unknown name, leaves options unchanged.
bool SetIndexOption(recognition::IndexOptions& options, const std::string& assignment) {
    const auto at = assignment.find('=');
    if (at == std::string::npos) return false;
    const std::string name = assignment.substr(0, at);
    const std::string text = assignment.substr(at + 1);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it can't use, so "12x" leaves end on 'x' and is
    // rejected. Empty text needs its own test because end would then already point at the
    // terminator.
    if (text.empty() || end == nullptr || *end != '\0') return false;
    // Casts to the field's own type, so for an integer field 2.9 becomes 2.
    const auto whole = [&](auto& field) {
        field = static_cast<std::remove_reference_t<decltype(field)>>(value);
        return true;
    };
    if (name == "max_candidates") return whole(options.max_candidates);
    if (name == "shortlist") return whole(options.shortlist);
    if (name == "indexed_features") return whole(options.indexed_features);
    if (name == "indexed_look_features") return whole(options.indexed_look_features);
    if (name == "signature_distance") return whole(options.signature_distance);
    if (name == "stop_word_factor") return whole(options.stop_word_factor);
    if (name == "query_voters") return whole(options.query_voters);
    if (name == "shortlist_by_turn") return whole(options.shortlist_by_turn);
    if (name == "query_words") return whole(options.query_words);
    return false;
}

void EngineUnderTest::Add(const std::string& uid, recognition::FeatureSet features) {
    index_.Add({uid, uid, {}}, std::move(features));
}

EngineAnswer EngineUnderTest::Query(const std::vector<std::uint8_t>& frame, const std::string& want) const {
    EngineAnswer answer;
    const auto result = index_.Query(frame);
    for (const auto& m : result.matches) answer.uids.push_back(index_.Target(m.target).uid);
    (void)want;
    return answer;
}

// Ranks count from 1: a match at ranking[0] returns 1. If several entries share the uid, the
// earliest one counts; nullopt means the uid isn't in the ranking at all.
std::optional<int> EngineUnderTest::TrueRank(const std::vector<std::uint8_t>& frame, const std::string& want) const {
    std::vector<std::size_t> ranking;
    (void)index_.Query(frame, &ranking);
    for (std::size_t r = 0; r < ranking.size(); ++r) {
        if (index_.Target(ranking[r]).uid == want) return static_cast<int>(r + 1);
    }
    return std::nullopt;
}

// Layout is width, height, point byte count, points, descriptor count, descriptors.
// DeserializeFeatures reads the same order and widths, so change both together.
std::vector<std::uint8_t> SerializeFeatures(const recognition::FeatureSet& features) {
    std::vector<std::uint8_t> out;
    const auto points = recognition::SerializePoints(features.points);
    Put<std::int32_t>(out, features.image_width);
    Put<std::int32_t>(out, features.image_height);
    Put<std::uint32_t>(out, static_cast<std::uint32_t>(points.size()));
    out.insert(out.end(), points.begin(), points.end());
    Put<std::uint32_t>(out, static_cast<std::uint32_t>(features.descriptors.size()));
    out.insert(out.end(), features.descriptors.begin(), features.descriptors.end());
    return out;
}

// On success the cursor rests just past this record, so records stored back to back can be read in
// turn. On failure it may have moved partway, so don't resume from it.
std::optional<recognition::FeatureSet> DeserializeFeatures(const std::uint8_t*& at, const std::uint8_t* end) {
    recognition::FeatureSet f;
    std::int32_t w = 0;
    std::int32_t h = 0;
    std::uint32_t point_bytes = 0;
    if (!Take(at, end, w) || !Take(at, end, h) || !Take(at, end, point_bytes)) return std::nullopt;
    // The stored length has to fit the remaining bytes before a view of that size is formed.
    if (end - at < static_cast<std::ptrdiff_t>(point_bytes)) return std::nullopt;
    auto points = recognition::DeserializePoints({at, point_bytes});
    at += point_bytes;
    std::uint32_t descriptor_bytes = 0;
    // Order matters here: Take must fill descriptor_bytes before it is compared with what remains.
    if (!points || !Take(at, end, descriptor_bytes) || end - at < static_cast<std::ptrdiff_t>(descriptor_bytes))
        return std::nullopt;
    f.image_width = w;
    f.image_height = h;
    f.points = std::move(*points);
    f.descriptors.assign(at, at + descriptor_bytes);
    at += descriptor_bytes;
    // Lengths that fit the buffer don't prove the parts agree with one another, so the assembled
    // set is checked as a whole.
    if (!f.Consistent()) return std::nullopt;
    return f;
}

}  // namespace orbisto::bench

// Registering and removing markers: checks the inputs, copies the files, stores record and features.
#include "server/marker_registry.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>
#include <vector>

#include "server/crypto.h"
#include "server/image_probe.h"
#include "server/request_policy.h"
#include "server/wire_forms.h"

namespace orbisto::server {
namespace {

namespace fs = std::filesystem;

// Turns a registration request into files in the data directory plus one stored record, and undoes
// the files when a later step fails. RegisterMarker checks the command's values first, then the
// picture, and writes only after these checks pass: picture, video, then the store entry. The
// file-local checkers share one convention: a failure puts its text into the optional error string
// and hands back false or nullopt. StoredVocabulary supplies the word list used both to save a new
// marker's words and to rank registered markers in FindLookAlikes. UnregisterMarker works in the
// opposite order, record first and files second.
bool Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
}

// Goes through unsigned char because std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 0x7f.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return s;
}

// The limit counts bytes, not characters: a name of 100 two-byte UTF-8 letters just fits, 101 do
// not. Bytes of 0x80 and above pass the control check, so UTF-8 names are accepted.
bool CheckName(const std::string& name, std::string* error) {
    if (name.empty()) return Fail(error, "--name must not be empty");
    if (name.size() > 200) return Fail(error, "--name is longer than 200 bytes");
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
    if (control) return Fail(error, "--name must not hold tabs, newlines or other control characters");
    return true;
}

// Judges only the form of the name; whether such a template exists is not looked up here.
bool CheckTemplate(const std::string& name, std::string* error) {
    if (name.empty() || name.size() > 100) return Fail(error, "--special needs a template name of 1 to 100 characters");
    const bool ok = std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
    });
    if (!ok) return Fail(error, "--special: a template name holds only letters, digits, '_', '-' and '.'");
    return true;
}

// Refuses by file size before reading, so an oversized file is not loaded into memory. A file of
// exactly `limit` bytes is accepted. `what` is the option's name and opens each message.
std::optional<std::vector<std::uint8_t>> ReadFileLimited(const fs::path& path, std::uintmax_t limit, const char* what,
                                                          std::string* error) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        Fail(error, std::string(what) + " " + path.string() + " is not a readable file");
        return std::nullopt;
    }
    const auto size = fs::file_size(path, ec);
    // When file_size fails, ec is set and the message says so; otherwise the size alone was the
    // reason.
    if (ec || size > limit) {
        Fail(error, std::string(what) + " " + path.string() + (ec ? " cannot be read" : " is too large"));
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Fail(error, std::string(what) + " " + path.string() + " cannot be opened");
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        Fail(error, std::string(what) + " " + path.string() + " cannot be read");
        return std::nullopt;
    }
    return bytes;
}

// The container's own signature, so that a mistyped path to some other file is caught now.
std::optional<std::string> VideoExtension(const fs::path& path, std::string* error) {
    // Lower case, so "CLIP.MP4" passes. This lowered form is also the return value and becomes the
    // ending of the stored file.
    const std::string ext = Lower(path.extension().string());
    const bool iso = ext == ".mp4" || ext == ".m4v" || ext == ".mov";
    const bool ebml = ext == ".webm" || ext == ".mkv";
    if (!iso && !ebml) {
        Fail(error, "--video must be an .mp4, .m4v, .mov, .webm or .mkv file");
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    char head[12] = {};
    in.read(head, sizeof head);
    // A file that could not be opened also ends here, because nothing was read and gcount is 0.
    if (in.gcount() < 12) {
        Fail(error, "--video " + path.string() + " is too short to be a video");
        return std::nullopt;
    }
    // In the ISO family the first four bytes hold a box's size and the next four its type, so the
    // type is read from offset 4. Several types are allowed because not every such file starts
    // with "ftyp"; older QuickTime files may open with another box.
    const std::string box(head + 4, 4);
    const bool iso_ok = box == "ftyp" || box == "moov" || box == "mdat" || box == "wide" || box == "free";
    // The bytes are compared as unsigned char: where char is signed, a byte such as 0xdf would be
    // negative and never equal the constant.
    const bool ebml_ok = static_cast<unsigned char>(head[0]) == 0x1a && static_cast<unsigned char>(head[1]) == 0x45 &&
                         static_cast<unsigned char>(head[2]) == 0xdf && static_cast<unsigned char>(head[3]) == 0xa3;
    // Only the family has to agree: an .mov file passes with the same box types as an .mp4, while
    // a WebM file renamed to .mp4 is refused.
    if ((iso && !iso_ok) || (ebml && !ebml_ok)) {
        Fail(error, "--video " + path.string() + " does not hold a " + ext.substr(1) + " video");
        return std::nullopt;
    }
    return ext;
}

// Writes beside the destination, then renames: a reader never sees half a file.
bool PlaceFile(const fs::path& destination, const fs::path& source, std::string* error) {
    // The temporary name lies in the destination's own directory, so the rename stays within one
    // file system and needs no second copy. A leftover from an interrupted run is overwritten.
    const fs::path temp = destination.string() + ".partial";
    std::error_code ec;
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temp, destination, ec);
    if (ec) {
        // Reuses ec for the cleanup, so the copy's or rename's own error code is gone after this
        // line; the message therefore names only the paths.
        fs::remove(temp, ec);
        return Fail(error, "cannot copy " + source.string() + " into " + destination.parent_path().string());
    }
    return true;
}

}  // namespace

// Nothing is written until the inputs, the picture and the uid are all in order, so the early
// returns need no cleanup. From the first PlaceFile on, each failure must remove what the earlier
// steps put in place. A new check belongs above that point.
std::optional<RegisteredMarker> RegisterMarker(const DataDir& dir, Store& store, const NewMarker& in,
                                               std::string* error) {
    if (!CheckName(in.name, error)) return std::nullopt;
    MarkerRecord record;
    record.name = in.name;
    record.kind = in.kind;

    std::string video_ext;
    if (in.kind == ContentKind::Video) {
        if (in.aspect_mode < 0 || in.aspect_mode > 4) {
            Fail(error, "--aspect-mode must be 0 (none), 1 (width controls height), 2 (height controls width), "
                        "3 (fit in parent) or 4 (envelope parent)");
            return std::nullopt;
        }
        std::error_code ec;
        if (!fs::is_regular_file(in.video, ec)) {
            Fail(error, "--video " + in.video.string() + " is not a readable file");
            return std::nullopt;
        }
        // On failure file_size returns the largest possible value and sets ec, so an unreadable
        // file is refused by either half of the test.
        if (fs::file_size(in.video, ec) > kMaxVideoBytes || ec) {
            Fail(error, "--video " + in.video.string() + " is too large or unreadable");
            return std::nullopt;
        }
        auto ext = VideoExtension(in.video, error);
        if (!ext) return std::nullopt;
        video_ext = *ext;
        record.aspect_mode = in.aspect_mode;
    }
    if (in.kind == ContentKind::Special) {
        if (!CheckTemplate(in.special_template, error)) return std::nullopt;
        // The upper bound keeps the 64-bit clip number well inside the int32 it is cast to below.
        if (in.clip < 0 || in.clip > 1000000) {
            Fail(error, "--clip must be a scenario number of 0 or more");
            return std::nullopt;
        }
        record.special_template = in.special_template;
        record.special_clip = static_cast<std::int32_t>(in.clip);
    }
    // An empty string skips this block and leaves record.placement as MarkerRecord sets it up.
    if (!in.transform_json.empty()) {
        if (in.kind == ContentKind::Special) {
            Fail(error, "--transform applies to video and model content only");
            return std::nullopt;
        }
        std::string why;
        auto placement = ParsePlacement(in.transform_json, &why);
        if (!placement) {
            Fail(error, "--transform: " + why);
            return std::nullopt;
        }
        record.placement = *placement;
    }

    auto image = ReadFileLimited(in.image, kMaxMarkerImageBytes, "--image", error);
    if (!image) return std::nullopt;
    // The format comes from the bytes, not from the file's name, and decides the stored extension
    // below.
    const auto info = ProbeImage(*image);
    if (!info) {
        Fail(error, "--image " + in.image.string() + " is not a PNG or JPEG picture");
        return std::nullopt;
    }
    std::string why;
    auto features = ExtractFeatures(*image, MarkerExtractOptions(), &why);
    if (!features) {
        Fail(error, "--image " + in.image.string() + ": " + why);
        return std::nullopt;
    }
    RegisteredMarker result;
    result.quality = RateMarker(*features);
    // A picture that decodes can still be useless: with 7 features it is refused, with 8 it is
    // accepted whatever its rated quality, which goes back to the caller in the result.
    if (features->Count() < 8) {
        Fail(error, "--image " + in.image.string() + " has no distinctive features; it cannot be recognised");
        return std::nullopt;
    }

    // The files are named after this fresh uid rather than after the user's file or marker name,
    // so two markers made from pictures of the same name do not overwrite each other.
    auto uid = RandomUuid();
    if (!uid) {
        Fail(error, "the system's random generator failed");
        return std::nullopt;
    }
    record.uid = *uid;
    // A PNG handed in as "photo.jpg" is stored as the uid plus ".png".
    record.image_file = record.uid + (info->format == ImageFormat::Png ? ".png" : ".jpg");
    if (in.kind == ContentKind::Video) record.video_file = record.uid + video_ext;

    const fs::path image_dest = dir.Markers() / record.image_file;
    // Without a video video_file is empty and this path is just the media directory, so it must
    // only be used under the Video checks below.
    const fs::path video_dest = dir.Media() / record.video_file;
    if (!PlaceFile(image_dest, in.image, error)) return std::nullopt;
    // The picture is already in place at this point and has to go again when the video cannot be
    // copied.
    if (in.kind == ContentKind::Video && !PlaceFile(video_dest, in.video, error)) {
        std::error_code ec;
        fs::remove(image_dest, ec);
        return std::nullopt;
    }
    // The record is added after its files, so a reader that finds the marker in the store also
    // finds its files. If the store refuses it, both copies are removed.
    if (!store.AddMarker(record, *features, error)) {
        std::error_code ec;
        fs::remove(image_dest, ec);
        if (in.kind == ContentKind::Video) fs::remove(video_dest, ec);
        return std::nullopt;
    }
    // The words spare a running server (and the next start) the quantising; missing ones are made
    // again at load, so a failure here costs time, not the marker.
    std::string words_error;
    // Uses its own error string, so a problem here does not put text into the caller's `error`
    // beside a successful result.
    if (auto vocabulary = StoredVocabulary(store, &words_error)) {
        const auto words = vocabulary->Words(*features);
        (void)store.SaveMarkerWords(record.uid, vocabulary->Fingerprint(), words, &words_error);
    }
    // The record is moved out only now, because the word saving above still reads its uid.
    result.record = std::move(record);
    return result;
}

// Loads the stored vocabulary, storing the built-in one first when there is none. Word numbers
// only mean something within one vocabulary, so callers pass its fingerprint along when they save
// or read words.
std::shared_ptr<const BinaryVocabulary> StoredVocabulary(Store& store, std::string* error) {
    auto stored = store.LoadVocabulary(error);
    if (!stored) {
        // The error text tells the two empty results apart: with text the load failed, without it
        // nothing is stored yet. The string should therefore be empty on entry, or old text would
        // be taken for a failure.
        if (error != nullptr && !error->empty()) return nullptr;
        auto builtin = BuiltinVocabulary();
        if (!store.SaveVocabulary(builtin->Serialize(), error)) return nullptr;
        stored = store.LoadVocabulary(error);  // another process may have stored its own first
        if (!stored) return nullptr;
    }
    auto vocabulary = BinaryVocabulary::Deserialize(*stored);
    if (!vocabulary) {
        Fail(error, "the stored recognition vocabulary is damaged");
        return nullptr;
    }
    // Most processes use the built-in one: share it rather than hold a copy.
    auto builtin = BuiltinVocabulary();
    // Equal fingerprints are taken to mean equal vocabularies, and the freshly deserialized copy
    // is dropped.
    if (builtin->Fingerprint() == vocabulary->Fingerprint()) return builtin;
    return std::make_shared<const BinaryVocabulary>(std::move(*vocabulary));
}

// Works in two stages: a cheap ranking of the markers by shared words, then real feature matching
// on the best four. An empty list means no look-alike was found; nullopt means that the vocabulary
// or the store could not be read.
std::optional<std::vector<LookAlike>> FindLookAlikes(Store& store, const FeatureSet& picture, std::string* error) {
    constexpr std::size_t kCandidates = 4;
    auto vocabulary = StoredVocabulary(store, error);
    if (!vocabulary) return std::nullopt;
    // One flag per vocabulary word, set for the words the picture holds, so testing a marker's
    // word is a single lookup.
    std::vector<char> present(vocabulary->WordCount(), 0);
    for (WordId w : vocabulary->Words(picture)) present[w] = 1;
    // The share of each marker's distinct words that the picture holds too.
    std::vector<std::pair<double, std::string>> ranked;
    std::vector<char> seen(vocabulary->WordCount(), 0);
    const bool ok = store.ForEachMarkerWords(
        vocabulary->Fingerprint(),
        [&](const std::string& uid, std::vector<std::uint16_t>&& words) {
            std::size_t distinct = 0;
            std::size_t shared = 0;
            for (std::uint16_t w : words) {
                // Skips words outside the vocabulary, which would index past the end, and repeats,
                // so a word counts once. A marker with words 5, 5 and 9 against a picture holding
                // 9 has distinct = 2 and shared = 1, a share of 0.5.
                if (w >= seen.size() || seen[w] != 0) continue;
                seen[w] = 1;
                ++distinct;
                shared += present[w] != 0 ? 1 : 0;
            }
            // Clears just the flags this marker set, which is cheaper than resetting the whole
            // vector for each marker.
            for (std::uint16_t w : words) {
                if (w < seen.size()) seen[w] = 0;
            }
            // A marker without usable words would divide by zero, and one that shares none is no
            // candidate.
            if (distinct == 0 || shared == 0) return;
            ranked.emplace_back(static_cast<double>(shared) / static_cast<double>(distinct), uid);
            // Keep the list short as it goes: only the best few are matched.
            if (ranked.size() > 4 * kCandidates) {
                // Runs when the 17th entry arrives and cuts the list to the best 4. Dropping the
                // rest is final but harmless, since each dropped entry already has four ahead of
                // it.
                std::partial_sort(ranked.begin(), ranked.begin() + kCandidates, ranked.end(), std::greater<>());
                ranked.resize(kCandidates);
            }
        },
        error);
    if (!ok) return std::nullopt;
    // Pairs compare by share first and by uid on a tie, so the order does not depend on the order
    // in which the store delivers markers.
    std::sort(ranked.begin(), ranked.end(), std::greater<>());
    if (ranked.size() > kCandidates) ranked.resize(kCandidates);
    // Shares the vocabulary that the stored words were read for; the words added below are numbers
    // in exactly this vocabulary.
    RecognitionIndex candidates(IndexOptions{}, vocabulary);
    for (const auto& [share, uid] : ranked) {
        // Full features are loaded only for the few ranked markers. A marker removed since the
        // ranking may simply add nothing here.
        const bool read = store.ForEachMarkerEntry(
            vocabulary->Fingerprint(), uid,
            [&](const MarkerRecord& m, FeatureSet&& f, std::vector<std::uint16_t>&& words) {
                candidates.Add({m.uid, m.name, m.image_file}, std::move(f), std::move(words));
            },
            error);
        if (!read) return std::nullopt;
    }
    std::vector<LookAlike> out;
    for (const TargetMatch& match : candidates.LookAlikes(picture)) {
        const IndexTarget& t = candidates.Target(match.target);
        out.push_back({t.uid, t.name});
    }
    return out;
}

// Extracts with the same options as RegisterMarker, so the picture is compared on the same terms
// as the registered ones.
std::optional<std::vector<LookAlike>> FindLookAlikes(Store& store, std::span<const std::uint8_t> encoded_picture,
                                                     std::string* error) {
    auto features = ExtractFeatures(encoded_picture, MarkerExtractOptions(), error);
    if (!features) return std::nullopt;
    return FindLookAlikes(store, *features, error);
}

// Returns the removed record so that the caller can still report what it was.
std::optional<MarkerRecord> UnregisterMarker(const DataDir& dir, Store& store, const std::string& uid,
                                             std::string* error) {
    auto removed = store.RemoveMarker(uid, error);
    if (!removed) return std::nullopt;
    // Files go after the commit: a failed removal keeps a complete marker.
    std::error_code ec;
    // The names come from the stored record and are checked before being joined to a directory, so
    // a name that fails the check deletes nothing. Deletion errors are ignored: the marker is
    // already gone, and a leftover file does not bring it back.
    if (IsSafeMediaName(removed->image_file)) fs::remove(dir.Markers() / removed->image_file, ec);
    if (!removed->video_file.empty() && IsSafeMediaName(removed->video_file)) fs::remove(dir.Media() / removed->video_file, ec);
    return removed;
}

}  // namespace orbisto::server

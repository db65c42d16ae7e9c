// Marker pack on the server: the operator's selection, per-marker entries kept between builds, the file.
#include "server/service/marker_pack_builder.h"

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "recognition/image_probe.h"
#include "recognition/picture_codec.h"
#include "server/common/log.h"
#include "server/intake/marker_content.h"
#include "server/http/request_policy.h"
#include "server/service/wire_forms.h"
#include "wire/marker_pack.h"

namespace orbisto::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Turns the stored markers and the operator's selection into one pack file and rewrites it only
// when something changed. Current reads the selection from disk, compares it with the last build's
// and either returns the existing file or calls Build. Build keeps encoded entries in memory by
// uid, makes the missing or dirty ones through EncodeEntry, and joins them in registration order.
// Current holds the mutex for the whole build, so an Invalidate arriving meanwhile waits and its
// mark survives the clearing at the end. Files are replaced by a rename.
constexpr int kPictureJpegQuality = 90;
// Beyond this many changed markers one pass over all of them is cheaper than one read per marker.
constexpr std::size_t kPerMarkerReads = 32;

fs::path PackFolder(const DataDir& dir) {
    return dir.root / "marker-pack";
}
fs::path SelectionFile(const DataDir& dir) {
    return PackFolder(dir) / "selection.json";
}

// Callers must spell out T, because it appears only in the return type and cannot be deduced. A
// null `error` is allowed and drops the reason.
template <typename T>
std::optional<T> Fail(std::string* error, std::string why) {
    if (error != nullptr) *error = std::move(why);
    return std::nullopt;
}

// An empty file gives an empty vector, which is distinct from the nullopt of a file that cannot be
// opened.
std::optional<std::vector<std::uint8_t>> ReadFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Writes through a temporary file and a rename, so a reader sees the old file or the new one whole.
bool WriteFileReplacing(const fs::path& path, std::span<const std::uint8_t> bytes, std::string* error) {
    // The error code is not looked at here: if the folder could not be made, opening the temporary
    // file below fails and reports it.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // The temporary file sits in the target's own folder, which keeps the rename within one file
    // system.
    const fs::path temp = path.string() + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing before the test flushes the buffer, so a disk that fills up at the last moment
        // is caught before the old file is replaced.
        out.close();
        if (!out) {
            if (error != nullptr) *error = "cannot write " + temp.string();
            fs::remove(temp, ec);
            return false;
        }
    }
    fs::rename(temp, path, ec);
    if (ec) {
        // The message has to be built before the removal below, which overwrites `ec`.
        if (error != nullptr) *error = "cannot replace " + path.string() + ": " + ec.message();
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

// The marker picture at the tracker's working size: kept as it is when small enough, else a JPEG.
std::optional<std::pair<std::string, std::vector<std::uint8_t>>> TrackerPicture(const fs::path& file,
                                                                                std::string* error) {
    auto bytes = ReadFileBytes(file);
    if (!bytes) return Fail<std::pair<std::string, std::vector<std::uint8_t>>>(error, "cannot read " + file.string());
    const auto info = recognition::ProbeImage(*bytes);
    if (!info) return Fail<std::pair<std::string, std::vector<std::uint8_t>>>(error, file.string() + " is no picture");
    // A picture within the limit is passed on byte for byte under its own MIME type, so it loses
    // nothing to a second compression.
    if (std::max(info->width, info->height) <= wire::kPackPictureSide) {
        return std::make_pair(std::string(recognition::MimeTypeOf(info->format)), std::move(*bytes));
    }
    try {
        auto decoded = recognition::DecodePicture(*bytes, recognition::PixelLayout::Bgr, nullptr);
        // Throwing here leads a failed decode to the same handler as an OpenCV error, so both
        // report "cannot scale".
        if (!decoded) throw cv::Exception();
        // This Mat only points at the decoded pixels without copying them, so `decoded` must
        // outlive it. The rows are taken to be packed with no padding.
        const cv::Mat picture(decoded->height, decoded->width, CV_8UC3, decoded->pixels.data());
        const double scale = static_cast<double>(wire::kPackPictureSide) / std::max(picture.cols, picture.rows);
        cv::Mat small;
        // Adding 0.5 rounds to the nearest pixel, and the floor of 1 keeps very thin pictures
        // valid. At scale 0.25, a side of 3 gives 1.25 and becomes 1, while a side of 1 gives
        // 0.75, truncates to 0 and is raised to 1.
        cv::resize(picture, small,
                   cv::Size(std::max(1, static_cast<int>(picture.cols * scale + 0.5)),
                            std::max(1, static_cast<int>(picture.rows * scale + 0.5))),
                   0, 0, cv::INTER_AREA);
        auto out = recognition::EncodeJpeg({small.data, small.cols, small.rows, 3, small.step}, kPictureJpegQuality, nullptr);
        if (!out) throw cv::Exception();
        return std::make_pair(std::string("image/jpeg"), std::move(*out));
    } catch (const cv::Exception&) {
        return Fail<std::pair<std::string, std::vector<std::uint8_t>>>(error, "cannot scale " + file.string());
    }
}

// Combines the marker's record, its picture and its features into one encoded entry. The features
// and words are consumed, even though they arrive as named references and are moved on only at the
// end.
std::optional<std::vector<std::uint8_t>> EncodeEntry(const DataDir& dir, const MarkerRecord& marker,
                                                     recognition::FeatureSet&& features,
                                                     std::vector<std::uint16_t>&& words,
                                                     const recognition::BinaryVocabulary& vocabulary,
                                                     std::string* error) {
    wire::PackMarker entry;
    entry.uid = marker.uid;
    entry.name = marker.name;
    entry.answer = MarkerContentJson(marker);
    auto picture = TrackerPicture(dir.Markers() / marker.image_file, error);
    if (!picture) return std::nullopt;
    entry.picture_type = std::move(picture->first);
    entry.picture = std::move(picture->second);
    // Stored words are used only when there is one per feature; otherwise they are computed
    // afresh. This has to come before the thinning, which takes both lists together.
    if (words.size() != features.Count()) words = vocabulary.Words(features);
    wire::ThinForPack(features, words);
    entry.features = std::move(features);
    entry.words = std::move(words);
    return wire::EncodePackEntry(entry);
}

}  // namespace

// A file that is found but cannot be read or parsed is an error. It does not fall back to all
// markers, which would quietly widen the operator's choice.
std::optional<PackSelection> LoadPackSelection(const DataDir& dir, std::string* error) {
    std::error_code ec;
    if (!fs::exists(SelectionFile(dir), ec)) return PackSelection{};
    const auto bytes = ReadFileBytes(SelectionFile(dir));
    if (!bytes) return Fail<PackSelection>(error, "cannot read " + SelectionFile(dir).string());
    std::string why;
    auto selection = ParsePackSelection(std::string(bytes->begin(), bytes->end()), &why);
    if (!selection) return Fail<PackSelection>(error, SelectionFile(dir).string() + ": " + why);
    return selection;
}

bool SavePackSelection(const DataDir& dir, const PackSelection& selection, std::string* error) {
    const std::string text = PackSelectionJson(selection) + "\n";
    return WriteFileReplacing(SelectionFile(dir),
                              std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), error);
}

// Besides being the file format, this text is what Current compares to detect a changed selection.
// Object keys come out sorted, so equal selections give equal text, but the same uids in another
// order count as a change and cause a rebuild.
std::string PackSelectionJson(const PackSelection& selection) {
    json out{{"all", selection.all}};
    if (!selection.all) out["markers"] = selection.uids;
    return out.dump();
}

std::optional<PackSelection> ParsePackSelection(std::string_view text, std::string* error) {
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // line tests.
    const json in = json::parse(text, nullptr, false);
    if (in.is_discarded() || !in.is_object()) return Fail<PackSelection>(error, "not a JSON object");
    const auto all = in.find("all");
    if (all == in.end() || !all->is_boolean()) return Fail<PackSelection>(error, "\"all\" must be true or false");
    PackSelection selection;
    selection.all = all->get<bool>();
    // With "all" true, a "markers" list is ignored and not even checked.
    if (selection.all) return selection;
    const auto markers = in.find("markers");
    if (markers == in.end() || !markers->is_array()) {
        return Fail<PackSelection>(error, "a named set needs \"markers\": a list of uids");
    }
    // An empty list is accepted and selects no markers. One bad uid rejects the whole selection.
    for (const json& uid : *markers) {
        if (!uid.is_string() || uid.get_ref<const std::string&>().empty() ||
            !IsAcceptableId(uid.get_ref<const std::string&>())) {
            return Fail<PackSelection>(error, "every marker must be a uid of 1 to " + std::to_string(kMaxIdLength) +
                                                  " plain characters");
        }
        // Repeats are dropped and the first position counts: a, b, a becomes a, b.
        if (std::find(selection.uids.begin(), selection.uids.end(), uid.get<std::string>()) == selection.uids.end())
            selection.uids.push_back(uid.get<std::string>());
    }
    return selection;
}

std::unique_ptr<MarkerPackBuilder> MarkerPackBuilder::Create(const DataDir& dir, std::string* error) {
    auto store = Store::OpenFor(dir, /*create=*/false, error);
    if (!store) return nullptr;
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<MarkerPackBuilder>(new MarkerPackBuilder(dir, std::move(*store)));
}

MarkerPackBuilder::MarkerPackBuilder(DataDir dir, Store store) : dir_(std::move(dir)), store_(std::move(store)) {}

void MarkerPackBuilder::Invalidate(const std::string& uid) {
    std::lock_guard lock(mutex_);
    dirty_.insert(uid);
}

// The selection is read again on each call, so a newly saved one takes effect without Invalidate.
// The file's existence is tested too, so a pack deleted from the folder is built again.
std::optional<PackFile> MarkerPackBuilder::Current(std::string* error) {
    auto selection = LoadPackSelection(dir_, error);
    if (!selection) return std::nullopt;
    std::lock_guard lock(mutex_);
    std::error_code ec;
    const bool unchanged = current_ && !everything_dirty_ && dirty_.empty() &&
                           built_selection_ == PackSelectionJson(*selection) && fs::exists(current_->path, ec);
    if (unchanged) {
        PackFile same = *current_;
        // The copy reports 0 because this call made no entries; `current_` keeps the count of the
        // build that wrote the file.
        same.encoded = 0;
        return same;
    }
    return Build(*selection, error);
}

// Must run with the mutex held. A failure returns before the dirty marks are cleared, so the next
// call tries the same markers again.
std::optional<PackFile> MarkerPackBuilder::Build(const PackSelection& selection, std::string* error) {
    const auto vocabulary = StoredVocabulary(store_, error);
    if (!vocabulary) return std::nullopt;
    // Entries hold words of the vocabulary they were encoded with, so a different vocabulary makes
    // all the kept ones useless.
    if (vocabulary->Fingerprint() != vocabulary_fingerprint_) {
        entries_.clear();
        vocabulary_fingerprint_ = vocabulary->Fingerprint();
    }
    const auto markers = store_.ListMarkers(error);
    if (!markers) return std::nullopt;
    // The markers of the pack, in registration order, and those whose entry must be made.
    std::vector<std::string> chosen;
    const std::set<std::string> named(selection.uids.begin(), selection.uids.end());
    for (const MarkerRecord& m : *markers) {
        if (selection.all || named.count(m.uid) > 0) chosen.push_back(m.uid);
    }
    const std::set<std::string> chosen_set(chosen.begin(), chosen.end());
    // Drops the entries of markers that were removed or deselected. Selecting such a marker again
    // later means encoding it anew.
    std::erase_if(entries_, [&](const auto& e) { return chosen_set.count(e.first) == 0; });
    std::set<std::string> needed;
    for (const std::string& uid : chosen) {
        if (everything_dirty_ || dirty_.count(uid) > 0 || entries_.count(uid) == 0) needed.insert(uid);
    }
    std::size_t encoded = 0;
    std::string why;
    auto visit = [&](const MarkerRecord& m, recognition::FeatureSet&& f, std::vector<std::uint16_t>&& words) {
        // The single pass over the store also brings markers whose kept entry is still good.
        if (needed.count(m.uid) == 0) return;
        auto entry = EncodeEntry(dir_, m, std::move(f), std::move(words), *vocabulary, &why);
        if (!entry) {
            // One unreadable picture leaves that marker out, not the pack.
            LogError("marker pack: " + m.uid + " left out: " + why);
            // Without this, the entry from before the change would go into the pack. With no
            // entry, the marker is skipped during assembly and counts as needed again in the next
            // build.
            entries_.erase(m.uid);
            return;
        }
        entries_[m.uid] = std::move(*entry);
        ++encoded;
    };
    // With 32 needed markers each is read by itself; the 33rd switches to one pass over the store.
    // With none needed, as after a removal, nothing is read and the pack is just reassembled.
    if (needed.size() > kPerMarkerReads) {
        if (!store_.ForEachMarkerEntry(vocabulary->Fingerprint(), std::nullopt, visit, error)) return std::nullopt;
    } else {
        for (const std::string& uid : needed) {
            if (!store_.ForEachMarkerEntry(vocabulary->Fingerprint(), std::string_view(uid), visit, error))
                return std::nullopt;
        }
    }
    std::vector<std::vector<std::uint8_t>> ordered;
    ordered.reserve(chosen.size());
    for (const std::string& uid : chosen) {
        if (const auto it = entries_.find(uid); it != entries_.end()) ordered.push_back(it->second);
    }
    const std::vector<std::uint8_t> bytes = wire::AssemblePack(vocabulary->Serialize(), ordered);
    // The checksum is taken from the assembled header itself, so the file name and the reported
    // value agree with what a reader of the file finds.
    std::istringstream check(std::string(bytes.begin(), bytes.begin() + wire::kPackHeaderBytes));
    const auto checksum = wire::PackHeaderChecksum(check);
    if (!checksum) return Fail<PackFile>(error, "the pack header cannot be read back");
    // The name follows the content: an identical pack gets the same path and replaces itself,
    // while a different one lands beside the old file.
    const fs::path path = PackFolder(dir_) / ("marker-pack-" + checksum->substr(0, 16) + ".bin");
    if (!WriteFileReplacing(path, bytes, error)) return std::nullopt;
    // Older versions go; a transfer still sending one keeps its open file.
    std::error_code ec;
    // This runs only after the new file is in place, so a failed write leaves the previous pack
    // standing. The prefix test spares selection.json, which shares the folder.
    for (fs::directory_iterator it(PackFolder(dir_), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("marker-pack-", 0) == 0 && it->path() != path) fs::remove(it->path(), ec);
    }
    // From here the build counts as done, and only now may the marks that would trigger another be
    // cleared.
    everything_dirty_ = false;
    dirty_.clear();
    built_selection_ = PackSelectionJson(selection);
    // The marker count is that of the entries packed, so it can be lower than the number selected
    // when a picture was unreadable or a named uid has no marker.
    current_ = PackFile{path, *checksum, bytes.size(), ordered.size(), encoded};
    LogInfo("marker pack: " + std::to_string(ordered.size()) + " markers, " + std::to_string(bytes.size()) +
            " bytes, " + std::to_string(encoded) + " entries made");
    return current_;
}

// The selection comes from the data directory. The builder is new and has no kept entries, so each
// selected marker is encoded. The pack is also left in the data directory's own folder, where it
// replaces older versions, and `out` receives a copy.
std::optional<PackFile> BuildPackFile(const DataDir& dir, const fs::path& out, std::string* error) {
    auto builder = MarkerPackBuilder::Create(dir, error);
    if (!builder) return std::nullopt;
    auto built = builder->Current(error);
    if (!built) return std::nullopt;
    std::error_code ec;
    fs::copy_file(built->path, out, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail<PackFile>(error, "cannot write " + out.string() + ": " + ec.message());
    // The caller gets the path of its copy, with checksum and counts unchanged since the bytes are
    // the same.
    built->path = out;
    return built;
}

}  // namespace orbisto::server

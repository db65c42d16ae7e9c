// Loading a marker pack into the recognition engine and answering frames from it.
#include "bootstrap/offline/offline_pack.h"

#include "recognition/recognition_index.h"
#include "wire/marker_pack.h"

#include <fstream>
#include <mutex>

namespace orbisto::bootstrap {

// Turns a pack file into a searchable index plus a map from marker uid to name, answer and picture
// position. Load fills an Impl step by step and wraps it in a shared const object only after its
// checks have passed, so a failed load hands out nothing half built. Recognize asks the index
// which targets match a frame, joins them to the map by uid and reads their pictures from the
// stream that Load left open. Index and map stay as loaded; the stream's position and flags change
// with each read, so they are mutable and guarded by fileMutex.
struct OfflinePack::Impl {
    struct Marker {
        std::string name;
        std::string answer;
        std::uint64_t pictureOffset = 0;
        std::uint32_t pictureSize = 0;
    };
    std::unique_ptr<recognition::RecognitionIndex> index;
    std::map<std::string, Marker> markers;
    std::string checksum;
    mutable std::mutex fileMutex;  // one reader of the pictures at a time
    mutable std::ifstream file;
};

OfflinePack::OfflinePack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OfflinePack::~OfflinePack() = default;

std::shared_ptr<const OfflinePack> OfflinePack::Load(const std::filesystem::path& path, std::string* error) {
    // Callers may pass a null error. On a failing return the unfinished Impl is destroyed with its
    // unique_ptr, which also closes the file.
    auto fail = [error](std::string why) -> std::shared_ptr<const OfflinePack> {
        if (error != nullptr) *error = std::move(why);
        return nullptr;
    };
    auto impl = std::make_unique<Impl>();
    impl->file.open(path, std::ios::binary);
    if (!impl->file) return fail("cannot open " + path.string());
    std::string why;
    auto contents = wire::ReadPack(impl->file, &why);
    if (!contents) return fail(why);
    auto vocabulary = recognition::BinaryVocabulary::Deserialize(contents->vocabulary);
    if (!vocabulary) return fail("its vocabulary cannot be read");
    // Taken before the vocabulary is moved into the index below; the range check on each marker's
    // words needs it.
    const auto words = vocabulary->WordCount();
    impl->index = std::make_unique<recognition::RecognitionIndex>(
        recognition::IndexOptions{}, std::make_shared<const recognition::BinaryVocabulary>(std::move(*vocabulary)));
    for (wire::PackEntry& entry : contents->markers) {
        if (entry.picture_type != "image/jpeg" && entry.picture_type != "image/png") {
            return fail("marker " + entry.uid + " has a picture of type " + entry.picture_type);
        }
        // Word ids count from zero: with 1000 words, 999 passes and 1000 is refused.
        for (const recognition::WordId word : entry.words) {
            if (word >= words) return fail("marker " + entry.uid + " has words beyond its vocabulary");
        }
        // Copies the strings, since the uid and name are used again below. A repeated uid makes
        // emplace report false, before a second target of that uid reaches the index.
        if (!impl->markers.emplace(entry.uid, Impl::Marker{entry.name, entry.answer, entry.picture_offset,
                                                             entry.picture_size})
                 .second) {
            return fail("marker " + entry.uid + " is in the pack twice");
        }
        impl->index->Add(recognition::IndexTarget{entry.uid, entry.name, {}}, std::move(entry.features),
                         std::move(entry.words));
    }
    impl->checksum = std::move(contents->checksum);
    impl->file.clear();
    return std::make_shared<const OfflinePack>(std::move(impl));
}

std::vector<ar::FallbackTarget> OfflinePack::Recognize(std::span<const std::uint8_t> encodedFrame) const {
    std::vector<ar::FallbackTarget> found;
    const recognition::QueryResult result = impl_->index->Query(encodedFrame);
    for (const recognition::TargetMatch& match : result.matches) {
        const std::string& uid = impl_->index->Target(match.target).uid;
        const auto it = impl_->markers.find(uid);
        if (it == impl_->markers.end()) continue;
        ar::FallbackTarget target{uid, it->second.name, std::vector<std::uint8_t>(it->second.pictureSize)};
        // Seek and read must happen under one lock, because concurrent calls share the stream
        // position. The flags are cleared first, as an earlier short read would otherwise make
        // this seek fail.
        std::lock_guard lock(impl_->fileMutex);
        impl_->file.clear();
        impl_->file.seekg(static_cast<std::streamoff>(it->second.pictureOffset));
        if (!impl_->file.read(reinterpret_cast<char*>(target.picture.data()),
                              static_cast<std::streamsize>(target.picture.size()))) {
            continue;
        }
        found.push_back(std::move(target));
    }
    return found;
}

std::optional<std::string> OfflinePack::Answer(const std::string& uid) const {
    const auto it = impl_->markers.find(uid);
    if (it == impl_->markers.end()) return std::nullopt;
    return it->second.answer;
}

std::size_t OfflinePack::MarkerCount() const {
    return impl_->markers.size();
}

const std::string& OfflinePack::checksum() const {
    return impl_->checksum;
}

std::size_t OfflinePack::MemoryBytes() const {
    std::size_t bytes = impl_->index->MemoryBytes();
    for (const auto& [uid, marker] : impl_->markers) {
        // An estimate: a 3-byte uid, 5-byte name and 100-byte answer add 108 + 64 bytes plus the
        // size of Marker. Pictures are not counted, as they stay in the file.
        bytes += uid.size() + marker.name.size() + marker.answer.size() + sizeof(Impl::Marker) + 64;
    }
    return bytes;
}

}  // namespace orbisto::bootstrap

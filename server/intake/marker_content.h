// The rules a marker's content must meet, shared by every way in: the CLI, the admin API and the console.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "recognition/feature_extractor.h"
#include "server/store/marker_record.h"
#include "recognition/recognition_index.h"
#include "server/intake/picture_check.h"
#include "server/store/store.h"

// Thread guarantees: stateless, except that the Store passed in is used by the calling thread only.
namespace orbisto::server {

// Where content sits when no transform is given: a video lies flat on the printed marker (turned 90
// degrees about x, since the app's video plane stands upright), a model stands on it as authored at
// kDefaultModelScale, a little shorter than the marker is wide.
inline constexpr float kDefaultModelScale = 0.6f;
Placement DefaultPlacement(ContentKind kind);
inline constexpr const char* kFlatVideoTransformJson =
    R"({"position":{"x":0,"y":0,"z":0},"rotation":{"x":90,"y":0,"z":0},"scale":{"x":1,"y":1,"z":1}})";

// The placement as the JSON text that ParsePlacement reads.
std::string PlacementJson(const Placement& placement);

// A special marker must name a template the app registers and one of its clips.
bool CheckSpecialContent(std::string_view template_name, std::int64_t clip, std::string* error);
// "KestaCakeScenario (clips 0..2)", one per template, comma-separated.
std::string SpecialTemplateList();

struct LookAlike {
    std::string uid;
    std::string name;
};

// What the recogniser will make of a picture, before it is registered.
struct PictureVerdict {
    recognition::FeatureSet features;
    recognition::MarkerQuality quality;
    std::vector<LookAlike> look_alikes;  // registered markers it would be confused with
    std::vector<recognition::WordId> words;  // the features' words in the built-in vocabulary
};

// What JudgePicture finds without the store: the features, their words and the rating, or why the
// picture cannot be a marker at all. Stateless: runs on any thread (the look-alikes are left empty).
std::optional<PictureVerdict> ExaminePicture(std::span<const std::uint8_t> picture, std::string* error,
                                             PictureRefusal* refusal = nullptr);
// Fills the verdict's look-alikes; false with the store's reason.
bool CompareWithRegistered(Store& store, PictureVerdict& verdict, std::string_view except_uid, std::string* error);

// Reads the features of a PNG or JPEG picture, rates it and looks for registered markers that the
// index finds in it (`except_uid`: the marker being edited). nullopt with the reason for a picture
// that cannot be a marker at all, and then (if `refusal` is given) what is wrong with it in figures; a
// failure of the store leaves `refusal->problem` None.
std::optional<PictureVerdict> JudgePicture(Store& store, std::span<const std::uint8_t> picture,
                                           std::string_view except_uid, std::string* error,
                                           PictureRefusal* refusal = nullptr);

// The recognition vocabulary the database's words are made with: the built-in one, stored in place of
// any other (its markers' words are then made again when they load).
std::shared_ptr<const recognition::BinaryVocabulary> StoredVocabulary(Store& store, std::string* error);

// Of a marker's words, how many distinct ones there are and how many of those `present` marks (one entry a
// word of the vocabulary). `seen` is scratch of the same size, all zero before and after.
struct WordsInCommon {
    std::size_t distinct = 0;
    std::size_t shared = 0;
};
WordsInCommon CountWordsInCommon(const std::vector<std::uint16_t>& words, const std::vector<char>& present,
                                 std::vector<char>& seen);

// Registered markers (but `except_uid`) that would be confused with a marker picture: found in it with
// at least `min_share` of its features agreeing. The store's word postings give the markers filed under
// the most of the picture's words; of those, the few sharing the largest share of their words with the
// picture are matched feature by feature. Its cost follows the markers that share words with the
// picture, not the number of markers.
std::optional<std::vector<LookAlike>> FindLookAlikes(Store& store, const recognition::FeatureSet& picture, std::string* error,
                                                     std::string_view except_uid = {}, double min_share = 0.0);
// The same with the picture's words made already (one per feature, in the stored vocabulary).
std::optional<std::vector<LookAlike>> FindLookAlikes(Store& store, const recognition::FeatureSet& picture,
                                                     std::span<const recognition::WordId> picture_words,
                                                     std::string* error, std::string_view except_uid = {},
                                                     double min_share = 0.0);
std::optional<std::vector<LookAlike>> FindLookAlikes(Store& store, std::span<const std::uint8_t> encoded_picture,
                                                     std::string* error, std::string_view except_uid = {},
                                                     double min_share = 0.0);

// "the picture looks like registered marker UID (NAME), ...; the recogniser would confuse them"
std::string LookAlikeRefusal(const std::vector<LookAlike>& look_alikes);

}  // namespace orbisto::server

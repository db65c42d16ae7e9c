// The rules a marker's content must meet, shared by every way in: the CLI, the admin API and the console.
#include "server/intake/marker_content.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <functional>

#include "wire/special_templates.h"
#include "recognition/image_probe.h"
#include "recognition/recognition_index.h"

namespace orbisto::server {
namespace {

bool Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
}

// The shortest decimal that reads back as the same float: 0.6, not the double 0.6000000238418579.
double ShortestDecimal(float value) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    double out = value;
    std::from_chars(text, written.ptr, out);
    return out;
}

nlohmann::json VectorJson(const Vec3& v) {
    return {{"x", ShortestDecimal(v.x)}, {"y", ShortestDecimal(v.y)}, {"z", ShortestDecimal(v.z)}};
}

// Share of a picture's features that a registered marker must explain for the two to be confused.
constexpr double kLookAlikeShare = 0.15;

}  // namespace

Placement DefaultPlacement(ContentKind kind) {
    Placement p;
    if (kind == ContentKind::Video) p.rotation.x = 90.0f;
    // The model is about as long as the marker is wide: at its own size it fills a phone's portrait view.
    if (kind == ContentKind::Model) p.scale = Vec3{kDefaultModelScale, kDefaultModelScale, kDefaultModelScale};
    return p;
}

std::string PlacementJson(const Placement& p) {
    return nlohmann::json{
        {"position", VectorJson(p.position)}, {"rotation", VectorJson(p.rotation)}, {"scale", VectorJson(p.scale)}}
        .dump();
}

bool CheckSpecialContent(std::string_view template_name, std::int64_t clip, std::string* error) {
    for (const auto& t : wire::kSpecialTemplates) {
        if (t.name != template_name) continue;
        if (clip < 0 || clip >= t.clips) {
            return Fail(error, "clip " + std::to_string(clip) + " is not one of " + std::string(t.name) +
                                   "'s clips 0.." + std::to_string(t.clips - 1));
        }
        return true;
    }
    return Fail(error,
                "unknown template \"" + std::string(template_name) + "\"; the app knows " + SpecialTemplateList());
}

std::string SpecialTemplateList() {
    std::string out;
    for (const auto& t : wire::kSpecialTemplates) {
        if (!out.empty()) out += ", ";
        out += std::string(t.name) + " (clips 0.." + std::to_string(t.clips - 1) + ")";
    }
    return out;
}

std::optional<PictureVerdict> ExaminePicture(std::span<const std::uint8_t> picture, std::string* error,
                                             PictureRefusal* refusal) {
    PictureRefusal why;
    const auto refuse = [&](PictureProblem problem) -> std::optional<PictureVerdict> {
        why.problem = problem;
        Fail(error, RefusalText(why));
        if (refusal != nullptr) *refusal = why;
        return std::nullopt;
    };
    const auto info = recognition::ProbeImage(picture);
    if (!info) return refuse(PictureProblem::NotAPicture);
    why.width = info->width;
    why.height = info->height;
    if (IsCutShort(picture)) return refuse(PictureProblem::CutShort);
    if (std::min(info->width, info->height) < kMinMarkerSide) return refuse(PictureProblem::TooSmall);
    auto features = recognition::ExtractFeatures(picture, recognition::MarkerExtractOptions(), &why.detail);
    if (!features) return refuse(PictureProblem::Unreadable);
    PictureVerdict verdict;
    verdict.quality = recognition::RateMarker(*features);
    if (features->Count() < kMinMarkerFeatures) {
        why.features = features->Count();
        why.flat_areas = FlatAreas(*features);
        return refuse(PictureProblem::Flat);
    }
    // The store keeps the built-in vocabulary's words (StoredVocabulary): made here, off the store's thread.
    verdict.words = recognition::BuiltinVocabulary()->Words(*features);
    verdict.features = std::move(*features);
    return verdict;
}

bool CompareWithRegistered(Store& store, PictureVerdict& verdict, std::string_view except_uid, std::string* error) {
    // A few shared details (a common caption, a logo) are found in many pictures and still leave the best
    // match right; a copy or a crop of a registered picture agrees in most of its features.
    auto look_alikes = FindLookAlikes(store, verdict.features, verdict.words, error, except_uid, kLookAlikeShare);
    if (!look_alikes) return false;
    verdict.look_alikes = std::move(*look_alikes);
    return true;
}

std::optional<PictureVerdict> JudgePicture(Store& store, std::span<const std::uint8_t> picture,
                                           std::string_view except_uid, std::string* error, PictureRefusal* refusal) {
    auto verdict = ExaminePicture(picture, error, refusal);
    if (!verdict || !CompareWithRegistered(store, *verdict, except_uid, error)) return std::nullopt;
    return verdict;
}

std::shared_ptr<const recognition::BinaryVocabulary> StoredVocabulary(Store& store, std::string* error) {
    auto builtin = recognition::BuiltinVocabulary();
    if (store.VocabularyConfirmed()) return builtin;
    static const std::vector<std::uint8_t> builtin_bytes = builtin->Serialize();
    auto stored = store.LoadVocabulary(error);
    if (!stored && error != nullptr && !error->empty()) return nullptr;
    if (stored && *stored == builtin_bytes) {
        store.ConfirmVocabulary();
        return builtin;
    }
    // None stored yet, or one an earlier version trained (or a damaged one): the shipped vocabulary takes
    // its place. Words stored under the old one no longer match its fingerprint and are made again as
    // the markers load; the features they come from are untouched.
    if (!store.SaveVocabulary(builtin_bytes, error, /*replace=*/true)) return nullptr;
    store.ConfirmVocabulary();
    return builtin;
}

std::optional<std::vector<LookAlike>> FindLookAlikes(Store& store, const recognition::FeatureSet& picture, std::string* error,
                                                     std::string_view except_uid, double min_share) {
    auto vocabulary = StoredVocabulary(store, error);
    if (!vocabulary) return std::nullopt;
    return FindLookAlikes(store, picture, vocabulary->Words(picture), error, except_uid, min_share);
}

WordsInCommon CountWordsInCommon(const std::vector<std::uint16_t>& words, const std::vector<char>& present,
                                 std::vector<char>& seen) {
    WordsInCommon common;
    for (std::uint16_t w : words) {
        if (w >= seen.size() || seen[w] != 0) continue;
        seen[w] = 1;
        ++common.distinct;
        common.shared += w < present.size() && present[w] != 0 ? 1 : 0;
    }
    for (std::uint16_t w : words) {
        if (w < seen.size()) seen[w] = 0;
    }
    return common;
}

std::optional<std::vector<LookAlike>> FindLookAlikes(Store& store, const recognition::FeatureSet& picture,
                                                     std::span<const recognition::WordId> picture_words,
                                                     std::string* error, std::string_view except_uid,
                                                     double min_share) {
    constexpr std::size_t kCandidates = 4;
    // Markers filed under the most of the picture's sampled words; ranked below on all their words.
    constexpr std::size_t kShortlist = 64;
    auto vocabulary = StoredVocabulary(store, error);
    if (!vocabulary) return std::nullopt;
    if (picture_words.size() != picture.Count()) {
        Fail(error, "the picture's words do not match its features");
        return std::nullopt;
    }
    std::vector<char> present(vocabulary->WordCount(), 0);
    for (recognition::WordId w : picture_words) present[w] = 1;
    // Of each shortlisted marker's distinct words, how many the picture holds too, and their share.
    struct Shared {
        double share;
        std::size_t words;
        std::string uid;
    };
    std::vector<Shared> ranked;
    std::vector<char> seen(vocabulary->WordCount(), 0);
    const bool ok = store.ForEachMarkerSharingWords(
        vocabulary->Fingerprint(), picture_words, kShortlist,
        [&](const std::string& uid, std::vector<std::uint16_t>&& words) {
            if (uid == except_uid) return;
            const WordsInCommon common = CountWordsInCommon(words, present, seen);
            if (common.distinct == 0 || common.shared == 0) return;
            ranked.push_back(
                {static_cast<double>(common.shared) / static_cast<double>(common.distinct), common.shared, uid});
        },
        error);
    if (!ok) return std::nullopt;
    // The few with the largest share of their words in the picture, and the few with the most words in
    // it (a copy of a detailed picture can share a smaller share than a plain one sharing a handful).
    std::vector<std::string> chosen;
    const auto take = [&](auto better) {
        std::sort(ranked.begin(), ranked.end(), better);
        for (std::size_t i = 0; i < std::min(kCandidates, ranked.size()); ++i) {
            if (std::find(chosen.begin(), chosen.end(), ranked[i].uid) == chosen.end()) chosen.push_back(ranked[i].uid);
        }
    };
    take([](const Shared& a, const Shared& b) { return a.share != b.share ? a.share > b.share : a.uid > b.uid; });
    take([](const Shared& a, const Shared& b) { return a.words != b.words ? a.words > b.words : a.uid > b.uid; });
    recognition::RecognitionIndex candidates(recognition::IndexOptions{}, vocabulary);
    for (const auto& uid : chosen) {
        const bool read = store.ForEachMarkerEntry(
            vocabulary->Fingerprint(), uid,
            [&](const MarkerRecord& m, recognition::FeatureSet&& f, std::vector<std::uint16_t>&& words) {
                candidates.Add({m.uid, m.name, m.image_file}, std::move(f), std::move(words));
            },
            error);
        if (!read) return std::nullopt;
    }
    std::vector<LookAlike> out;
    for (const recognition::TargetMatch& match : candidates.LookAlikes(picture)) {
        if (static_cast<double>(match.inliers) < min_share * static_cast<double>(picture.Count())) continue;
        const recognition::IndexTarget& t = candidates.Target(match.target);
        out.push_back({t.uid, t.name});
    }
    return out;
}

std::optional<std::vector<LookAlike>> FindLookAlikes(Store& store, std::span<const std::uint8_t> encoded_picture,
                                                     std::string* error, std::string_view except_uid,
                                                     double min_share) {
    auto features = recognition::ExtractFeatures(encoded_picture, recognition::MarkerExtractOptions(), error);
    if (!features) return std::nullopt;
    return FindLookAlikes(store, *features, error, except_uid, min_share);
}

std::string LookAlikeRefusal(const std::vector<LookAlike>& look_alikes) {
    std::string names;
    for (const auto& l : look_alikes) {
        if (!names.empty()) names += ", ";
        names += l.uid + " (" + l.name + ")";
    }
    return "the picture looks like registered marker " + names + "; the recogniser would confuse them";
}

}  // namespace orbisto::server

// The rules a marker's content must meet, shared by every way in: the CLI, the admin API and the console.
#include "server/marker_content.h"

#include <nlohmann/json.hpp>

#include "scenario/special_templates.h"
#include "server/image_probe.h"
#include "server/recognition_index.h"

namespace orbisto::server {
namespace {

bool Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
}

nlohmann::json VectorJson(const Vec3& v) { return {{"x", v.x}, {"y", v.y}, {"z", v.z}}; }

// A marker with fewer features cannot be found in a camera frame at all.
constexpr std::size_t kMinFeatures = 8;
// Share of a picture's features that a registered marker must explain for the two to be confused.
constexpr double kLookAlikeShare = 0.15;

}  // namespace

Placement DefaultPlacement(ContentKind kind) {
    Placement p;
    if (kind == ContentKind::Video) p.rotation.x = 90.0f;
    return p;
}

std::string PlacementJson(const Placement& p) {
    return nlohmann::json{{"position", VectorJson(p.position)},
                          {"rotation", VectorJson(p.rotation)},
                          {"scale", VectorJson(p.scale)}}
        .dump();
}

bool CheckSpecialContent(std::string_view template_name, std::int64_t clip, std::string* error) {
    for (const auto& t : scenario::kSpecialTemplates) {
        if (t.name != template_name) continue;
        if (clip < 0 || clip >= t.clips) {
            return Fail(error, "clip " + std::to_string(clip) + " is not one of " + std::string(t.name) + "'s clips 0.." +
                                   std::to_string(t.clips - 1));
        }
        return true;
    }
    return Fail(error, "unknown template \"" + std::string(template_name) + "\"; the app knows " + SpecialTemplateList());
}

std::string SpecialTemplateList() {
    std::string out;
    for (const auto& t : scenario::kSpecialTemplates) {
        if (!out.empty()) out += ", ";
        out += std::string(t.name) + " (clips 0.." + std::to_string(t.clips - 1) + ")";
    }
    return out;
}

std::optional<PictureVerdict> JudgePicture(Store& store, std::span<const std::uint8_t> picture,
                                           std::string_view except_uid, std::string* error) {
    if (!ProbeImage(picture)) {
        Fail(error, "the picture is not a PNG or JPEG file");
        return std::nullopt;
    }
    std::string why;
    auto features = ExtractFeatures(picture, MarkerExtractOptions(), &why);
    if (!features) {
        Fail(error, "the picture cannot be read: " + why);
        return std::nullopt;
    }
    PictureVerdict verdict;
    verdict.quality = RateMarker(*features);
    if (features->Count() < kMinFeatures) {
        Fail(error, "the picture has no distinctive features; it cannot be recognised");
        return std::nullopt;
    }
    RecognitionIndex index;
    const bool read = store.ForEachMarkerFeatures(
        [&](const MarkerRecord& m, FeatureSet&& f) {
            if (m.uid != except_uid) index.Add({m.uid, m.name, m.image_file}, std::move(f));
        },
        error);
    if (!read) return std::nullopt;
    if (index.Size() > 0) {
        index.Build();
        for (const auto& match : index.Query(picture).matches) {
            // A few shared details (a common caption, a logo) are found in many pictures and still leave
            // the best match right; a copy or a crop of a registered picture agrees in most of its features.
            if (static_cast<double>(match.inliers) < kLookAlikeShare * static_cast<double>(features->Count())) continue;
            verdict.look_alikes.push_back({index.Target(match.target).uid, index.Target(match.target).name});
        }
    }
    verdict.features = std::move(*features);
    return verdict;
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

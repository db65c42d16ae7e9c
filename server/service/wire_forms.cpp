// The answer forms the app reads: marker content, error envelope, start-up configuration; placements.
#include "server/service/wire_forms.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "server/common/crypto.h"
#include "wire/content_service.h"

namespace orbisto::server {
namespace {

// Builds the JSON answers and the encoded start-up configuration, and parses placements.
// VectorJson and PlacementJson write the same key names that ParsePlacement and ReadVector accept,
// so a change to one side needs the other. The functions keep no state, and the parsing ones
// report failure through their result, with a message if `error` is not null.
nlohmann::json VectorJson(const Vec3& v) {
    return {{"x", v.x}, {"y", v.y}, {"z", v.z}};
}

nlohmann::json PlacementJson(const Placement& p) {
    return {{"position", VectorJson(p.position)}, {"rotation", VectorJson(p.rotation)}, {"scale", VectorJson(p.scale)}};
}

// Writes only the components present in `j`, so the others keep what the caller put in `out`. A
// failure may come after some components were written; ParsePlacement then drops the whole
// placement.
bool ReadVector(const nlohmann::json& j, const char* name, Vec3& out, std::string* error) {
    if (!j.is_object()) {
        if (error != nullptr) *error = std::string("\"") + name + "\" must be an object with x, y and z";
        return false;
    }
    for (const auto& [key, value] : j.items()) {
        float* slot = key == "x" ? &out.x : key == "y" ? &out.y : key == "z" ? &out.z : nullptr;
        if (slot == nullptr || !value.is_number()) {
            if (error != nullptr) *error = std::string("\"") + name + "\" takes only numbers x, y and z";
            return false;
        }
        // Checked as a double before narrowing, since a value beyond the range of float has no
        // defined conversion. 1000000 passes, 1000001 does not.
        const double v = value.get<double>();
        if (!std::isfinite(v) || std::abs(v) > 1e6) {
            if (error != nullptr) *error = std::string("\"") + name + "\" holds an out-of-range number";
            return false;
        }
        *slot = static_cast<float>(v);
    }
    return true;
}

}  // namespace

std::string MediaUrl(std::string_view file_name) {
    return std::string(wire::kMediaFolder) + std::string(file_name);
}

std::string MarkerContentJson(const MarkerRecord& m) {
    nlohmann::json content;
    content["type"] = std::string(ContentKindName(m.kind));
    nlohmann::json data;
    switch (m.kind) {
        case ContentKind::Video:
            content["url"] = MediaUrl(m.video_file);
            data["transform"] = PlacementJson(m.placement);
            data["aspectRatioMode"] = m.aspect_mode;
            break;
        case ContentKind::Model:
            // The key stays in the answer with the value null instead of being left out.
            content["url"] = nullptr;
            data["transform"] = PlacementJson(m.placement);
            data["aspectRatioMode"] = 0;
            break;
        case ContentKind::Special: {
            content["url"] = nullptr;
            // The scenario record travels as a JSON string inside the answer.
            const nlohmann::json special = {{"name", m.special_template}, {"clipNumber", m.special_clip}};
            // Dumped here and escaped once more by the outer dump, so a reader has to parse twice:
            // the answer first, then this string, such as {"clipNumber":2,"name":"a"}.
            data["data"] = special.dump();
            break;
        }
    }
    content["data"] = data;
    // The double braces matter: a single pair in one brace would become the array ["content", ...]
    // instead of an object.
    const nlohmann::json answer = {{"error", ""}, {"response", {{"content", content}}}};
    return answer.dump();
}

std::string ErrorJson(std::string_view reason) {
    const nlohmann::json answer = {{"error", std::string(reason)}, {"response", nullptr}};
    // The reason may hold bytes that are not valid UTF-8. The library's default handler throws on
    // them; `replace` puts a replacement character in their place.
    return answer.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::string EncodeServiceConfig(const ServiceConfigFields& c) {
    const nlohmann::json config = {{"cloud_server", c.cloud_server},
                                   {"crs_app_id", c.crs_app_id},
                                   {"api_key", c.api_key},
                                   {"api_secret", c.api_secret}};
    // ensure_ascii: the app reads the decoded bytes as ASCII.
    std::string encoded =
        Base64Encode(config.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace));
    // The padding ends up in front: the text {} becomes e30= and then =03e.
    std::reverse(encoded.begin(), encoded.end());
    return encoded;
}

std::optional<Placement> ParsePlacement(std::string_view json, std::string* error) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
        // A syntax error, or a number beyond a double ("1e999"). The library's text after its
        // "[json.exception.parse_error.101] " tag says where and what.
        const std::string what = e.what();
        const std::size_t tag_end = what.find("] ");
        if (error != nullptr)
            *error = "the transform is not valid JSON: " + (tag_end == std::string::npos ? what : what.substr(tag_end + 2));
        return std::nullopt;
    }
    // The parser accepts any JSON value, such as 3 or [], so the kind is tested here. An empty
    // object passes and gives the default placement.
    if (!doc.is_object()) {
        if (error != nullptr) *error = "the transform must be a JSON object such as {\"scale\":{\"x\":2}}";
        return std::nullopt;
    }
    Placement p;
    for (const auto& [key, value] : doc.items()) {
        Vec3* slot = key == "position"   ? &p.position
                     : key == "rotation" ? &p.rotation
                     : key == "scale"    ? &p.scale
                                         : nullptr;
        if (slot == nullptr) {
            if (error != nullptr) *error = "unknown transform key \"" + key + "\" (use position, rotation, scale)";
            return std::nullopt;
        }
        // ReadVector leaves unnamed components alone, so they must start at 1: {"scale":{"x":2}}
        // gives 2, 1, 1.
        if (key == "scale") *slot = Vec3{1.0f, 1.0f, 1.0f};
        if (!ReadVector(value, key.c_str(), *slot, error)) return std::nullopt;
    }
    return p;
}

}  // namespace orbisto::server

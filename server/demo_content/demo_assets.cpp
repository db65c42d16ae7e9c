// The demo content set: marker pictures, videos and a manifest saying what each marker shows.
#include "server/demo_content/demo_assets.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <system_error>

#include "server/demo_content/demo_video.h"
#include "server/demo_content/marker_art.h"

namespace orbisto::demo {
namespace {

// Lets callers pass a null `error` if they do not want the reason.
void SetError(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
}

bool WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes, std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Stream errors stick, so this one test covers a failed open, write or close. It has to follow
    // close(), which flushes the last buffered bytes.
    if (!out) {
        SetError(error, "cannot write " + path.string());
        return false;
    }
    return true;
}

constexpr const char* kSpecialTemplate = "KestaCakeScenario";

}  // namespace

// Long by nature: the demo set written file by file, each entry beside its manifest row.
std::optional<DemoManifest> WriteDemoAssets(const std::filesystem::path& dir, const DemoOptions& options,
                                            std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(dir / "markers", ec);
    std::filesystem::create_directories(dir / "videos", ec);
    if (ec) {
        SetError(error, "cannot create " + dir.string() + ": " + ec.message());
        return std::nullopt;
    }
    DemoManifest manifest;
    // At least 1, so that a zero or negative option can neither divide by zero nor give negative
    // sizes.
    const int div = std::max(1, options.video_scale_div);
    // Rounds down to an even number, but not below 16. With a divisor of 16, 720 becomes 45 and
    // then 44.
    auto even = [](int v) { return std::max(16, v - v % 2); };
    struct VideoSpec {
        const char* name;
        int w;
        int h;
        const char* label;
    };
    const VideoSpec videos[] = {{"demo-landscape", even(1280 / div), even(720 / div), "Orbisto demo 16:9"},
                                {"demo-portrait", even(720 / div), even(1280 / div), "Orbisto 9:16"}};
    // Counts on through all the groups below, so that every picture gets its own number: 1 and 2
    // for the videos, 3 for the model, 4 to 6 for the cake scenarios. Adding an entry in between
    // changes the number passed for the later pictures.
    int index = 1;
    for (const auto& v : videos) {
        // The manifest holds paths relative to `dir`, so the whole folder can be moved; `dir` is
        // put in front only when a file is written.
        const std::string video_rel = std::string("videos/") + v.name + ".mp4";
        VideoParams vp;
        vp.width = v.w;
        vp.height = v.h;
        vp.frames = options.video_frames;
        vp.label = v.label;
        if (!WriteDemoVideo(dir / video_rel, vp, error)) return std::nullopt;
        DemoMarker m;
        m.name = std::string("Demo video ") + (v.w > v.h ? "landscape" : "portrait");
        m.image = std::string("markers/") + v.name + ".png";
        // Video markers are 4:3, so a marker_size of 800 gives 800x600. The model's marker is
        // square and the cake markers are upright, 3:4.
        if (!WriteFile(dir / m.image, MakeMarkerPng(index++, options.marker_size, options.marker_size * 3 / 4, m.name),
                       error)) {
            return std::nullopt;
        }
        m.content = "video";
        m.video = video_rel;
        m.aspect_mode = 3;
        // Kept as JSON text in the struct and parsed when the manifest is built, so it must stay
        // valid JSON: that parse throws on bad text.
        m.transform = R"({"position":{"x":0,"y":0,"z":0},"rotation":{"x":90,"y":0,"z":0},"scale":{"x":1,"y":1,"z":1}})";
        manifest.markers.push_back(m);
    }
    {
        DemoMarker m;
        m.name = "Demo model";
        m.image = "markers/demo-model.png";
        if (!WriteFile(dir / m.image, MakeMarkerPng(index++, options.marker_size, options.marker_size, m.name),
                       error)) {
            return std::nullopt;
        }
        m.content = "model";
        m.transform =
            R"({"position":{"x":0,"y":0.05,"z":0},"rotation":{"x":0,"y":180,"z":0},"scale":{"x":0.6,"y":0.6,"z":0.6}})";
        manifest.markers.push_back(m);
    }
    // The three markers share one template and differ in their clip, 0 to 2. They set no transform
    // of their own.
    for (int clip = 0; clip < 3; ++clip) {
        DemoMarker m;
        m.name = "Demo cake scenario " + std::to_string(clip);
        m.image = "markers/demo-special-" + std::to_string(clip) + ".png";
        if (!WriteFile(dir / m.image, MakeMarkerPng(index++, options.marker_size * 3 / 4, options.marker_size, m.name),
                       error)) {
            return std::nullopt;
        }
        m.content = "special";
        m.special_template = kSpecialTemplate;
        m.clip = clip;
        manifest.markers.push_back(m);
    }

    nlohmann::json doc;
    doc["markers"] = nlohmann::json::array();
    for (const auto& m : manifest.markers) {
        nlohmann::json j{{"name", m.name}, {"image", m.image}, {"content", m.content}};
        // Fields that belong to one kind of content are written only for that kind, so a model
        // entry has neither a video nor a clip.
        if (m.content == "video") {
            j["video"] = m.video;
            j["aspect_mode"] = m.aspect_mode;
        }
        // Parsed so that the file holds a nested object and not a quoted string; ReadDemoManifest
        // takes a transform only if it is an object.
        if (!m.transform.empty()) j["transform"] = nlohmann::json::parse(m.transform);
        if (m.content == "special") {
            j["template"] = m.special_template;
            j["clip"] = m.clip;
        }
        doc["markers"].push_back(j);
    }
    const std::string text = doc.dump(2) + "\n";
    // Must stay the last write: SeedDemo takes an existing manifest.json as the sign that the
    // pictures and videos are there.
    if (!WriteFile(dir / "manifest.json", std::vector<std::uint8_t>(text.begin(), text.end()), error)) {
        return std::nullopt;
    }
    return manifest;
}

// Rejects the whole manifest if its structure is wrong or an entry lacks a required field, so
// callers do not get half a list. Optional fields of the wrong type are treated as missing.
// Whether the named files exist is not checked here.
std::optional<DemoManifest> ReadDemoManifest(const std::filesystem::path& dir, std::string* error) {
    std::ifstream in(dir / "manifest.json", std::ios::binary);
    if (!in) {
        SetError(error, "no manifest.json in " + dir.string());
        return std::nullopt;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    // With exceptions off, bad JSON comes back as a discarded value, which the next test catches.
    const auto doc = nlohmann::json::parse(buffer.str(), nullptr, /*allow_exceptions=*/false);
    // The order matters: `doc` is const, and looking up a missing key in a const object is
    // undefined, so contains() must come before the lookup.
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("markers") || !doc["markers"].is_array()) {
        SetError(error, "malformed manifest.json in " + dir.string());
        return std::nullopt;
    }
    DemoManifest manifest;
    for (const auto& j : doc["markers"]) {
        if (!j.is_object()) {
            SetError(error, "malformed marker entry in manifest.json");
            return std::nullopt;
        }
        // A missing key and a value that is not a string both give an empty string. A number as
        // "name" is therefore refused by the required-field test below.
        auto text = [&](const char* key) -> std::string {
            auto it = j.find(key);
            return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        DemoMarker m;
        m.name = text("name");
        m.image = text("image");
        m.content = text("content");
        m.video = text("video");
        m.special_template = text("template");
        // If the key is missing or not a whole number, the default from DemoMarker stays. The same
        // goes for `clip`.
        if (auto it = j.find("aspect_mode"); it != j.end() && it->is_number_integer())
            m.aspect_mode = it->get<std::int64_t>();
        if (auto it = j.find("clip"); it != j.end() && it->is_number_integer()) m.clip = it->get<int>();
        // Turns the object back into the text form that WriteDemoAssets uses. dump() writes it
        // compactly with sorted keys, so the file's spacing and key order are not kept.
        if (auto it = j.find("transform"); it != j.end() && it->is_object()) m.transform = it->dump();
        // Only presence is tested: a content kind other than video, model or special passes
        // through to the caller.
        if (m.name.empty() || m.image.empty() || m.content.empty()) {
            SetError(error, "a marker entry in manifest.json lacks name, image or content");
            return std::nullopt;
        }
        manifest.markers.push_back(std::move(m));
    }
    return manifest;
}

}  // namespace orbisto::demo

// The JSON records of the content server's marker answer, with their fixed keys.
#pragma once

#include "platform/json/record_reader.h"

#include <glm/vec3.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Every record is a plain value with public members and the defaults of an absent member
// (text and records none, numbers 0, booleans false). Parsing follows orbisto::json's reading
// rules: unknown members ignored, exact key then case-insensitive key, null for text and records,
// a value of the wrong kind fails the whole parse.

namespace OrbistoAPI {

// Wire form: an object with the number members "x", "y", "z"; a missing member reads as 0.
struct Vector3 {
    float x = 0.0F;
    float y = 0.0F;
    float z = 0.0F;

    glm::vec3 ToGlm() const { return {x, y, z}; }
    bool operator==(const Vector3&) const = default;

    void Describe(orbisto::json::Reader& r) {
        r.Field("x", x);
        r.Field("y", y);
        r.Field("z", z);
    }
};

// Placement of content relative to the marker (not the scene's transform).
struct Transform {
    Vector3 Position;  // "position": local position under the content object
    Vector3 Rotation;  // "rotation": Euler degrees, applied z, then x, then y
    Vector3 Scale;     // "scale": local scale; absent means a zero scale

    void Describe(orbisto::json::Reader& r) {
        r.Field("position", Position);
        r.Field("rotation", Rotation);
        r.Field("scale", Scale);
    }
};

struct Data {
    std::optional<::OrbistoAPI::Transform> Transform;  // "transform": for "video" and "model"
    int64_t AspectRatioMode = 0;                       // "aspectRatioMode": low 32 bits = aspect mode
    std::optional<std::string> data;                   // "data": for "special", KestaSpecial JSON text

    void Describe(orbisto::json::Reader& r) {
        r.Field("transform", Transform);
        r.Field("aspectRatioMode", AspectRatioMode);
        r.Field("data", data);
    }
};

struct Content {
    std::optional<std::string> Type;         // "type": "video", "model" or "special" (exact)
    std::optional<std::string> Url;          // "url": video path relative to BaseUrl()
    std::optional<::OrbistoAPI::Data> Data;  // "data": type-specific data

    void Describe(orbisto::json::Reader& r) {
        r.Field("type", Type);
        r.Field("url", Url);
        r.Field("data", Data);
    }
};

struct Response {
    std::optional<::OrbistoAPI::Content> Content;  // "content"

    void Describe(orbisto::json::Reader& r) { r.Field("content", Content); }
};

// Envelope of the marker-content answer: a non-empty Error means failure, whatever else it holds.
struct APIResponse {
    std::optional<std::string> Error;                // "error"
    std::optional<::OrbistoAPI::Response> Response;  // "response": read only when Error is empty

    // True when Error is none or empty.
    bool HasNoError() const { return !Error || Error->empty(); }

    void Describe(orbisto::json::Reader& r) {
        r.Field("error", Error);
        r.Field("response", Response);
    }
};

// Target description record (PascalCase keys); kept for the wire form, no flow reads it.
struct TargetMetaData {
    int32_t UserID = 0;                                // "UserID"
    bool isPrivate = false;                            // "isPrivate"
    std::optional<std::string> DisplayName;            // "DisplayName"
    int32_t Width = 0;                                 // "Width"
    int32_t Height = 0;                                // "Height"
    std::optional<std::string> ContentType;            // "ContentType"
    int32_t LayoutType = 0;                            // "Layout"
    std::optional<std::string> VideoStyle;             // "VideoStyle"
    std::optional<std::string> ContentURL;             // "ContentURL"
    std::optional<::OrbistoAPI::Transform> Transform;  // "Transform"

    void Describe(orbisto::json::Reader& r) {
        r.Field("UserID", UserID);
        r.Field("isPrivate", isPrivate);
        r.Field("DisplayName", DisplayName);
        r.Field("Width", Width);
        r.Field("Height", Height);
        r.Field("ContentType", ContentType);
        r.Field("Layout", LayoutType);
        r.Field("VideoStyle", VideoStyle);
        r.Field("ContentURL", ContentURL);
        r.Field("Transform", Transform);
    }
};

// Parse a marker answer / a target description. None on failure; `error` then says why
// (the key path and the kinds, never a value of the text).
std::optional<APIResponse> ParseAPIResponse(std::string_view text, std::string* error = nullptr);
std::optional<TargetMetaData> ParseTargetMetaData(std::string_view text, std::string* error = nullptr);

}  // namespace OrbistoAPI

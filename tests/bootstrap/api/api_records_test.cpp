// The marker answer records, the scenario record and the configuration wire form.
#include "bootstrap/api/orbisto_api.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace OrbistoAPI;

// Pins down how JSON from the server becomes typed records: marker answers, the special scenario,
// target metadata and the service configuration. Each parser returns an empty result on failure
// and, if asked, an error text with the dotted path of the offending value. Keys match without
// regard to case, and unknown keys are skipped. The scenario takes two passes, since it travels as
// text inside a marker answer, and the configuration has to be unwrapped from its wire form before
// it is parsed.
TEST(APIResponse, ErrorEnvelope) {
    struct Case {
        const char* json;
        bool noError;
    };
    const Case cases[] = {
        {R"({"error":"","response":{"content":{"type":"video"}}})", true},
        {R"({"error":null,"response":{"content":{"type":"video"}}})", true},
        {R"({"response":{"content":{"type":"video"}}})", true},
        {R"({"error":"not found"})", false},
        {R"({"error":"not found","response":{"content":{"type":"video"}}})", false},
        {R"({"Error":"x"})", false},  // key differing only in case
    };
    for (const Case& c : cases) {
        std::string error;
        auto answer = ParseAPIResponse(c.json, &error);
        // An answer that carries an error still parses. Whether the server refused is asked
        // separately through HasNoError, and error text counts as a refusal even when content
        // comes with it.
        ASSERT_TRUE(answer) << c.json << " " << error;
        EXPECT_EQ(answer->HasNoError(), c.noError) << c.json;
    }
}

TEST(APIResponse, VideoAnswerReadsEveryMember) {
    auto answer = ParseAPIResponse(R"({"error":"","response":{"content":{"type":"video","url":"media/clip.mp4",
        "data":{"aspectRatioMode":4294967298,"transform":{"position":{"x":1,"y":2,"z":3},
        "rotation":{"x":90,"y":0,"z":-45.5},"scale":{"x":0.5,"y":0.5,"z":0.5}}}}}})");
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->Response && answer->Response->Content);
    const Content& content = *answer->Response->Content;
    EXPECT_EQ(content.Type, "video");
    EXPECT_EQ(content.Url, "media/clip.mp4");
    ASSERT_TRUE(content.Data);
    // The number is 2^32 + 2, which a 32-bit field could not hold. The record keeps all 64 bits,
    // and taking the low 32 bits, as on the next line, gives 2.
    EXPECT_EQ(content.Data->AspectRatioMode, 4294967298LL);
    EXPECT_EQ(static_cast<int32_t>(content.Data->AspectRatioMode & 0xFFFFFFFF), 2);
    ASSERT_TRUE(content.Data->Transform);
    EXPECT_EQ(content.Data->Transform->Position, (Vector3{1, 2, 3}));
    EXPECT_EQ(content.Data->Transform->Rotation, (Vector3{90, 0, -45.5F}));
    EXPECT_EQ(content.Data->Transform->Scale.ToGlm(), glm::vec3(0.5F));
    // The inner data text is optional and was not sent, so it stays unset rather than becoming an
    // empty text.
    EXPECT_FALSE(content.Data->data);
}

TEST(APIResponse, MissingVectorMembersReadAsZero) {
    auto answer =
        ParseAPIResponse(R"({"response":{"content":{"type":"model","data":{"transform":{"position":{"x":1}}}}}})");
    ASSERT_TRUE(answer);
    const Transform& t = *answer->Response->Content->Data->Transform;
    // The position has only x, and y and z are filled with 0. Rotation and scale are missing as a
    // whole and still come out as zero vectors, so callers need no check for them.
    EXPECT_EQ(t.Position, (Vector3{1, 0, 0}));
    EXPECT_EQ(t.Rotation, (Vector3{0, 0, 0}));
    EXPECT_EQ(t.Scale, (Vector3{0, 0, 0}));  // an absent scale is a zero scale
}

TEST(APIResponse, WrongKindAnywhereFailsTheWholeAnswer) {
    struct Case {
        const char* json;
        const char* error;
    };
    // Values are not converted between kinds: the text "3" is no integer and "1" is no number.
    // Null is refused for integers and numbers, though text and records accept it. The first row
    // sends the scenario as an object, while the field wants it as text.
    const Case cases[] = {
        {R"({"error":"","response":{"content":{"type":"special","data":{"data":{"name":"K","clipNumber":1}}}}})",
         "response.content.data.data: expected text, found object"},
        {R"({"error":{}})", "error: expected text, found object"},
        {R"({"response":{"content":{"type":1}}})", "response.content.type: expected text, found integer"},
        {R"({"response":{"content":{"data":{"aspectRatioMode":null}}}})",
         "response.content.data.aspectRatioMode: expected an integer, found null"},
        {R"({"response":{"content":{"data":{"aspectRatioMode":"3"}}}})",
         "response.content.data.aspectRatioMode: expected an integer, found text"},
        {R"({"response":{"content":{"data":{"transform":{"position":{"x":"1"}}}}}})",
         "response.content.data.transform.position.x: expected a number, found text"},
        {R"({"response":{"content":{"data":{"transform":{"scale":{"z":null}}}}}})",
         "response.content.data.transform.scale.z: expected a number, found null"},
        {R"({"response":"video"})", "response: expected an object, found text"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseAPIResponse(c.json, &error)) << c.json;
        // The whole message is compared, so the path, the expected kind and the found kind are all
        // part of the contract.
        EXPECT_EQ(error, c.error);
    }
}

TEST(APIResponse, NullRecordsAndExtraKeysAtEveryLevel) {
    // Unknown keys sit at each depth, even inside a vector (w), and none of them disturbs its
    // neighbours. A null rotation reads like an absent one, as zeros.
    auto answer = ParseAPIResponse(R"({"v":2,"error":"","response":{"server":"x","content":{"type":"model","extra":[1],
        "data":{"transform":{"position":{"x":1,"w":9},"rotation":null,"more":{}},"other":null}}}})");
    ASSERT_TRUE(answer);
    const Content& content = *answer->Response->Content;
    EXPECT_EQ(content.Type, "model");
    EXPECT_FALSE(content.Url);
    EXPECT_EQ(content.Data->Transform->Position, (Vector3{1, 0, 0}));
    EXPECT_EQ(content.Data->Transform->Rotation, (Vector3{0, 0, 0}));

    auto empty = ParseAPIResponse(R"({"error":null,"response":null})");
    ASSERT_TRUE(empty);
    // A null response leaves the record unset, so callers must test it before they reach for the
    // content.
    EXPECT_FALSE(empty->Response);
}

TEST(APIResponse, NonJsonBodyFails) {
    std::string error;
    EXPECT_FALSE(ParseAPIResponse("<html>500</html>", &error));
    // Only the presence of an error text is checked, not its wording.
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(ParseAPIResponse(""));
}

TEST(KestaSpecial, CarriedAsAStringInsideTheAnswer) {
    // The scenario is JSON escaped into a string. The first parser removes the escapes and hands
    // it over as plain text, which ParseKestaSpecial then reads as a document of its own; its key
    // "name" fills templateName, and x is ignored.
    auto answer = ParseAPIResponse(
        R"({"error":"","response":{"content":{"type":"special","data":{"data":"{\"name\":\"KestaScene\",\"clipNumber\":2,\"x\":0}"}}}})");
    ASSERT_TRUE(answer);
    const auto& text = answer->Response->Content->Data->data;
    ASSERT_TRUE(text);
    auto special = ParseKestaSpecial(*text);
    ASSERT_TRUE(special);
    EXPECT_EQ(special->templateName, "KestaScene");
    EXPECT_EQ(special->clipNumber, 2);
}

TEST(KestaSpecial, DefaultsAndFailures) {
    auto empty = ParseKestaSpecial("{}");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->templateName);
    // An absent clipNumber reads as 0, so it cannot be told apart from a 0 that was sent, while an
    // absent name stays unset.
    EXPECT_EQ(empty->clipNumber, 0);

    auto cased = ParseKestaSpecial(R"({"Name":"A","CLIPNUMBER":-1})");
    ASSERT_TRUE(cased);
    EXPECT_EQ(cased->templateName, "A");
    // Negative clip numbers pass through the parser, so any range check is up to the user of the
    // record.
    EXPECT_EQ(cased->clipNumber, -1);

    std::string error;
    EXPECT_FALSE(ParseKestaSpecial(R"({"name":"A","clipNumber":"1"})", &error));
    EXPECT_EQ(error, "clipNumber: expected an integer, found text");
    // A fraction is refused rather than cut down to 1.
    EXPECT_FALSE(ParseKestaSpecial(R"({"clipNumber":1.5})"));
    EXPECT_FALSE(ParseKestaSpecial("KestaScene"));
}

TEST(TargetMetaData, PascalCaseKeysAndLayoutProperty) {
    auto meta = ParseTargetMetaData(R"({"UserID":7,"isPrivate":true,"DisplayName":"Cat","Width":640,"Height":480,
        "ContentType":"video","Layout":3,"VideoStyle":"round","ContentURL":"media/a.mp4",
        "Transform":{"position":{"y":2}},"Unknown":1})");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->UserID, 7);
    EXPECT_TRUE(meta->isPrivate);
    EXPECT_EQ(meta->DisplayName, "Cat");
    EXPECT_EQ(meta->Width, 640);
    EXPECT_EQ(meta->Height, 480);
    EXPECT_EQ(meta->ContentType, "video");
    // The key on the wire is "Layout", but the member it fills is LayoutType.
    EXPECT_EQ(meta->LayoutType, 3);
    EXPECT_EQ(meta->VideoStyle, "round");
    EXPECT_EQ(meta->ContentURL, "media/a.mp4");
    EXPECT_EQ(meta->Transform->Position, (Vector3{0, 2, 0}));

    std::string error;
    EXPECT_FALSE(ParseTargetMetaData(R"({"isPrivate":null})", &error));
    EXPECT_EQ(error, "isPrivate: expected a boolean, found null");
    // 4294967296 is 2^32. It fails the parse rather than wrapping round to 0, unlike
    // aspectRatioMode, which has room for such values.
    EXPECT_FALSE(ParseTargetMetaData(R"({"Width":4294967296})"));
}

TEST(ServiceConfig, RoundTripThroughTheWireForm) {
    const std::string json =
        R"({"cloud_server":"http://127.0.0.1:5051/","crs_app_id":"app-1","api_key":"K3y","api_secret":"s3cr3t","ttl":60})";
    // EncodeServiceConfigBody is the inverse of DecodeServiceConfig: the wire form is Base64 text
    // in reversed order. The ttl key has no part in the checks and must not make decoding fail.
    const std::string body = EncodeServiceConfigBody(json);
    std::string error;
    auto config = DecodeServiceConfig(body, &error);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->cloud_server, "http://127.0.0.1:5051/");
    EXPECT_EQ(config->crs_app_id, "app-1");
    EXPECT_EQ(config->api_key, "K3y");
    EXPECT_EQ(config->api_secret, "s3cr3t");

    // Line breaks inside the Base64 text are skipped.
    std::string wrapped = body;
    wrapped.insert(4, "\r\n");
    wrapped += "\n";
    EXPECT_TRUE(DecodeServiceConfig(wrapped));
}

TEST(ServiceConfig, DecodingFailuresNameTheStepAndNeverTheText) {
    struct Case {
        std::string body;
        const char* error;
    };
    // The message tells which step failed: Base64, JSON syntax, or the kind of a value. Byte
    // positions count from 1: the row without its closing brace is 27 bytes long, so the error is
    // at byte 28, just past the end.
    const Case cases[] = {
        {"jJWY", "configuration answer is not a valid ServiceConfig: text is not valid JSON (syntax error at byte 1)"},
        {"not base64!", "configuration answer is not valid Base64 after reversal"},
        {EncodeServiceConfigBody(R"({"api_key":{"k":"secretvalue"}})"),
         "configuration answer is not a valid ServiceConfig: api_key: expected text, found object"},
        {EncodeServiceConfigBody(R"({"api_secret":"secretvalue")"),
         "configuration answer is not a valid ServiceConfig: text is not valid JSON (syntax error at byte 28)"},
        {EncodeServiceConfigBody("[\"secretvalue\"]"),
         "configuration answer is not a valid ServiceConfig: (top level): expected an object, found array"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(DecodeServiceConfig(c.body, &error)) << c.body;
        EXPECT_EQ(error, c.error);
        // Stated apart from the exact comparison so that the rule holds even if the expected
        // messages are edited: a configuration value must not leak into an error text.
        EXPECT_EQ(error.find("secretvalue"), std::string::npos);
    }
}

TEST(ServiceConfig, BytesAbove127BecomeQuestionMarksBeforeParsing) {
    auto config = DecodeServiceConfig(EncodeServiceConfigBody("{\"crs_app_id\":\"\xd0\x90pp\"}"));
    ASSERT_TRUE(config);
    // The replacement works on bytes, not letters: the one Cyrillic letter is two bytes in UTF-8
    // and so becomes two question marks.
    EXPECT_EQ(config->crs_app_id, "??pp");
}

TEST(ServiceConfig, PlainJsonParse) {
    // This parser takes the JSON as it is, without the Base64 and reversal steps. The upper-case
    // key still finds its member.
    auto config = ParseServiceConfig(R"({"CLOUD_SERVER":"a","api_key":null})");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->cloud_server, "a");
    // Null for a text member leaves it unset and is no failure.
    EXPECT_FALSE(config->api_key);
}

}  // namespace

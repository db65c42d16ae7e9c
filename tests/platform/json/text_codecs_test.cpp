// Base64, ASCII decoding, reversal, percent-encoding and control-character escaping.
#include "platform/json/base64.h"
#include "platform/json/printable_text.h"
#include "platform/json/url_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orbisto::text;

// Checks the text helpers against tables of inputs and exact outputs, with Bytes turning literals
// into the byte vectors the decoders use. Base64 cases run through both the decoder that returns
// new bytes and the one that overwrites its own string, and the two must agree on refusals as
// well. The escaping table gives each text two expected forms, one for a single line and one for a
// log entry. Inputs with a zero byte are passed as views with a length, because a C string would
// end there.
std::vector<uint8_t> Bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Base64, DecodesPaddedTextAndSkipsWhitespace) {
    struct Case {
        const char* text;
        const char* bytes;
    };
    // Whitespace may stand anywhere, even between two padding signs. In "+/+/" the characters
    // stand for 62 and 63, so the bits 111110 111111 111110 111111 regroup into the bytes fb ff
    // bf.
    const Case cases[] = {
        {"", ""},
        {"YWJj", "abc"},
        {"YWI=", "ab"},
        {"YQ==", "a"},
        {"aGVsbG8gd29ybGQ=", "hello world"},
        {" YW\nJj\r\n", "abc"},
        {"Y W J j", "abc"},
        {"\tYQ=\n=", "a"},
        {" \n\t", ""},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const Case& c : cases) {
        auto decoded = Base64Decode(c.text);
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(*decoded, Bytes(c.bytes)) << c.text;
        std::string inPlace = c.text;
        ASSERT_TRUE(Base64DecodeInPlace(inPlace)) << c.text;
        EXPECT_EQ(inPlace, c.bytes) << "decoding over its own buffer gives the same bytes: " << c.text;
    }
}

TEST(Base64, InPlaceDecodingOfALargeTextNeverOvertakesItsInput) {
    // Every byte value, with whitespace at awkward places: a write that ran ahead of the read would
    // corrupt characters not yet decoded.
    std::string bytes;
    // Since 7 is odd, each run of 256 steps goes through every byte value, and i / 256 shifts the
    // next run by one: i = 0 gives 0 and i = 256 gives 1. The 3000 bytes encode to 4000 characters
    // without padding.
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xFF));
    const std::string encoded = Base64Encode(bytes);
    std::string spaced;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        spaced.push_back(encoded[i]);
        // A break after every fifth character, in groups of four, falls at a different place in
        // each following group.
        if (i % 5 == 0) spaced += "\r\n";
    }
    std::string text = spaced;
    ASSERT_TRUE(Base64DecodeInPlace(text));
    EXPECT_EQ(text, bytes);
}

TEST(Base64, RefusesInvalidText) {
    const char* cases[] = {
        "YWJ",    // length not a multiple of 4
        "YWJjZ",  // a lone trailing character
        "YW=j",   // padding inside
        "Y===",   // too much padding
        "====",
        "YQ==YWJj",  // data after padding
        "YW-j",      // URL-safe alphabet is not this one
        "YW_j",      "YWJj!", "YW\0j", "YWJj\xd0\x90",
        "YWJ==",      // a third "=" after a complete group
        "YQ=",        // padding that does not complete the group
        "YQ== YQ==",  // a second group after the padded one
    };
    for (const char* text : cases) {
        EXPECT_FALSE(Base64Decode(text)) << text;
        std::string inPlace = text;
        EXPECT_FALSE(Base64DecodeInPlace(inPlace)) << text;
        // On failure the string is emptied, so a caller must keep its own copy if it still needs
        // the input.
        EXPECT_EQ(inPlace, "") << "a refused text leaves nothing half-decoded behind";
    }
    // The explicit length of 4 lets the zero byte reach the decoder. As a C string the same
    // literal would end after "YW".
    EXPECT_FALSE(Base64Decode(std::string_view("YW\0j", 4)));
}

TEST(Base64, EncodeRoundTripsEveryByteValue) {
    std::vector<uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
    // Lengths 0 to 5 cover each remainder of division by three, and so no padding, one sign and
    // two signs.
    for (std::size_t n = 0; n <= 5; ++n) {
        std::vector<uint8_t> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        // An optional without a value never equals a vector, so a failed decode shows up here
        // without a separate check.
        EXPECT_EQ(Base64Decode(Base64Encode(part)), part) << n;
    }
    EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
    EXPECT_EQ(Base64Encode(std::string_view("abc")), "YWJj");
    EXPECT_EQ(Base64Encode(std::string_view("ab")), "YWI=");
}

TEST(AsciiDecode, BytesAbove127BecomeQuestionMarks) {
    EXPECT_EQ(AsciiDecode(Bytes("plain {\"a\":1}")), "plain {\"a\":1}");
    // The limit lies between 0x7F, which is kept, and 0x80, which is replaced.
    EXPECT_EQ(AsciiDecode({0x41, 0x7F, 0x80, 0xFF, 0x42}), "A\x7f??B");
    EXPECT_EQ(AsciiDecode(Bytes("\xd0\x9f")), "??");  // a UTF-8 letter is two bytes, two marks
    EXPECT_EQ(AsciiDecode({}), "");
    std::string text = "A\x80\xff{}";
    AsciiDecodeInPlace(text);
    EXPECT_EQ(text, "A??{}");
}

TEST(Reverse, ReversesAndUndoesTheConfigurationTransform) {
    EXPECT_EQ(Reverse(""), "");
    EXPECT_EQ(Reverse("a"), "a");
    // The steps undo one another in order: "jJWY" reversed is "YWJj", which decodes to the bytes
    // of "abc".
    EXPECT_EQ(Reverse("jJWY"), "YWJj");
    auto bytes = Base64Decode(Reverse("jJWY"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(AsciiDecode(*bytes), "abc");
}

TEST(PercentEncodeQueryValue, KeepsUnreservedAndEscapesEverythingElse) {
    struct Case {
        std::string_view value;
        const char* encoded;
    };
    // Separators such as "&", "=" and "#" are escaped so that a value cannot start another
    // parameter or a fragment. A plus sign becomes %2B because many servers read a bare one as a
    // space. Text is escaped byte by byte, so the six letters of "привет" give twelve escapes.
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"0b7f0c3e-uid", "0b7f0c3e-uid"},
        {"a b", "a%20b"},
        {"1&id=2", "1%26id%3D2"},
        {"x#frag", "x%23frag"},
        {"a+b", "a%2Bb"},
        {"100%", "100%25"},
        {"http://e.com/p?q=1", "http%3A%2F%2Fe.com%2Fp%3Fq%3D1"},
        {"line\r\nHost: x", "line%0D%0AHost%3A%20x"},
        {"привет", "%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82"},
        {std::string_view("a\0b", 3), "a%00b"},
        {"\xff", "%FF"},
    };
    for (const Case& c : cases) EXPECT_EQ(PercentEncodeQueryValue(c.value), c.encoded) << c.value;
}

TEST(EncodeUnsafeUrlCharacters, EncodesOnlyWhatCannotStandInAUrl) {
    struct Case {
        std::string_view url;
        const char* encoded;
    };
    // The separators of a URL stay as they are, and so does "%", since escaping it again would
    // turn "%20" into "%2520". Line breaks are still escaped, which keeps the result on one line.
    const Case cases[] = {
        {"http://h:5050/media/clip.mp4?x=1&y=2#t", "http://h:5050/media/clip.mp4?x=1&y=2#t"},
        {"http://h/media/my clip.mp4", "http://h/media/my%20clip.mp4"},
        {"http://h/media/my%20clip.mp4", "http://h/media/my%20clip.mp4"},  // already encoded: unchanged
        {"http://h/клип.mp4", "http://h/%D0%BA%D0%BB%D0%B8%D0%BF.mp4"},
        {"http://h/a\"<>\\^`{|}b", "http://h/a%22%3C%3E%5C%5E%60%7B%7C%7Db"},
        {"http://h/a\r\nHost: x", "http://h/a%0D%0AHost:%20x"},
        {std::string_view("http://h/a\0b\x7f", 13), "http://h/a%00b%7F"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(EncodeUnsafeUrlCharacters(c.url), c.encoded) << c.url;
}

TEST(PrintableText, ControlCharactersFromOutsideCannotForgeALineOrDriveTheTerminal) {
    struct Case {
        std::string_view text;
        const char* oneLine;
        const char* logEntry;
    };
    // A line break becomes a visible \n in the one-line form, but in a log entry it stays and the
    // next line is indented by two spaces, so it cannot pass for an entry of its own. A tab is
    // kept only in the log entry. U+009B is escaped while U+00A0, just past the control range, is
    // not. Its literal is split because "31" would otherwise be read as more hex digits.
    const Case cases[] = {
        {"plain text, Юникод", "plain text, Юникод", "plain text, Юникод"},
        {"a\nDownload Completed", "a\\nDownload Completed", "a\n  Download Completed"},
        {"x\rDownload Completed", "x\\rDownload Completed", "x\\rDownload Completed"},
        {"\x1b[2Jcleared", "\\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {"tab\there", "tab\\there", "tab\there"},
        {std::string_view("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
        {"c1 \xc2\x9b"
         "31m",
         "c1 \\u009b31m", "c1 \\u009b31m"},  // CSI as a UTF-8 C1 control
        {"\xc2\xa0nbsp stays", "\xc2\xa0nbsp stays", "\xc2\xa0nbsp stays"},
        {"back\\slash", "back\\slash", "back\\slash"},
        {"cut \xc2", "cut \xc2", "cut \xc2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeControlCharacters(c.text), c.oneLine) << c.text;
        EXPECT_EQ(PrintableLogEntry(c.text), c.logEntry) << c.text;
    }
}

}  // namespace

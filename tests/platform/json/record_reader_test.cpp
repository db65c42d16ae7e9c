// Reading rules of the JSON record reader, as tables of documents and expected records.
#include "platform/json/record_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using orbisto::json::Parse;
using orbisto::json::Reader;

// Binds C++ members to JSON keys through Describe methods and checks what Parse makes of many
// small documents. Parse yields either a filled record or nothing plus an error message, and
// nested records are read through their own Describe. The member's type sets the rule for null:
// optional text, records and lists accept it, while plain numbers and booleans refuse it. Keys
// absent from the document leave the member's initial value in place.
struct Inner {
    int32_t n = 0;
    std::optional<std::string> label;
    // The names given here are also the ones used in error paths, however the document spelled
    // them: a wrong value under "Inner" and "N" is reported at "inner.n".
    void Describe(Reader& r) {
        r.Field("n", n);
        r.Field("label", label);
    }
};

// Has a member for each kind of value the tables below try, so a single type serves nearly every
// test. The initial values matter, because they are what a missing key leaves behind.
struct Sample {
    std::optional<std::string> text;
    bool flag = false;
    int32_t small = 0;
    int64_t big = 0;
    float ratio = 0.0F;
    Inner inner;                 // record by value: null keeps defaults
    std::optional<Inner> maybe;  // optional record: null gives none
    std::vector<int32_t> numbers;
    std::vector<Inner> items;
    // The elements are optional, so a null in this list becomes an empty entry, while a null in
    // numbers fails the parse.
    std::vector<std::optional<std::string>> names;

    void Describe(Reader& r) {
        r.Field("text", text);
        r.Field("flag", flag);
        r.Field("small", small);
        r.Field("big", big);
        r.Field("ratio", ratio);
        r.Field("inner", inner);
        r.Field("maybe", maybe);
        r.Field("numbers", numbers);
        r.Field("items", items);
        r.Field("names", names);
    }
};

// No key is required: an empty object is a valid record, and the nested one keeps its own defaults
// as well.
TEST(RecordReader, EmptyObjectKeepsEveryDefault) {
    auto s = Parse<Sample>("{}");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->text);
    EXPECT_FALSE(s->flag);
    EXPECT_EQ(s->small, 0);
    EXPECT_EQ(s->big, 0);
    EXPECT_EQ(s->ratio, 0.0F);
    EXPECT_EQ(s->inner.n, 0);
    EXPECT_FALSE(s->inner.label);
    EXPECT_FALSE(s->maybe);
    EXPECT_TRUE(s->numbers.empty());
    EXPECT_TRUE(s->items.empty());
}

TEST(RecordReader, ReadsEveryKind) {
    // The integers sit at the edges of their types. A detour through double would turn
    // 9223372036854775807 into 9223372036854775808, which no longer fits in 64 signed bits.
    auto s = Parse<Sample>(R"({"text":"привет","flag":true,"small":-2147483648,"big":9223372036854775807,
        "ratio":1.5,"inner":{"n":7,"label":"x"},"maybe":{"n":2},"numbers":[1,2,3],
        "items":[{"n":1},{"n":2,"label":null}],"names":["a",null]})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text, "привет");
    EXPECT_TRUE(s->flag);
    EXPECT_EQ(s->small, INT32_MIN);
    EXPECT_EQ(s->big, INT64_MAX);
    // 1.5 has an exact binary form, so plain equality works here.
    EXPECT_EQ(s->ratio, 1.5F);
    EXPECT_EQ(s->inner.n, 7);
    EXPECT_EQ(s->inner.label, "x");
    ASSERT_TRUE(s->maybe);
    EXPECT_EQ(s->maybe->n, 2);
    EXPECT_EQ(s->numbers, (std::vector<int32_t>{1, 2, 3}));
    // The size is asserted first, because the lines below index the second element.
    ASSERT_EQ(s->items.size(), 2U);
    EXPECT_EQ(s->items[1].n, 2);
    EXPECT_FALSE(s->items[1].label);
    EXPECT_EQ(s->names, (std::vector<std::optional<std::string>>{"a", std::nullopt}));
}

TEST(RecordReader, KeyLookupIsExactFirstThenIgnoresLetterCase) {
    struct Case {
        const char* json;
        int32_t expected;
    };
    // An expected 0 means that nothing matched and the default stayed. The key "small " with a
    // trailing space is such a case, since names are not trimmed.
    const Case cases[] = {
        {R"({"small":1})", 1},           {R"({"SMALL":2})", 2},           {R"({"sMaLl":3})", 3},
        {R"({"SMALL":4,"small":5})", 5},                                   // exact key wins wherever it stands
        {R"({"small":6,"Small":7})", 6}, {R"({"Small":8,"SMALL":9})", 8},  // first case-insensitive match in document order
        {R"({"smal":10})", 0},                                             // a different key is not a match
        {R"({"small ":11})", 0},
    };
    for (const Case& c : cases) {
        auto s = Parse<Sample>(c.json);
        ASSERT_TRUE(s) << c.json;
        EXPECT_EQ(s->small, c.expected) << c.json;
    }
}

// Letter case is ignored at each level separately, so "INNER" is found first and then "N" and
// "Label" inside it.
TEST(RecordReader, CaseRuleAppliesToNestedKeys) {
    auto s = Parse<Sample>(R"({"INNER":{"N":4,"Label":"l"},"Items":[{"n":1}]})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->inner.n, 4);
    EXPECT_EQ(s->inner.label, "l");
    EXPECT_EQ(s->items.size(), 1U);
}

TEST(RecordReader, NullIsAcceptedForTextRecordsAndLists) {
    auto s = Parse<Sample>(R"({"text":null,"inner":null,"maybe":null,"numbers":null,"items":null})");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->text);
    // Null for a record held by value is not an error and leaves n at its default of 0, whereas
    // null for the optional record leaves no record at all.
    EXPECT_EQ(s->inner.n, 0);
    EXPECT_FALSE(s->maybe);
    EXPECT_TRUE(s->numbers.empty());
}

TEST(RecordReader, ExtraMembersAreIgnoredAtEveryLevel) {
    auto s = Parse<Sample>(R"({"zzz":{"deep":[1,{"x":null}]},"small":3,
        "inner":{"n":1,"other":"x","more":[]},"items":[{"n":5,"extra":true}],"maybe":{"q":1}})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->small, 3);
    EXPECT_EQ(s->inner.n, 1);
    EXPECT_EQ(s->items.at(0).n, 5);
    ASSERT_TRUE(s->maybe);
    // The object {"q":1} has no known key but is still an object, so the optional record exists,
    // with its defaults.
    EXPECT_EQ(s->maybe->n, 0);
}

TEST(RecordReader, NumbersConvertOnlyWhenTheyFit) {
    struct Case {
        const char* json;
        bool ok;
    };
    // The limits are tried one step either side: 2147483647 fits and 2147483648 does not.
    // 18446744073709551615 would turn into -1 if its bits were taken as signed. Integer fields go
    // by how the number is written, so 2.0 and 1e2 are refused although their values are whole,
    // while a float field takes the integer 3. 1e39 fits a double but not a float, whose largest
    // value is about 3.4e38.
    const Case cases[] = {
        {R"({"small":2147483647})", true},
        {R"({"small":2147483648})", false},
        {R"({"small":-2147483649})", false},
        {R"({"small":1.5})", false},
        {R"({"small":2.0})", false},  // a fraction literal is not an integer
        {R"({"small":1e2})", false},
        {R"({"big":-9223372036854775808})", true},
        {R"({"big":9223372036854775808})", false},
        {R"({"big":18446744073709551615})", false},
        {R"({"ratio":3})", true},
        {R"({"ratio":-0.25})", true},
        {R"({"ratio":1e39})", false},  // beyond float range is refused, not made infinite
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(Parse<Sample>(c.json, &error).has_value(), c.ok) << c.json << " " << error;
    }
}

TEST(RecordReader, WrongKindFailsTheWholeParseNamingTheKeyPath) {
    struct Case {
        const char* json;
        const char* error;
    };
    // A path joins nested keys with dots and counts list elements from 0, so "items[1].label" is
    // the label of the second item. A number of the right kind but too large gets a message of its
    // own. Null is refused at the top level, though it is accepted for a nested record.
    const Case cases[] = {
        {R"({"text":{}})", "text: expected text, found object"},
        {R"({"text":5})", "text: expected text, found integer"},
        {R"({"text":true})", "text: expected text, found boolean"},
        {R"({"text":["a"]})", "text: expected text, found array"},
        {R"({"small":"5"})", "small: expected an integer, found text"},
        {R"({"small":null})", "small: expected an integer, found null"},
        {R"({"small":true})", "small: expected an integer, found boolean"},
        {R"({"big":null})", "big: expected an integer, found null"},
        {R"({"ratio":"1.0"})", "ratio: expected a number, found text"},
        {R"({"ratio":null})", "ratio: expected a number, found null"},
        {R"({"flag":null})", "flag: expected a boolean, found null"},
        {R"({"flag":1})", "flag: expected a boolean, found integer"},
        {R"({"flag":"true"})", "flag: expected a boolean, found text"},
        {R"({"inner":"x"})", "inner: expected an object, found text"},
        {R"({"inner":[]})", "inner: expected an object, found array"},
        {R"({"maybe":3})", "maybe: expected an object, found integer"},
        {R"({"inner":{"n":"1"}})", "inner.n: expected an integer, found text"},
        {R"({"Inner":{"N":1.5}})", "inner.n: expected an integer, found fractional number"},
        {R"({"numbers":{}})", "numbers: expected a list, found object"},
        {R"({"numbers":[1,null]})", "numbers[1]: expected an integer, found null"},
        {R"({"items":[{"n":1},{"label":{}}]})", "items[1].label: expected text, found object"},
        {R"({"small":99999999999})", "small: number out of range for a 32-bit integer"},
        {R"([1,2])", "(top level): expected an object, found array"},
        {R"(null)", "(top level): expected an object, found null"},
        {R"("text")", "(top level): expected an object, found text"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto s = Parse<Sample>(c.json, &error);
        EXPECT_FALSE(s) << c.json;
        // The message is compared in full, so rewording an error in the reader means changing this
        // table too.
        EXPECT_EQ(error, c.error) << c.json;
    }
}

TEST(RecordReader, AWrongKindLaterInTheDocumentStillFailsEverything) {
    // Members already read do not leak out as a half-filled record.
    std::string error;
    // The faulty flag stands last, after members that are fine by themselves, and the result must
    // still be empty.
    EXPECT_FALSE(Parse<Sample>(R"({"small":1,"text":"ok","items":[{"n":1}],"flag":"no"})", &error));
    EXPECT_EQ(error, "flag: expected a boolean, found text");
}

TEST(RecordReader, TextThatIsNotJsonFailsCleanlyWithoutQuotingIt) {
    // The number 1e999 is too large even for a double and counts as text that is not JSON, unlike
    // 1e39 above, which is read and then refused by its field.
    const char* cases[] = {
        "", "abc", "{", R"({"a":1,})", R"({"text":"x"} trailing)", "{\"a\":\"secret", "\xff\xfe", R"({"ratio":1e999})"};
    for (const char* text : cases) {
        std::string error;
        EXPECT_FALSE(Parse<Sample>(text, &error)) << text;
        // Searching backwards from position 0 can only match at the start, so this tests for a
        // prefix and leaves the rest of the message free.
        EXPECT_EQ(error.rfind("text is not valid JSON", 0), 0U) << error;
        // The unfinished string holds "secret". Finding it in the message would mean that document
        // contents can leak wherever errors are shown.
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
}

TEST(RecordReader, ErrorIsClearedOnSuccess) {
    // Starts with old text, so the test sees the parser clear the string and not merely leave it
    // alone.
    std::string error = "stale";
    EXPECT_TRUE(Parse<Sample>("{}", &error));
    EXPECT_TRUE(error.empty());
}

TEST(RecordReader, NestingIsBounded) {
    // Builds an object whose first member is a run of empty nested lists: nested(2) gives
    // {"skip":[[]],"small":4,"other":1}. No member is called "skip", so the depth limit is shown
    // to cover ignored values as well.
    const auto nested = [](int depth) {
        return R"({"skip":)" + std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']') + R"(,"small":4,"other":1})";
    };
    auto s = Parse<Sample>(nested(100));
    ASSERT_TRUE(s);
    // The key follows the skipped lists, so reading it shows that the reader picks up again at the
    // right place.
    EXPECT_EQ(s->small, 4);

    std::string error;
    EXPECT_FALSE(Parse<Sample>(nested(100000), &error));  // must fail cleanly, not exhaust the stack
    EXPECT_EQ(error, "text nests deeper than 128 levels");
}

}  // namespace
